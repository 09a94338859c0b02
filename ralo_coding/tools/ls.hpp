/*
 * Declares the tool object that is registered under the name "ls" and holds nothing but the
 * directory against which execute resolves the path argument.
 */
#pragma once

// The "ls" tool: lists one directory, directories first, hidden entries
// included.

#include "ralo_agent/tool.hpp"

#include <filesystem>

namespace ralo_coding::tools::ls {

using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;

class LsTool final : public ralo_agent::tool::AgentTool {
public:
    explicit LsTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

    std::string_view name() const override { return "ls"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           ralo_agent::tool::ToolUpdateFn on_update) const override;

private:
    // Relative paths, and the default ".", are resolved against this; it is set once by the
    // constructor and only read by execute.
    std::filesystem::path cwd_;
};

}  // namespace ralo_coding::tools::ls
