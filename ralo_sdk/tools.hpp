#pragma once

// Which tools a new session gets: the names chosen from the options and the
// `defaultTools` setting, and the tool objects built for them.

#include "ralo_agent/tool.hpp"
#include "ralo_coding/settings/settings.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_sdk::tools {

// "read", "write", "edit", "bash".
const std::vector<std::string>& default_selection();

// Every tool name an option may hold: those a session can be given,
// "read", "write", "edit", "bash", "grep", "find", "ls", "mcp", then those
// a session has when its settings turn child agents and workflows on
// (an option naming them changes nothing), "spawn_agent", "send_message",
// "followup_task", "wait_agent", "list_agents", "interrupt_agent",
// "run_workflow".
std::span<const std::string_view> known_names();

// The tool names of a session: none with `no_tools`; else the `tools`
// option as given, or the `defaultTools` setting (plain entries replace the
// default selection, "-x" removes, "+x" adds); unknown names dropped, the
// excluded removed, repeats dropped. Pure.
std::vector<std::string> select_tool_names(const std::optional<std::vector<std::string>>& tools,
                                           const std::vector<std::string>& exclude_tools, bool no_tools,
                                           const std::optional<std::vector<std::string>>& default_tools);

// One tool per known name, in order. "bash" takes the shell path (when not
// blank) and command prefix of `settings`; "mcp" is the given MCP tool,
// skipped when there is none.
std::vector<ralo_agent::tool::AgentToolRef> build_tools(
    const std::vector<std::string>& names, const std::filesystem::path& cwd,
    const ralo_coding::settings::Settings& settings, ralo_agent::tool::AgentToolRef mcp_tool);

}  // namespace ralo_sdk::tools
