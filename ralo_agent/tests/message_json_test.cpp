/*
 * Pins the JSON form of the agent's messages: which texts are read, the exact bytes written back,
 * and the wording of read errors. Most rows go through msg_round_trip, which reads and rewrites a
 * text or returns the error, so good and bad input share one table. Further tests cover error
 * positions, optional lists, equality, and agreement between the direct compact writer and the one
 * that goes through a JSON value. The expected strings are compared whole, so a change in key
 * order or number form fails here.
 */
#include "ralo_agent/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = ralo_runtime::json;
using namespace ralo_agent::message;
using ralo_ai::types::ContentBlock;

namespace {

// Reads `text` as a message and writes it back compactly, or gives the
// error text (without position).
std::string msg_round_trip(const std::string& text) {
    // Only ReadError becomes text to compare. Any other exception leaves the function and fails
    // the test, so a wrong kind of failure cannot pass as an expected one.
    try {
        return to_compact(from_json_text(text));
    } catch (const json::ReadError& e) {
        return "error: " + e.text();
    }
}

// Stands in both the input and the expected output of the assistant row, so it must match the
// writer exactly: token counts as integers, costs with a decimal point, keys in the writer's
// order.
const std::string kMsgZeroUsage =
    R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":0,)"
    R"("cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})";

