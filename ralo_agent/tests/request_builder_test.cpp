// The request of each call of a run equals the conversion of the whole
// context, also where the run converts only what it appended: a failed
// reply at the end of what was converted is sent or left out by what comes
// after it.

#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_runtime/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ralo_agent::message;
using ralo_agent::agent_loop::RequestBuilder;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;

AgentMessage reply(StopReason reason, std::string text) {
    auto m = AssistantMessage::empty("api", "prov", "m");
    m.content.push_back(ContentBlock::text(std::move(text)));
    m.stop_reason = reason;
    return m;
}

void expect_ledger_holds(const ralo_ai::types::Context& request) {
    const auto* ledger = request.vouched();
    ASSERT_NE(ledger, nullptr);
    std::uint64_t bytes = 0;
    for (const auto& m : request.messages) bytes += ralo_ai::api::message_request_bytes(m);
    EXPECT_EQ(ledger->message_bytes, bytes);
    const ralo_ai::types::Context copy = request;
    ASSERT_EQ(copy.vouched(), nullptr);
    EXPECT_EQ(ralo_ai::api::estimate_request_tokens(request), ralo_ai::api::estimate_request_tokens(copy));
    EXPECT_EQ(ledger->tool_bytes, ralo_ai::api::tools_request_bytes(request.tools));
    // The images tallied as messages joined count as the walk over the copy
    // counts them, on APIs of each rule and of both ways with result images.
    EXPECT_EQ(ralo_ai::api::request_image_count(request), ralo_ai::api::request_image_count(copy));
    for (const char* api : {"anthropic-messages", "openai-completions", "google-generative-ai", "vesk-messages"}) {
        SCOPED_TRACE(api);
        const auto vouched = ralo_ai::api::estimate_request_parts(request, api);
        const auto walked = ralo_ai::api::estimate_request_parts(copy, api);
        EXPECT_EQ(vouched.text, walked.text);
        EXPECT_EQ(vouched.images, walked.images);
    }
}

// The base64 of an image header of `w` x `h` pixels (PNG), or of bytes no
// header is read from.
std::string image_data(std::uint32_t w, std::uint32_t h, bool readable) {
    std::string bytes = readable ? std::string("\x89PNG\r\n\x1a\n", 8) : std::string("unknown!");
    const auto be = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    be(13);
    bytes += "IHDR";
    be(w);
    be(h);
    bytes += std::string(16, 'x');
    return ralo_runtime::base64_encode(bytes);
}

TEST(RequestBuilder, EachRequestEqualsTheWholeConversionAroundAFailedReply) {
    const AgentMessage user = AgentMessage::user("p", 1);
    const AgentMessage failed = reply(StopReason::Error, "Cut");
    const AgentMessage whole = reply(StopReason::Stop, "Whole");
    const AgentMessage bash = BashExecutionMessage{"ls", "a", 0, false, false, std::nullopt, false, 4};
    AgentMessage failed_call = reply(StopReason::Error, "Ran");
    failed_call.edit_if<AssistantMessage>()->content.push_back(
        ralo_ai::types::ToolCall{"c1", "bash", ralo_ai::types::Json::object(), std::nullopt});
    const AgentMessage result = ToolResultMessage{"c1", "bash", {}, std::nullopt, std::nullopt, false, 3};
    struct Case {
        const char* name;
        std::vector<std::vector<AgentMessage>> steps;  // appended before each call
    };
    const Case cases[] = {
        {"retried", {{user, failed}, {whole}}},
        {"answered by the user", {{user, failed}, {AgentMessage::user("next", 5)}, {whole}}},
        {"answered after a shell command", {{user, failed}, {bash}, {AgentMessage::user("next", 5)}}},
        {"retried after a shell command", {{user, failed}, {bash}, {whole}}},
        {"failed again, then answered", {{user}, {failed}, {failed}, {AgentMessage::user("next", 5)}}},
        {"a tool of its own ran", {{user, failed_call}, {result}, {whole}}},
    };
    for (const bool held : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", the last request held" : ""));
            RequestBuilder builder;
            ralo_agent::config::AgentContext context;
            const ralo_agent::config::AgentLoopConfig config;
            std::shared_ptr<const ralo_ai::types::Context> last;
            for (const auto& step : c.steps) {
                context.messages.insert(context.messages.end(), step.begin(), step.end());
                auto request = builder.build(context, config, nullptr);
                EXPECT_EQ(request->messages, convert_to_llm(context.messages));
                expect_ledger_holds(*request);
                if (held) last = std::move(request);
            }
        }
    }
}

