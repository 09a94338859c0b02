#pragma once

// The "find" tool: lists the files below a directory whose relative paths
// match a glob, honouring ignore files.

#include "ralo_agent/tool.hpp"

#include <filesystem>

namespace ralo_coding::tools::find {

using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;

class FindTool final : public ralo_agent::tool::AgentTool {
public:
    explicit FindTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

    std::string_view name() const override { return "find"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           ralo_agent::tool::ToolUpdateFn on_update) const override;

private:
    std::filesystem::path cwd_;
};

// The blocking part of a call. Failures are thrown as ralo_runtime::Error.
ToolResult run_find(const std::string& pattern, const std::filesystem::path& root, std::uint64_t limit,
                    const ralo_runtime::CancellationToken& token);

}  // namespace ralo_coding::tools::find
