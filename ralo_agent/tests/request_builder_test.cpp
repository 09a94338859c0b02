// The request of each call of a run equals the conversion of the whole
// context, also where the run converts only what it appended: a failed
// reply at the end of what was converted is sent or left out by what comes
// after it.

#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/api/reply_room.hpp"

#include <gtest/gtest.h>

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
        context.messages.push_back(ToolResultMessage{"c" + std::to_string(turn), "read",
                                                     {ContentBlock::text(std::string(turn * 7, '\n'))},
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

}  // namespace