// The ledger each request carries: the message bytes summed as messages
// joined equal the sum over the whole request, the estimate it gives equals
// the estimate walking every message (a copy, which carries none), and a
// lineage continues only while each request extends the last one.
TEST(RequestBuilder, TheLedgerEqualsTheWholeWalkAndFollowsOneLineage) {
    RequestBuilder builder;
    ralo_agent::config::AgentContext context;
    const ralo_agent::config::AgentLoopConfig config;
    std::shared_ptr<const ralo_ai::types::Context> held;
    std::uint64_t lineage = 0;
    for (int turn = 0; turn < 30; ++turn) {
        context.messages.push_back(AgentMessage::user("step " + std::to_string(turn) + std::string(turn, '"'), turn));
        AgentMessage call = reply(StopReason::ToolUse, "calling");
        call.edit_if<AssistantMessage>()->content.push_back(ralo_ai::types::ToolCall{
            "c" + std::to_string(turn), "read",
            ralo_ai::types::Json::parse(R"({"path":"a\nb","n":)" + std::to_string(turn) + "}"), std::nullopt});
        context.messages.push_back(call);
        std::vector<ContentBlock> result = {ContentBlock::text(std::string(turn * 7, '\n'))};
        // Images now and then, in results and in prompts: what the ledger's
        // tally must count as the walk does.
        if (turn % 3 == 1) {
            result.push_back(ContentBlock::image(image_data(300 * turn, 200 + turn, turn % 2 == 1), "image/png"));
        }
        if (turn % 5 == 2) {
            context.messages.push_back(AgentMessage::User{
                UserContent(std::vector<ContentBlock>{ContentBlock::text("see"),
                                                      ContentBlock::image(image_data(1600 + turn, 900, true), "image/png")}),
                turn});
        }
        context.messages.push_back(ToolResultMessage{"c" + std::to_string(turn), "read", std::move(result),
                                                     std::nullopt, std::nullopt, false, turn});
        auto request = builder.build(context, config, nullptr);
        expect_ledger_holds(*request);
        const auto* ledger = request->vouched();
        ASSERT_NE(ledger, nullptr);
        if (turn > 0) {
            EXPECT_EQ(ledger->lineage, lineage) << "turn " << turn;
        }
        lineage = ledger->lineage;
        if (turn % 2 == 0) held = request;  // the next one starts from a copy of the messages
    }
    builder.forget();
    auto fresh = builder.build(context, config, nullptr);
    ASSERT_NE(fresh->vouched(), nullptr);
    EXPECT_NE(fresh->vouched()->lineage, lineage) << "a forgotten lineage is not continued";
    expect_ledger_holds(*fresh);
}