TEST(AgentMessageJson, ReadAndWrite) {
    struct Case {
        std::string in, out;
    };
    // Keys are written in a fixed order whatever the input order: a user message given as content,
    // timestamp, role comes back as role, content, timestamp. A null exitCode, fullOutputPath or
    // details reads as absent and is not written, but a null excludeFromContext is an error, since
    // that field is a plain boolean. The number rows sit at the type limits: 18446744073709551615
    // is the largest u64 and survives unchanged, while 4294967296, which is 2 to the 32nd, does
    // not fit an i32. A control character stays escaped, but é is written as its two UTF-8 bytes.
    const Case cases[] = {
        // The conversation messages sit flat beside "role"; "role" may stand anywhere.
        {R"({"content":"hi","timestamp":5,"role":"user"})", R"({"role":"user","content":"hi","timestamp":5})"},
        {R"({"role":"user","content":[{"type":"text","text":"a\u0001\"é"}],"timestamp":-1})",
         "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\\u0001\\\"\xC3\xA9\"}],\"timestamp\":-1}"},
        {R"({"role":"assistant","content":[],"api":"a","provider":"p","model":"m","usage":)" + kMsgZeroUsage +
             R"(,"stopReason":"stop","timestamp":1})",
         R"({"role":"assistant","content":[],"api":"a","provider":"p","model":"m","usage":)" + kMsgZeroUsage +
             R"(,"stopReason":"stop","timestamp":1})"},
        {R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"details":null,"isError":true,"timestamp":2})",
         R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":true,"timestamp":2})"},
        // Shell records: exit code 0 is present, absent stays absent; the
        // exclusion flag is written only when true.
        {R"({"role":"bashExecution","command":"ls","output":"","exitCode":0,"cancelled":false,"truncated":false,"timestamp":3})",
         R"({"role":"bashExecution","command":"ls","output":"","exitCode":0,"cancelled":false,"truncated":false,"timestamp":3})"},
        {R"({"timestamp":3,"excludeFromContext":false,"truncated":true,"cancelled":true,"output":"o","command":"c","role":"bashExecution","exitCode":null,"fullOutputPath":null})",
         R"({"role":"bashExecution","command":"c","output":"o","cancelled":true,"truncated":true,"timestamp":3})"},
        {R"({"role":"bashExecution","command":"c","output":"o","exitCode":-2,"cancelled":false,"truncated":true,"fullOutputPath":"/tmp/x","excludeFromContext":true,"timestamp":3})",
         R"({"role":"bashExecution","command":"c","output":"o","exitCode":-2,"cancelled":false,"truncated":true,"fullOutputPath":"/tmp/x","excludeFromContext":true,"timestamp":3})"},
        // Custom: null details are absence; unknown keys are dropped.
        {R"({"role":"custom","customType":"note","content":"x","display":true,"details":null,"extra":[1],"timestamp":4})",
         R"({"role":"custom","customType":"note","content":"x","display":true,"timestamp":4})"},
        {R"({"role":"custom","customType":"","content":[],"display":false,"details":{"b":1,"a":false},"timestamp":4})",
         R"({"role":"custom","customType":"","content":[],"display":false,"details":{"b":1,"a":false},"timestamp":4})"},
        {R"({"role":"branchSummary","fromId":"ab12cd34","summary":"s","timestamp":6})",
         R"({"role":"branchSummary","summary":"s","fromId":"ab12cd34","timestamp":6})"},
        {R"({"role":"compactionSummary","summary":"","tokensBefore":18446744073709551615,"timestamp":7})",
         R"({"role":"compactionSummary","summary":"","tokensBefore":18446744073709551615,"timestamp":7})"},
        // Failures.
        {R"({"content":"hi","timestamp":5})", "error: missing field `role`"},
        {R"({"role":"user","role":"user","content":"hi","timestamp":5})", "error: duplicate field `role`"},
        {R"({"role":"User","content":"hi","timestamp":5})",
         "error: unknown variant `User`, expected one of `user`, `assistant`, `toolResult`, `bashExecution`, "
         "`custom`, `branchSummary`, `compactionSummary`"},
        {R"({"role":true})", "error: invalid type: boolean `true`, expected variant identifier"},
        {R"({"role":null})", "error: invalid type: null, expected variant identifier"},
        {R"("user")", "error: invalid type: string \"user\", expected internally tagged enum AgentMessage"},
        {"null", "error: invalid type: null, expected internally tagged enum AgentMessage"},
        {R"({"role":"user","timestamp":5})", "error: missing field `content`"},
        {R"({"role":"bashExecution","cancelled":false,"truncated":false,"timestamp":3})",
         "error: missing field `command`"},
        {R"({"role":"bashExecution","command":"a","command":"b","output":"","cancelled":false,"truncated":false,"timestamp":3})",
         "error: duplicate field `command`"},
        {R"({"role":"bashExecution","command":"c","output":"","exitCode":4294967296,"cancelled":false,"truncated":false,"timestamp":3})",
         "error: invalid value: integer `4294967296`, expected i32"},
        {R"({"role":"bashExecution","command":"c","output":"","cancelled":false,"truncated":false,"excludeFromContext":null,"timestamp":3})",
         "error: invalid type: null, expected a boolean"},
        {R"({"role":"compactionSummary","summary":"s","tokensBefore":-1,"timestamp":7})",
         "error: invalid value: integer `-1`, expected u64"},
        {R"({"role":"compactionSummary","summary":"s","tokensBefore":1,"timestamp":"7"})",
         "error: invalid type: string \"7\", expected i64"},
        {R"({"role":"custom","customType":"t","content":5,"display":false,"timestamp":4})",
         "error: data did not match any variant of untagged enum UserContent"},
        {R"({"role":"custom","customType":"t","content":[{"type":"nope"}],"display":false,"timestamp":4})",
         "error: data did not match any variant of untagged enum UserContent"},
        {R"({"role":"branchSummary","summary":"s","timestamp":6})", "error: missing field `fromId`"},
    };
    for (const auto& c : cases) EXPECT_EQ(msg_round_trip(c.in), c.out) << "input: " << c.in;
}

