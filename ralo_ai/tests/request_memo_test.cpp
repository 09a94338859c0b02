// The chat-completions request text built with a request memo: the same
// bytes as the whole body written at once, at every step of a growing
// conversation, with the text of earlier messages reused and not rebuilt.

#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ledgers.hpp"
#include "message_builders.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::request_memo_test {
namespace {

using namespace ralo_ai::test_messages;
using api::openai_completions::build_request;
using api::openai_completions::detect_compat;
using api::openai_completions::request_text;
using types::ContentBlock;
using types::Json;
using types::Message;

ContentBlock call(std::string id, std::string arguments) {
    return types::ToolCall{std::move(id), "read", Json::parse(arguments), std::nullopt};
}

ContentBlock thinking(std::string text, std::optional<std::string> signature) {
    return ContentBlock::Thinking{std::move(text), std::move(signature), false};
}

// A conversation that touches every entry form: text and block user
// content (an image, an empty text), replies with text, tool calls and each
// kind of thinking signature, tool results with text and images.
std::vector<Message> conversation() {
    std::vector<Message> out;
    out.push_back(user("look at the notes"));
    out.push_back(assistant_of("openai-completions", "acme",
                               {thinking("first", "reasoning_content"), call("c1", R"({"path":"a","n":1.0})")}));
    out.push_back(result("c1", {ContentBlock::text("ship on Friday"), ContentBlock::image("AAAA", "image/png")}));
    out.push_back(user(types::UserContent(std::vector<ContentBlock>{
        ContentBlock::text(""), ContentBlock::text("and this"), ContentBlock::image("BBBB", "image/jpeg")})));
    out.push_back(assistant_of(
        "openai-completions", "acme",
        {thinking("why", R"([{"type":"reasoning.text","text":"why"}])"), ContentBlock::text("done \xe2\x9c\x93")}));
    out.push_back(assistant_of("openai-completions", "acme", {call("c2", R"({"b":2,"a":[true,null]})")}));
    out.push_back(result("c2", {ContentBlock::text("")}, true));
    return out;
}

struct BodyCase {
    std::string name;
    std::optional<std::string> system_prompt;
    bool reasoning_content;
    std::map<std::string, Json> extra;
};

TEST(RequestMemo, TextEqualsTheWholeBodyAtEveryStep) {
    const std::vector<BodyCase> setups = {
        {"plain", std::nullopt, false, {}},
        {"system prompt", "be brief", false, {}},
        {"reasoning content", "be brief", true, {}},
        {"extra fields", "be brief", false, {{"top_k", Json(3)}}},
        {"messages replaced by an extra field", "be brief", false, {{"messages", Json::array()}}},
    };
    for (const auto& setup : setups) {
        auto model = testing::completions_model("https://acme.test");
        if (setup.reasoning_content) {
            model.compat.emplace();
            model.compat->requires_reasoning_content_on_assistant_messages = true;
        }
        const auto compat = detect_compat(model);
        stream::StreamOptions options;
        options.extra_params = setup.extra;
        options.request_memo = std::make_shared<stream::RequestMemo>();
        types::Context context;
        context.system_prompt = setup.system_prompt;
        context.tools.push_back({"read", "Reads a file.", Json::parse(R"({"type":"object"})")});
        const auto all = conversation();
        for (std::size_t n = 0; n <= all.size(); ++n) {
            context.messages.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(request_text(model, context, options, compat),
                      ralo_runtime::json::to_compact(build_request(model, context, options, compat)))
                << setup.name << ", " << n << " messages";
        }
    }
}

// The text of a message recorded earlier is written again only when the
// message changed; a change anywhere (also one that compares equal as a
// JSON value but is written differently) rebuilds from there on.
TEST(RequestMemo, ReusesOnlyWhatIsUnchanged) {
    const auto model = testing::completions_model("https://acme.test");
    const auto compat = detect_compat(model);
    stream::StreamOptions options;
    options.request_memo = std::make_shared<stream::RequestMemo>();
    types::Context context;
    context.messages = conversation();
    const auto whole = [&] { return ralo_runtime::json::to_compact(build_request(model, context, options, compat)); };
    ASSERT_EQ(request_text(model, context, options, compat), whole());

    std::size_t written = 0;
    const stream::RequestMemo::EntryWriter count = [&](std::string& out, const Message&) {
        ++written;
        out += "x";
    };
    std::string out;
    stream::RequestMemo memo;
    out = *memo.compose("", false, "k", context.messages, count, nullptr, "");
    EXPECT_EQ(written, context.messages.size());
    context.messages.push_back(user("more"));
    out = *memo.compose("", false, "k", context.messages, count, nullptr, "");
    EXPECT_EQ(written, context.messages.size()) << "only the new message is written";
    out = *memo.compose("", false, "other", context.messages, count, nullptr, "");
    EXPECT_EQ(written, 2 * context.messages.size()) << "another key writes everything";

    // Changed in place, earlier messages are written again.
    const std::vector<std::pair<std::string, std::function<void(std::vector<Message>&)>>> changes = {
        {"text", [](auto& m) { m[0] = user("look at the other notes"); }},
        {"argument order", [](auto& m) {
             m[5] = assistant_of("openai-completions", "acme", {call("c2", R"({"a":[true,null],"b":2})")});
         }},
        {"integer for float", [](auto& m) {
             m[1] = assistant_of("openai-completions", "acme",
                                 {thinking("first", "reasoning_content"), call("c1", R"({"path":"a","n":1})")});
         }},
        {"dropped message", [](auto& m) { m.erase(m.begin() + 2); }},
    };
    for (const auto& [name, change] : changes) {
        change(context.messages);
        EXPECT_EQ(request_text(model, context, options, compat), whole()) << name;
    }
}

// A request of one lineage (its builder only appends) reuses every earlier
// text without comparing the messages: written text equals the whole body
// at every step, each message is written once, and the same lineage
// continued from a fresh memo or after a request without a ledger (which
// compares, as any context) still gives the whole body.
TEST(RequestMemo, ALineageReusesWithoutComparingAndEqualsTheWholeBody) {
    const auto model = testing::completions_model("https://acme.test");
    const auto compat = detect_compat(model);
    const auto all = conversation();
    stream::StreamOptions options;
    options.request_memo = std::make_shared<stream::RequestMemo>();
    types::Context context;
    context.system_prompt = "be brief";
    const auto whole = [&] { return ralo_runtime::json::to_compact(build_request(model, context, options, compat)); };
    const auto vouch = [&](std::uint64_t lineage) {
        context.ledger.set(test_messages::ledger_of(context.messages, lineage));
    };
    for (std::size_t n = 0; n <= all.size(); ++n) {
        context.messages.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        vouch(7);
        EXPECT_EQ(request_text(model, context, options, compat), whole()) << n << " messages";
        if (n == 3) {
            // A request without a ledger in between: compared, never trusted.
            types::Context copy = context;
            ASSERT_EQ(copy.vouched(), nullptr) << "a copy carries no ledger";
            copy.messages[0] = user("another beginning");
            EXPECT_EQ(request_text(model, copy, options, compat),
                      ralo_runtime::json::to_compact(build_request(model, copy, options, compat)));
        }
    }
    // Another lineage with other messages: nothing of the first is reused.
    context.messages = {user("a new conversation"), all[1]};
    vouch(8);
    EXPECT_EQ(request_text(model, context, options, compat), whole());

    std::size_t written = 0;
    const stream::RequestMemo::EntryWriter count = [&](std::string& out, const Message&) {
        ++written;
        out += "x";
    };
    stream::RequestMemo memo;
    std::vector<Message> messages;
    for (const auto& m : all) {
        messages.push_back(m);
        std::string out;
        const types::MessageLedger ledger{9, messages.size(), 0};
        out = *memo.compose("", false, "k", messages, count, &ledger, "");
        std::string joined = "x";
        for (std::size_t i = 1; i < messages.size(); ++i) joined += ",x";
        EXPECT_EQ(out, joined);
    }
    EXPECT_EQ(written, all.size()) << "each message written once";
    // A ledger that does not cover the messages given is not trusted.
    std::string out;
    const types::MessageLedger short_ledger{9, 1, 0};
    out = *memo.compose("", false, "k", messages, count, &short_ledger, "");
    std::string joined = "x";
    for (std::size_t i = 1; i < messages.size(); ++i) joined += ",x";
    EXPECT_EQ(out, joined);
}

// A conversation of big results holds its request text about once: the
// buffer has room for an eighth more than its body (and a little), never
// the doubling of a string grown by appending, and a body that fits the
// room is still written in place. Each body is the one a memo without
// texts writes.
TEST(RequestMemo, TheBufferHoldsItsBodyAndAnEighthAtMost) {
    const stream::RequestMemo::EntryWriter write = [](std::string& out, const Message& m) {
        out += m.get_if<types::UserMessage>()->content.as_text();
    };
    struct Step {
        std::size_t bytes;  // of the message added
        bool in_place;      // written over the last body
    };
    // From an empty memo: 100 kB, then small ones within the room, then
    // one past it, then big ones each past the room.
    const std::vector<Step> steps = {{100'000, false}, {10, true},      {20, true},      {5'000, true},
                                     {20'000, false},  {400'000, false}, {490'000, false}, {1, true}};
    stream::RequestMemo memo;
    std::vector<Message> messages;
    const std::string* last = nullptr;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        messages.push_back(user(std::string(steps[i].bytes, static_cast<char>('a' + i))));
        const types::MessageLedger ledger{5, messages.size(), 0};
        const auto body = memo.compose("[", false, "k", messages, write, &ledger, "]");
        stream::RequestMemo whole;
        EXPECT_EQ(*body, *whole.compose("[", false, "k", messages, write, nullptr, "]"));
        EXPECT_EQ(body.get() == last, steps[i].in_place);
        EXPECT_LE(body->capacity(), body->size() + body->size() / 8 + 4096);
        last = body.get();
    }
}

}  // namespace
// A body a transfer still holds is never written again: the next body goes
// to a new buffer (its kept texts copied), and the buffer is written over in
// place only once let go; a new head or kept texts that moved are written
// anew. Every body is the whole text.
TEST(RequestMemo, ABodyIsWrittenOverOnlyOnceNothingHoldsIt) {
    std::vector<Message> messages = {user("one")};
    const stream::RequestMemo::EntryWriter write = [](std::string& out, const Message& m) {
        out += m.get_if<types::UserMessage>()->content.as_text();
    };
    stream::RequestMemo memo;
    const types::MessageLedger first_ledger{3, 1, 0};
    auto sent = memo.compose("[", false, "k", messages, write, &first_ledger, "]");
    EXPECT_EQ(*sent, "[one]");
    const std::string* first = sent.get();

    messages.push_back(user("two"));
    const types::MessageLedger second_ledger{3, 2, 0};
    auto second = memo.compose("[", false, "k", messages, write, &second_ledger, "]");
    EXPECT_NE(second.get(), first) << "the first is still held";
    EXPECT_EQ(*sent, "[one]");
    EXPECT_EQ(*second, "[one,two]");
    sent.reset();
    const std::string* kept = second.get();
    second.reset();

    messages.push_back(user("three"));
    const types::MessageLedger third_ledger{3, 3, 0};
    auto third = memo.compose("[", false, "k", messages, write, &third_ledger, "]");
    EXPECT_EQ(third.get(), kept) << "let go, it is written over";
    EXPECT_EQ(*third, "[one,two,three]");
    third.reset();

    // Another head: the kept texts move, and are written where they go.
    messages.push_back(user("four"));
    const types::MessageLedger fourth_ledger{3, 4, 0};
    EXPECT_EQ(*memo.compose("[sys", true, "k", messages, write, &fourth_ledger, "]"), "[sys,one,two,three,four]");
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, &fourth_ledger, "]"), "[one,two,three,four]");
    EXPECT_EQ(*memo.compose("{", false, "k", messages, write, &fourth_ledger, "}"), "{one,two,three,four}");
    // No message at all, then one again after a head that ends with an item.
    EXPECT_EQ(*memo.compose("[sys", true, "k", {}, write, nullptr, "]"), "[sys]");
    EXPECT_EQ(*memo.compose("[sys", true, "k", messages, write, nullptr, "]"), "[sys,one,two,three,four]");
}

}  // namespace ralo_ai::request_memo_test