// A later run of the same conversation starts from a context rebuilt from
// the session. Its requests equal the conversion of the whole context in
// every case; the lineage (and with it every reuse the ledger vouches for)
// goes on only where the context begins with the very records converted
// before: copies of them do, equal messages made anew or changed do not.
TEST(RequestBuilder, ALaterRunGoesOnWithTheLineageOnlyOverTheSameRecords) {
    using Messages = std::vector<AgentMessage>;
    AgentMessage call = reply(StopReason::ToolUse, "calling");
    call.edit_if<AssistantMessage>()->content.push_back(
        ralo_ai::types::ToolCall{"c1", "read", ralo_ai::types::Json::parse(R"({"path":"a"})"), std::nullopt});
    const Messages first_run = {
        AgentMessage::user("p", 1), call,
        ToolResultMessage{"c1", "read", {ContentBlock::text("text")}, std::nullopt, std::nullopt, false, 2},
        BashExecutionMessage{"ls", "a", 0, false, false, std::nullopt, false, 3}, reply(StopReason::Stop, "done")};
    const AgentMessage prompt = AgentMessage::user("next", 9);
    const auto with_prompt = [&](Messages m) {
        m.push_back(prompt);
        return m;
    };
    const AgentMessage huge = AgentMessage::user("huge", 7);
    AgentMessage refusal = reply(StopReason::Error, "");
    refusal.edit_if<AssistantMessage>()->error_message = std::string(kPromptRefusedLead) + ": about 9 tokens";
    struct Case {
        const char* name;
        std::function<Messages()> next;  // the later run's context
        bool goes_on;
        Messages first_tail = {};  // what the first run's last request ended with besides first_run
    };
    const Case cases[] = {
        {"the same list, a prompt added", [&] { return with_prompt(first_run); }, true},
        {"copies of each record, as the session rebuilds them",
         [&] {
             Messages m;
             for (const auto& x : first_run) m.push_back(x);
             return with_prompt(std::move(m));
         },
         true},
        {"nothing new", [&] { return first_run; }, true},
        {"an equal message read anew",
         [&] {
             Messages m = first_run;
             m[1] = from_json(m[1].to_json());
             return with_prompt(std::move(m));
         },
         false},
        {"a message changed in place",
         [&] {
             Messages m = first_run;
             m[2].edit_if<ToolResultMessage>()->content = {ContentBlock::text("cut")};
             return with_prompt(std::move(m));
         },
         false},
        {"another branch from the first message",
         [&] { return with_prompt(Messages(first_run.begin(), first_run.begin() + 1)); }, false},
        {"a compaction's summary and the last messages",
         [&] {
             Messages m = {CompactionSummaryMessage{"s", 10, 8}};
             m.insert(m.end(), first_run.end() - 2, first_run.end());
             return with_prompt(std::move(m));
         },
         false},
        {"a failed reply and a prompt after it",
         [&] {
             Messages m = first_run;
             m.push_back(reply(StopReason::Error, "cut"));
             return with_prompt(std::move(m));
         },
         true},
        {"the last run's prompt refused, which takes it out",
         [&] {
             Messages m = first_run;
             m.insert(m.end(), {huge, refusal});
             return with_prompt(std::move(m));
         },
         false, {huge}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ralo_agent::agent_loop::RequestCarry carry;
        const ralo_agent::config::AgentLoopConfig config;
        ralo_agent::config::AgentContext context;
        context.messages = first_run;
        context.messages.insert(context.messages.end(), c.first_tail.begin(), c.first_tail.end());
        auto held = carry.take();
        held.builder.follow(context);
        const std::uint64_t lineage = held.builder.build(context, config, nullptr)->vouched()->lineage;
        carry.leave(std::move(held));

        // Another run of the conversation meanwhile starts with its own.
        auto other = carry.take();
        auto again = carry.take();
        EXPECT_NE(again.builder.build(context, config, nullptr)->vouched()->lineage, lineage);
        carry.leave(std::move(other));

        context.messages = c.next();
        auto later = carry.take();
        later.builder.follow(context);
        for (int call_n = 0; call_n < 2; ++call_n) {
            auto request = later.builder.build(context, config, nullptr);
            EXPECT_EQ(request->messages, convert_to_llm(context.messages));
            expect_ledger_holds(*request);
            EXPECT_EQ(request->vouched()->lineage == lineage, c.goes_on) << "call " << call_n;
            context.messages.push_back(reply(StopReason::Stop, "more"));
        }
    }
}

}  // namespace

namespace {

// What a closed session's carry drops: the memo left behind is freed, no
// messages are handed on, and the next run starts a lineage of its own.
TEST(RequestCarry, ForgetDropsWhatTheLastRunLeft) {
    ralo_agent::agent_loop::RequestCarry carry;
    const ralo_agent::config::AgentLoopConfig config;
    ralo_agent::config::AgentContext context;
    context.messages = {AgentMessage::user("p", 1), reply(StopReason::Stop, "done")};
    auto held = carry.take();
    held.builder.follow(context);
    const std::uint64_t lineage = held.builder.build(context, config, nullptr)->vouched()->lineage;
    held.messages = context.messages;
    const std::weak_ptr<ralo_ai::stream::RequestMemo> memo = held.memo;
    carry.leave(std::move(held));

    carry.forget();
    EXPECT_TRUE(memo.expired());
    EXPECT_TRUE(carry.take_messages().empty());
    auto fresh = carry.take();
    ASSERT_NE(fresh.memo, nullptr);
    EXPECT_NE(fresh.builder.build(context, config, nullptr)->vouched()->lineage, lineage);
    carry.forget();  // nothing left: still fine
}

}  // namespace

