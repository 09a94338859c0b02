/*
 * Turns a session's options and settings into tool objects in two steps. select_tool_names settles
 * an ordered list of names without repeats, and build_tools then makes the objects in that same
 * order. Two name tables back this: the narrower one filters the selection, while the wider one is
 * only handed out through known_names, so a name found only in the wider table counts as known yet
 * yields no tool here.
 */
#include "ralo_sdk/tools.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/edit.hpp"
#include "ralo_agent/tools/read.hpp"
#include "ralo_agent/tools/write.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_coding/tools/find.hpp"
#include "ralo_coding/tools/grep.hpp"
#include "ralo_coding/tools/ls.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

namespace ralo_sdk::tools {

namespace {

// The tools a session is built from, chosen by the options and settings.
constexpr std::array<std::string_view, 8> kChosen{"read", "write", "edit", "bash", "grep", "find", "ls", "mcp"};

// kChosen, then the tools a session has of its own when its settings turn
// child agents and workflows on. Naming one of those is no mistake, so an
// option that lists it is taken; whether the session has it stays the
// settings' choice.
constexpr std::array<std::string_view, 15> kKnown{
    "read", "write", "edit", "bash", "grep", "find", "ls", "mcp",
    "spawn_agent", "send_message", "followup_task", "wait_agent", "list_agents", "interrupt_agent", "run_workflow"};

bool chosen(const std::string& name) { return std::find(kChosen.begin(), kChosen.end(), name) != kChosen.end(); }

}  // namespace

std::span<const std::string_view> known_names() { return kKnown; }

const std::vector<std::string>& default_selection() {
    // Lives to the end of the process: sessions may still be built on the
    // pool while static objects are destroyed at exit.
    static const auto* names = new std::vector<std::string>{"read", "write", "edit", "bash"};
    return *names;
}

std::vector<std::string> select_tool_names(const std::optional<std::vector<std::string>>& tools,
                                           const std::vector<std::string>& exclude_tools, bool no_tools,
                                           const std::optional<std::vector<std::string>>& default_tools) {
    if (no_tools) return {};
    std::vector<std::string> working;
    if (tools) {
        working = *tools;
    } else {
        // An empty entry counts as plain, so it replaces the default selection and is then dropped
        // by the filter at the end.
        const auto plain = [](const std::string& e) { return e.empty() || (e[0] != '-' && e[0] != '+'); };
        if (default_tools) {
            for (const auto& e : *default_tools) {
                if (plain(e)) working.push_back(e);
            }
        }
        // An empty setting leaves no tools, whereas one holding only changes starts from the
        // defaults: ["-bash"] gives read, write, edit. An unknown plain name still replaces the
        // defaults, so ["foo"] ends with nothing.
        if (!default_tools || (!default_tools->empty() && working.empty())) working = default_selection();
        if (default_tools) {
            // Changes apply in the order written, after the plain entries are gathered, so
            // ["-read", "+read"] moves read to the end of the default list.
            for (const auto& e : *default_tools) {
                if (e.starts_with('-')) {
                    const std::string name = e.substr(1);
                    std::erase(working, name);
                } else if (e.starts_with('+') && e.size() > 1) {
                    std::string name = e.substr(1);
                    if (std::find(working.begin(), working.end(), name) == working.end()) working.push_back(std::move(name));
                }
            }
        }
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& name : working) {
        // Names from the tools option arrive here untouched, so "+grep" in that option matches
        // nothing and is dropped.
        if (!chosen(name)) continue;
        if (std::find(exclude_tools.begin(), exclude_tools.end(), name) != exclude_tools.end()) continue;
        // The first occurrence keeps its place. The set stores its own copy of the name, which the
        // move below leaves intact.
        if (!seen.insert(name).second) continue;
        out.push_back(std::move(name));
    }
    return out;
}

std::vector<ralo_agent::tool::AgentToolRef> build_tools(
    const std::vector<std::string>& names, const std::filesystem::path& cwd,
    const ralo_coding::settings::Settings& settings, ralo_agent::tool::AgentToolRef mcp_tool) {
    std::vector<ralo_agent::tool::AgentToolRef> out;
    for (const auto& name : names) {
        if (name == "read") {
            out.push_back(std::make_shared<ralo_agent::tools::read::ReadTool>(cwd));
        } else if (name == "write") {
            out.push_back(std::make_shared<ralo_agent::tools::write::WriteTool>(cwd));
        } else if (name == "edit") {
            out.push_back(std::make_shared<ralo_agent::tools::edit::EditTool>(cwd));
        } else if (name == "bash") {
            // A temporary tool is built just to learn the shell path it settles on, which stands
            // unless the setting holds a non-blank one.
            auto shell = ralo_agent::tools::bash::BashTool::make(cwd).shell_path();
            if (settings.shell_path && !ralo_ai::unicode::is_blank(*settings.shell_path)) shell = settings.shell_path;
            out.push_back(std::make_shared<ralo_agent::tools::bash::BashTool>(cwd, shell,
                                                                              settings.shell_command_prefix));
        } else if (name == "grep") {
            out.push_back(std::make_shared<ralo_coding::tools::grep::GrepTool>(cwd));
        } else if (name == "find") {
            out.push_back(std::make_shared<ralo_coding::tools::find::FindTool>(cwd));
        } else if (name == "ls") {
            out.push_back(std::make_shared<ralo_coding::tools::ls::LsTool>(cwd));
        } else if (name == "mcp" && mcp_tool) {
            // The caller's object is shared, not built here; without one, or for a name no branch
            // matches, nothing is added.
            out.push_back(mcp_tool);
        }
    }
    return out;
}

}  // namespace ralo_sdk::tools
