// The request of each call of a run equals the conversion of the whole
// context, also where the run converts only what it appended: a failed
// reply at the end of what was converted is sent or left out by what comes
// after it.

#include "ralo_agent/request_builder.hpp"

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

TEST(RequestBuilder, EachRequestEqualsTheWholeConversionAroundAFailedReply) {
    const AgentMessage user = AgentMessage::user("p", 1);
    const AgentMessage failed = reply(StopReason::Error, "Cut");
    const AgentMessage whole = reply(StopReason::Stop, "Whole");
    const AgentMessage bash = BashExecutionMessage{"ls", "a", 0, false, false, std::nullopt, false, 4};
    AgentMessage failed_call = reply(StopReason::Error, "Ran");
    failed_call.get_if<AssistantMessage>()->content.push_back(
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
                if (held) last = std::move(request);
            }
        }
    }
}

}  // namespace