namespace {

// A conversation that moves between branches: each run's request, and the
// body its memo writes, equal the whole conversion and a body written anew
// (a memo of its own, no ledger). A branch that shares a start with what
// was converted goes on from that start in a new lineage naming the old one
// as its base; one that shares nothing, or whose start ends with a failed
// reply, starts anew.
TEST(RequestBuilder, ABranchGoesOnFromTheStartItShares) {
    using Messages = std::vector<AgentMessage>;
    const auto prompt = [](int n) {
        AgentMessage call = reply(StopReason::ToolUse, "calling " + std::to_string(n));
        const std::string id = "c" + std::to_string(n);
        call.edit_if<AssistantMessage>()->content.push_back(
            ralo_ai::types::ToolCall{id, "read", ralo_ai::types::Json::parse(R"({"path":"a"})"), std::nullopt});
        std::vector<ContentBlock> result = {ContentBlock::text("text " + std::to_string(n))};
        if (n % 2 == 1) result.push_back(ContentBlock::image(image_data(640 + n, 480, true), "image/png"));
        return Messages{AgentMessage::user("p" + std::to_string(n), n * 10), call,
                        ToolResultMessage{id, "read", std::move(result), std::nullopt, std::nullopt, false, n * 10 + 1},
                        BashExecutionMessage{"ls", "a", 0, false, false, std::nullopt, false, n * 10 + 2},
                        reply(StopReason::Stop, "done " + std::to_string(n))};
    };
    const auto join = [](std::initializer_list<Messages> parts) {
        Messages all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Messages p1 = prompt(1), p2 = prompt(2), p3 = prompt(3), p4 = prompt(4), p5 = prompt(5);
    const Messages failed = {AgentMessage::user("f", 60), reply(StopReason::Error, "cut")};
    struct Step {
        const char* name;
        Messages context;
        bool based;  // goes on from a start of the last request's messages
    };
    const Step steps[] = {
        {"the first runs", join({p1, p2, p3}), false},
        {"a fork at the last prompt", join({p1, p2, p4}), true},
        {"going on", join({p1, p2, p4, p5}), false},
        {"a fork at an earlier prompt", join({p1, p3}), true},
        {"back to the first branch", join({p1, p2, p3, p4}), true},
        {"a fork at the root", p5, false},
        {"the root's branch goes on", join({p5, p1}), false},
        {"after a compaction",
         join({Messages{CompactionSummaryMessage{"s", 10, 70}}, Messages(p1.end() - 2, p1.end()), p2}), false},
        {"a failed reply and a prompt after it", join({failed, p1, p2}), false},
        {"a fork after the failed reply", join({failed, p1, p3}), true},
        {"a fork that keeps only the failed reply", join({failed, p4}), false},
    };
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the last request held" : "nothing held");
        ralo_agent::agent_loop::RequestCarry carry;
        const ralo_agent::config::AgentLoopConfig config;
        const auto write = [](std::string& out, const ralo_ai::types::Message& m) { out += m.to_json().dump(); };
        std::shared_ptr<const ralo_ai::types::Context> last;
        std::vector<std::shared_ptr<const ralo_ai::types::Context>> holders;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            ralo_agent::config::AgentContext context;
            context.messages = step.context;
            auto run = carry.take();
            run.builder.follow(context);
            for (int call_n = 0; call_n < 2; ++call_n) {
                auto request = run.builder.build(context, config, nullptr);
                EXPECT_EQ(request->messages, convert_to_llm(context.messages));
                expect_ledger_holds(*request);
                const auto* ledger = request->vouched();
                ASSERT_NE(ledger, nullptr);
                if (call_n == 0) {
                    const bool based = last != nullptr && ledger->base == last->vouched()->lineage;
                    EXPECT_EQ(based, step.based);
                    if (based) {
                        ASSERT_LE(ledger->base_count, last->messages.size());
                        EXPECT_NE(ledger->lineage, last->vouched()->lineage);
                        EXPECT_TRUE(std::equal(request->messages.begin(),
                                               request->messages.begin() + static_cast<std::ptrdiff_t>(ledger->base_count),
                                               last->messages.begin()));
                    }
                }
                const auto body = run.memo->compose("[", false, "k", request->messages, write, ledger, "]");
                ralo_ai::stream::RequestMemo fresh;
                EXPECT_EQ(*body, *fresh.compose("[", false, "k", request->messages, write, nullptr, "]"));
                last = std::move(request);
                // Another holder of the request keeps it from being cut in place.
                if (held) holders.push_back(last);
            }
            carry.leave(std::move(run));
        }
    }
}

}  // namespace
