/*
 * Pins the JSON form of the chat messages by comparing written text with exact literals, so a
 * change in key order, number form or null handling fails here. Values go out through to_json and
 * a compact or pretty writer, and come back through from_json_text, which throws a ReadError on
 * input of the wrong shape. Round trips check that reading and writing undo each other. Other
 * tests cover helpers on the message, the sharing of content blocks between copies, and the role
 * key that the Message union adds.
 */
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace types_message_test {
namespace {

namespace json = ralo_runtime::json;
using namespace ralo_ai::types;

// Keeps the order in which items() yields the keys, so comparing with a literal list checks their
// order as well as their presence.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

// Turns a read into a string so that good and bad input fit one table: "ok" on success, else the
// error's text() without its position. Another exception type is not caught and fails the test.
template <class T>
std::string read_error(const std::string& text) {
    try {
        from_json_text<T>(text);
        return "ok";
    } catch (const json::ReadError& e) {
        return e.text();
    }
}

// Token counts are written as integers and costs with a decimal point, even at zero.
const std::string kUsage = R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":0,)"
                           R"("cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})";

TEST(AssistantMessageForm, EmptyMessage) {
    // Two clock readings bracket the call, so the check holds whatever the time is.
    const auto before = now_millis();
    const auto m = AssistantMessage::empty("a", "p", "m");
    const auto after = now_millis();
    EXPECT_GE(m.timestamp, before);
    EXPECT_LE(m.timestamp, after);
    // The timestamp differs from run to run, so it is spliced into the expected text from the
    // message itself.
    EXPECT_EQ(json::to_compact(m.to_json()), R"({"content":[],"api":"a","provider":"p","model":"m","usage":)" + kUsage +
                                                 R"(,"stopReason":"pending","timestamp":)" +
                                                 std::to_string(m.timestamp) + "}");
}

TEST(AssistantMessageForm, OptionalKeysInOrder) {
    auto m = AssistantMessage::empty("a", "p", "m");
    m.error_message = "boom";
    EXPECT_EQ(keys(m.to_json()), (std::vector<std::string>{"content", "api", "provider", "model", "usage",
                                                           "stopReason", "errorMessage", "timestamp"}));
    // An optional holding an empty string still counts as set: responseModel appears in the list
    // below.
    m.response_model = "";
    m.response_id = "r";
    m.provider_thinking_level = "high";
    m.raw_stop_reason = "end_turn";
    EXPECT_EQ(keys(m.to_json()),
              (std::vector<std::string>{"content", "api", "provider", "model", "responseModel", "responseId",
                                        "providerThinkingLevel", "usage", "stopReason", "errorMessage",
                                        "rawStopReason", "timestamp"}));
    // Written, read and written again: the same text.
    m.content = {ContentBlock::text("x"), ContentBlock(ToolCall{"c", "n", json::parse(R"({"b":1,"a":2})"), "s"})};
    // The tool arguments list b before a. Since the second writing must equal the first, reading
    // has to keep that order and not sort the keys.
    const std::string once = json::to_compact(m.to_json());
    const auto back = from_json_text<AssistantMessage>(once);
    EXPECT_EQ(back, m);
    EXPECT_EQ(json::to_compact(back.to_json()), once);
    EXPECT_EQ(json::to_pretty(from_json_text<AssistantMessage>(json::to_pretty(m.to_json())).to_json()),
              json::to_pretty(m.to_json()));
}

TEST(AssistantMessageForm, TextAndToolCalls) {
    auto m = AssistantMessage::empty("a", "p", "m");
    EXPECT_EQ(m.text(), "");
    EXPECT_TRUE(std::ranges::empty(m.tool_calls()));
    // The text is joined with nothing in between, skipping the thinking block and the calls: "Hel"
    // + "lo" gives "Hello".
    m.content = {ContentBlock::text("Hel"), ContentBlock(ContentBlock::Thinking{"x", std::nullopt, false}),
                 ContentBlock(ToolCall{"1", "a", json::Value::object(), std::nullopt}), ContentBlock::text("lo"),
                 ContentBlock(ToolCall{"2", "b", json::Value::object(), std::nullopt})};
    EXPECT_EQ(m.text(), "Hello");
    std::vector<std::string> ids;
    for (const ToolCall& c : m.tool_calls()) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
}

