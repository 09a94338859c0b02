#pragma once

// The `run_workflow` tool: parses a script, prepares its run in the
// session's workflow runtime, runs it on the call's own task and answers
// with the script's result and a summary of the agents, phases and tokens.

#include "ralo_agent/tool.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ralo_workflow::script {
class Script;
}

namespace ralo_coding::workflows {

class WorkflowRuntime;

// What an approver of a run is shown.
struct WorkflowPlan {
    std::string name;
    std::string description;
    std::vector<std::string> phases;
    std::optional<std::uint32_t> agent_count;
    std::shared_ptr<const std::string> script;

    static WorkflowPlan from_script(const ralo_workflow::script::Script& script);
};

class RunWorkflowTool final : public ralo_agent::tool::AgentTool {
public:
    explicit RunWorkflowTool(std::shared_ptr<WorkflowRuntime> runtime) : runtime_(std::move(runtime)) {}

    std::string_view name() const override;
    std::string description() const override;
    ralo_agent::tool::Json parameters() const override;
    ralo_agent::tool::ExecutionMode execution_mode() const override {
        return ralo_agent::tool::ExecutionMode::Sequential;
    }
    ralo_runtime::Task<ralo_agent::tool::ToolResult> execute(std::string tool_call_id, ralo_agent::tool::Json arguments,
                                                             ralo_runtime::CancellationToken cancel,
                                                             ralo_agent::tool::ToolUpdateFn on_update) const override;

private:
    std::shared_ptr<WorkflowRuntime> runtime_;
};

}  // namespace ralo_coding::workflows
