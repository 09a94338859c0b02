#pragma once

// The single `mcp` agent tool: status, listing, search and description of
// the configured servers' tools, tool calls, resources and prompts, all
// through the session's `McpManager`.

#include <optional>
#include <string>
#include <string_view>

#include "ralo_agent/tool.hpp"
#include "ralo_mcp/manager.hpp"

namespace ralo_mcp::tool {

using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;

class McpTool final : public ralo_agent::tool::AgentTool {
public:
    explicit McpTool(manager::McpManager manager) : manager_(std::move(manager)) {}

    std::string_view name() const override { return "mcp"; }
    std::string_view label() const override { return "MCP"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           ralo_agent::tool::ToolUpdateFn on_update) const override;

    const manager::McpManager& manager() const noexcept { return manager_; }

private:
    manager::McpManager manager_;
};

// The text of a non-empty string argument; "MCP action needs `{key}`"
// otherwise.
std::string required_string(const Json& arguments, std::string_view key);
// The "server" argument when it is a non-empty string.
std::optional<std::string> optional_string(const Json& arguments);

// Texts for the model are capped at 100000 bytes (at a character boundary),
// with a marker appended when cut.
inline constexpr std::size_t kMaxTextBytes = 100000;
std::string limit_text(std::string text);

// One text block with the value's pretty JSON (capped), the value itself as
// the details.
ToolResult json_result(Json value);

// A tool-call result of a server as the agent's result: converted content
// blocks, details {action, server, name, isError, structuredContent, meta}.
ToolResult call_result(const std::string& server, const std::string& name, const Json& result);
// The JSON forms of a resource read result and of a prompt result, in their
// fixed key order.
Json resource_read_json(const Json& result);
Json prompt_result_json(const Json& result);

}  // namespace ralo_mcp::tool