TEST(MessageReaders, Errors) {
    // Spelled in the writer's own key order, because it also serves below as the exact output
    // expected from writing the message again.
    const std::string assistant_ok = R"({"content":[],"api":"a","provider":"p","model":"m","usage":)" + kUsage +
                                     R"(,"stopReason":"stop","timestamp":1})";
    struct Case {
        std::string expected;
        std::string got;
    };
    // Each read runs while the table is built. The rows show that unknown keys are skipped, that a
    // repeated key is refused even with an equal value, and that 9223372036854775808, one past the
    // i64 maximum, is an invalid value and not a wrong type. A bad value is reported ahead of
    // missing fields, and among several missing fields the first in key order is named: `isError`
    // before `timestamp`.
    const Case cases[] = {
        {"ok", read_error<UserMessage>(R"({"content":"hi","timestamp":1,"extra":{"a":[1]}})")},
        {"missing field `timestamp`", read_error<UserMessage>(R"({"content":"hi"})")},
        {"missing field `content`", read_error<UserMessage>(R"({"timestamp":1})")},
        {"invalid type: floating point `1.5`, expected i64", read_error<UserMessage>(R"({"content":"","timestamp":1.5})")},
        {"invalid type: string \"1\", expected i64", read_error<UserMessage>(R"({"content":"","timestamp":"1"})")},
        {"invalid value: integer `9223372036854775808`, expected i64",
         read_error<UserMessage>(R"({"content":"","timestamp":9223372036854775808})")},
        {"duplicate field `timestamp`", read_error<UserMessage>(R"({"content":"","timestamp":1,"timestamp":1})")},
        {"invalid type: sequence, expected struct UserMessage", read_error<UserMessage>("[]")},
        {"invalid type: string \"x\", expected struct AssistantMessage", read_error<AssistantMessage>(R"("x")")},
        {"invalid type: null, expected struct ToolResultMessage", read_error<ToolResultMessage>("null")},
        {"ok", read_error<AssistantMessage>(assistant_ok)},
        {"missing field `api`", read_error<AssistantMessage>(R"({"content":[],"provider":"p","model":"m"})")},
        {"unknown variant `tool_use`, expected one of `pending`, `stop`, `length`, `toolUse`, `error`, `aborted`",
         read_error<AssistantMessage>(R"({"stopReason":"tool_use"})")},
        {"invalid type: string \"true\", expected a boolean",
         read_error<ToolResultMessage>(R"({"toolCallId":"c","isError":"true"})")},
        {"missing field `isError`", read_error<ToolResultMessage>(R"({"toolCallId":"c","toolName":"t","content":[]})")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

    // A null optional reads as absent and is not written back.
    auto m = from_json_text<AssistantMessage>(R"({"responseId":null,)" + assistant_ok.substr(1));
    // substr(1) dropped the opening brace of the good text, as the new prefix brings its own.
    EXPECT_FALSE(m.response_id.has_value());
    EXPECT_EQ(json::to_compact(m.to_json()), assistant_ok);
    // Errors read from text carry a position.
    try {
        from_json_text<UserMessage>("{\"content\": \"hi\",\n \"timestamp\": true}");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: boolean `true`, expected i64 at line 2 column 18");
    }
}

TEST(ToolResultForm, KeysAndEquality) {
    // The two empty optionals are details and usage. Neither is written, while a false isError is.
    ToolResultMessage r{"c1", "read", {ContentBlock::text("out")}, std::nullopt, std::nullopt, false, 7};
    EXPECT_EQ(json::to_compact(r.to_json()),
              R"({"toolCallId":"c1","toolName":"read","content":[{"type":"text","text":"out"}],"isError":false,"timestamp":7})");
    r.details = json::parse(R"({"a":1,"b":2})");
    r.usage = Usage{};
    EXPECT_EQ(keys(r.to_json()), (std::vector<std::string>{"toolCallId", "toolName", "content", "details", "usage",
                                                           "isError", "timestamp"}));
    ToolResultMessage s = r;
    // Key order inside details does not affect equality, but the kind of number does: 1 and 1.0
    // differ below.
    s.details = json::parse(R"({"b":2,"a":1})");
    EXPECT_EQ(r, s);
    s.details = json::parse(R"({"b":2,"a":1.0})");
    EXPECT_NE(r, s);
    EXPECT_EQ(from_json_text<ToolResultMessage>(json::to_compact(r.to_json())), r);
    // An explicit null reads as no details at all, not as a JSON null held in the optional.
    const auto no_details = from_json_text<ToolResultMessage>(
        R"({"toolCallId":"c","toolName":"t","content":[],"details":null,"usage":null,"isError":true,"timestamp":0})");
    EXPECT_FALSE(no_details.details.has_value());
    EXPECT_FALSE(no_details.usage.has_value());
}

// A result's copies share its blocks until one changes them, through any of
// the ways a caller changes blocks; the other copies keep theirs.
TEST(ToolResultForm, CopiesShareTheBlocksUntilOneChangesThem) {
    const ToolResultMessage stored{"c1", "read", {ContentBlock::text("a long output")}, std::nullopt,
                                   std::nullopt, false, 7};
    // The address of the block list stands for its identity: two results share blocks as long as
    // get() returns the same address.
    const auto& blocks = stored.content.get();
    ToolResultMessage renamed = stored;
    // Writing to another field must not separate the blocks.
    renamed.tool_call_id = "c2";
    EXPECT_EQ(&renamed.content.get(), &blocks);

    struct Change {
        const char* name;
        void (*apply)(ToolResultMessage&);
    };
    const Change changes[] = {
        {"edit", [](ToolResultMessage& r) { r.content.edit()[0] = ContentBlock::text("other"); }},
        {"index", [](ToolResultMessage& r) { r.content[0] = ContentBlock::text("other"); }},
        {"iterate", [](ToolResultMessage& r) {
             for (auto& b : r.content) b = ContentBlock::text("other");
         }},
        {"push", [](ToolResultMessage& r) { r.content.push_back(ContentBlock::text("other")); }},
        {"assign", [](ToolResultMessage& r) { r.content = {ContentBlock::text("other")}; }},
        {"clear", [](ToolResultMessage& r) { r.content.clear(); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // A fresh copy for each change, so that every way of changing starts from shared blocks.
        Message copy{renamed};
        change.apply(*copy.edit_if<ToolResultMessage>());
        EXPECT_NE(copy.get_if<ToolResultMessage>()->content, stored.content);
        EXPECT_EQ(stored.content.size(), 1u);
        EXPECT_EQ(stored.content[0], ContentBlock::text("a long output"));
        // Comparing values would not notice a needless copy here; the address shows that renamed
        // still shares with stored.
        EXPECT_EQ(&renamed.content.get(), &blocks);
    }
}

TEST(MessageUnion, RoleFirst) {
    // The role comes from the union: a UserMessage written by itself, as in the last test, has no
    // such key.
    const Message user = UserMessage{"hi", 1};
    EXPECT_EQ(json::to_compact(user.to_json()), R"({"role":"user","content":"hi","timestamp":1})");
    const Message tool = ToolResultMessage{"c", "t", {}, std::nullopt, std::nullopt, true, 2};
    EXPECT_EQ(json::to_compact(tool.to_json()),
              R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":true,"timestamp":2})");
    EXPECT_EQ(Message(AssistantMessage::empty("a", "p", "m")).role(), "assistant");
    const ToolDef def{"read", "Reads", json::parse(R"({"type":"object"})")};
    EXPECT_EQ(json::to_compact(def.to_json()), R"({"name":"read","description":"Reads","parameters":{"type":"object"}})");
}

TEST(MessageWriters, InvalidUtf8IsReplaced) {
    // The byte FF never occurs in UTF-8; it is written as U+FFFD, the bytes EF BF BD.
    const UserMessage m{"bad \xFF", 1};
    EXPECT_EQ(json::to_compact(m.to_json()), "{\"content\":\"bad \xEF\xBF\xBD\",\"timestamp\":1}");
}

}  // namespace
}  // namespace types_message_test