TEST(AgentMessageJson, PositionsAndLists) {
    try {
        (void)from_json_text("{\"role\":\"custom\",\n\"content\":\"x\"}");
        // Reached only if the read did not throw. FAIL records the failure and returns from the
        // test; it is not caught by the handler below.
        FAIL() << "read should fail";
    } catch (const json::ReadError& e) {
        EXPECT_EQ(std::string(e.what()), "missing field `customType` at line 2 column 14");
    }

    // Gives one string for each of three outcomes: "none" for no list, the rewritten list, or the
    // error text. That keeps an absent list apart from an empty one, which comes back as "[]".
    const auto list_of = [](const std::string& text) -> std::string {
        try {
            const json::Document doc = json::parse_document(text);
            const auto list = read_optional_list(doc.root());
            if (!list) return "none";
            return json::to_compact(to_json(*list));
        } catch (const json::ReadError& e) {
            return "error: " + e.text();
        }
    };
    EXPECT_EQ(list_of("null"), "none");
    // A value that is not there at all gives the same result as an explicit null.
    EXPECT_EQ(read_optional_list(std::nullopt), std::nullopt);
    EXPECT_EQ(list_of("[]"), "[]");
    EXPECT_EQ(list_of(R"([{"role":"user","content":"a","timestamp":1}])"),
              R"([{"role":"user","content":"a","timestamp":1}])");
    // Elements are read in order and the first bad one ends the read. The third element lacks its
    // content too, but the error names the second one's role.
    EXPECT_EQ(list_of(R"([{"role":"user","content":"a","timestamp":1},{"role":"robot"},{"role":"user"}])"),
              "error: unknown variant `robot`, expected one of `user`, `assistant`, `toolResult`, `bashExecution`, "
              "`custom`, `branchSummary`, `compactionSummary`");
    EXPECT_EQ(list_of(R"({"role":"user"})"), "error: invalid type: map, expected a sequence");
}

TEST(AgentMessageJson, EqualityAndValueWriter) {
    const AgentMessage text_hi = UserMessage{UserContent("hi"), 1};
    // The same words and time as text_hi, held as a block list instead of a string. The two must
    // differ, or a conversion that changed one form into the other would go unnoticed in
    // comparisons.
    const AgentMessage block_hi = UserMessage{UserContent(std::vector{ContentBlock::text("hi")}), 1};
    EXPECT_NE(text_hi, block_hi);
    EXPECT_NE(text_hi, AgentMessage(UserMessage{UserContent("hi"), 2}));
    EXPECT_EQ(text_hi, AgentMessage::user("hi", 1));

    // The details go through three changes while the other fields stay equal, so each comparison
    // below turns on the details alone: reordered members stay equal, the integer 1 in place of
    // 1.0 does not, and neither do absent details.
    CustomMessage a{"k", UserContent("x"), false, json::parse(R"({"a":1,"b":[1.0]})"), 9};
    CustomMessage b = a;
    b.details = json::parse(R"({"b":[1.0],"a":1})");
    EXPECT_EQ(AgentMessage(a), AgentMessage(b));  // member order does not matter
    b.details = json::parse(R"({"b":[1],"a":1})");
    EXPECT_NE(AgentMessage(a), AgentMessage(b));  // 1.0 is not 1
    b.details.reset();
    EXPECT_NE(AgentMessage(a), AgentMessage(b));

    // A bash record and a branch summary with equal timestamps are different variants.
    EXPECT_NE(AgentMessage(BranchSummaryMessage{"", "", 0}), AgentMessage(CompactionSummaryMessage{"", 0, 0}));

    // The value writer gives the same keys in the same order as the compact one.
    const AgentMessage bash = BashExecutionMessage{"ls", "a\n", 0, false, false, std::nullopt, false, 12};
    // The record has an exit code of 0 and a line break in its output, so both writers must keep a
    // zero code and escape the text alike.
    EXPECT_EQ(json::to_compact(bash.to_json()), to_compact(bash));
    // Reads from a JSON value rather than from text, and the result must equal the record it came
    // from.
    EXPECT_EQ(from_json(bash.to_json()), bash);
    // Timestamp and role are asked of the general message, without first getting at the shell
    // record it holds.
    EXPECT_EQ(bash.timestamp(), 12);
    EXPECT_EQ(bash.role(), "bashExecution");
}

}  // namespace
