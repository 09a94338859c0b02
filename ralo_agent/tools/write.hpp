#pragma once

// The "write" tool: creates a file or replaces its whole content, creating
// missing parent directories.

#include "ralo_agent/tool.hpp"

#include <filesystem>

namespace ralo_agent::tools::write {

using tool::Json;
using tool::ToolResult;

class WriteTool final : public tool::AgentTool {
public:
    explicit WriteTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

    std::string_view name() const override { return "write"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           tool::ToolUpdateFn on_update) const override;

private:
    std::filesystem::path cwd_;
};

}  // namespace ralo_agent::tools::write
