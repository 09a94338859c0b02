#pragma once

// The six tools through which the model starts, steers, re-tasks, waits
// for, lists and interrupts its child agents. Each holds the session's
// sub-agent runtime; results are pretty-printed JSON.

#include "ralo_agent/tool.hpp"
#include "ralo_coding/session_runner.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::subagents {
class SubagentRuntime;
}

namespace ralo_coding::subagents::tools {

using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;

// One text block holding the value as pretty-printed JSON; nothing else.
ToolResult json_result(const Json& value);

// `json_result` of a value that holds children's records (one record, a
// list of them, or a wait's outcome), each child's answer ("result") shown
// as the bash tool shows its output: the answers together within one
// output's limits, the whole of a cut answer kept in a spill file of its
// own and named by the notice that ends it. The details list what was cut.
ralo_runtime::Task<ToolResult> answers_result(Json value);

// "fork_turns" read: absent or null, "none", "all", or an integer >= 1
// written without fraction or exponent. Throws the fork_turns message.
session_runner::ForkTurns parse_fork_turns(const Json& value);

// The six tools in their order: spawn_agent, send_message, followup_task,
// wait_agent, list_agents, interrupt_agent.
std::vector<ralo_agent::tool::AgentToolRef> make_tools(const std::shared_ptr<SubagentRuntime>& runtime);

// The base of the six tools: each holds the session's runtime and answers
// the tool interface with its own name, description, schema and action.
class SubagentTool : public ralo_agent::tool::AgentTool {
public:
    explicit SubagentTool(std::shared_ptr<SubagentRuntime> runtime) : runtime_(std::move(runtime)) {}

protected:
    std::shared_ptr<SubagentRuntime> runtime_;
};

#define RALO_SUBAGENT_TOOL(Class)                                                                              \
    class Class final : public SubagentTool {                                                                  \
    public:                                                                                                    \
        using SubagentTool::SubagentTool;                                                                      \
        std::string_view name() const override;                                                                \
        std::string description() const override;                                                             \
        Json parameters() const override;                                                                      \
        ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,                       \
                                               ralo_runtime::CancellationToken cancel,                          \
                                               ralo_agent::tool::ToolUpdateFn on_update) const override;        \
    }

RALO_SUBAGENT_TOOL(SpawnAgentTool);
RALO_SUBAGENT_TOOL(SendMessageTool);
RALO_SUBAGENT_TOOL(FollowupTaskTool);
RALO_SUBAGENT_TOOL(WaitAgentTool);
RALO_SUBAGENT_TOOL(ListAgentsTool);
RALO_SUBAGENT_TOOL(InterruptAgentTool);

#undef RALO_SUBAGENT_TOOL

}  // namespace ralo_coding::subagents::tools