namespace ralo_ai::request_memo_test {
namespace {

// A tail that begins with an item of the list goes after a comma exactly
// when an item comes before it, in a new buffer and written in place; a
// writer that throws leaves nothing half recorded behind.
TEST(RequestMemo, ATailItemAndAWriterThatThrows) {
    const stream::RequestMemo::EntryWriter write = [](std::string& out, const Message& m) {
        const std::string text = m.get_if<types::UserMessage>()->content.as_text();
        if (text == "throw") throw std::runtime_error("no");
        if (text != "-") out += text;
    };
    stream::RequestMemo memo;
    std::vector<Message> messages;
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, nullptr, "t]", true), "[t]");
    EXPECT_EQ(*memo.compose("[h", true, "k", messages, write, nullptr, "t]", true), "[h,t]");
    EXPECT_EQ(*memo.compose("[h", true, "k", messages, write, nullptr, "]", false), "[h]");
    messages.push_back(user("-"));
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, nullptr, "t]", true), "[t]") << "no item written";
    messages.push_back(user("a"));
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, nullptr, "t]", true), "[a,t]");
    messages.push_back(user("b"));
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, nullptr, "t]", true), "[a,b,t]") << "in place";

    messages.push_back(user("throw"));
    EXPECT_THROW(memo.compose("[", false, "k", messages, write, nullptr, "]"), std::runtime_error);
    messages.back() = user("c");
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, nullptr, "]"), "[a,b,c]");
    const types::MessageLedger ledger{4, messages.size(), 0};
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, &ledger, "]"), "[a,b,c]");
    messages.push_back(user("throw"));
    const types::MessageLedger longer{4, messages.size(), 0};
    EXPECT_THROW(memo.compose("[", false, "k", messages, write, &longer, "]"), std::runtime_error);
    messages.back() = user("d");
    EXPECT_EQ(*memo.compose("[", false, "k", messages, write, &longer, "]"), "[a,b,c,d]");
}

}  // namespace
}  // namespace ralo_ai::request_memo_test
