/*
 * Assembles the system prompt by appending sections to one string in a fixed order.
 * build_system_prompt starts from the custom prompt or from default_prompt, adds the optional
 * sections that apply, and closes with the working directory. It reads nothing from disk: file
 * contents and skills arrive through the options, whose members are references and must stay alive
 * during the call.
 */
#include "ralo_coding/context/system_prompt.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace ralo_coding::system_prompt {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kToolLines{{
    {"read", "Read file contents (text and images)"},
    {"bash", "Execute shell commands"},
    {"edit", "Make targeted text replacements in files"},
    {"write", "Create or overwrite files"},
    {"grep", "Search file contents for patterns (respects .gitignore)"},
    {"find", "Find files by glob pattern (respects .gitignore)"},
    {"ls", "List directory contents"},
}};

bool has(const std::vector<std::string>& tools, std::string_view name) {
    return std::find(tools.begin(), tools.end(), name) != tools.end();
}

}  // namespace

std::string default_prompt(const std::vector<std::string>& tools) {
    std::string lines;
    // Lines follow the caller's order, and a name missing from the table is left out: "bash" with
    // an unknown "foo" lists only bash.
    for (const auto& name : tools) {
        for (const auto& [tool, description] : kToolLines) {
            if (name != tool) continue;
            if (!lines.empty()) lines += '\n';
            lines += "- ";
            lines += tool;
            lines += ": ";
            lines += description;
        }
    }
    if (lines.empty()) lines = "(none)";
    std::string guidelines;
    // Given only when bash is the sole way to search or list; any one of grep, find or ls removes
    // the hint.
    if (has(tools, "bash") && !has(tools, "grep") && !has(tools, "find") && !has(tools, "ls")) {
        guidelines += "- Use bash for file operations like ls, rg, find\n";
    }
    guidelines += "- Be concise in your responses\n- Show file paths clearly when working with files";

    std::string out =
        "You are an expert coding assistant operating inside ralo, a coding agent harness. You help users by "
        "reading files, executing commands, editing code, and writing new files.\n\nAvailable tools:\n";
    out += lines;
    out += "\n\nIn addition to the tools above, you may have access to other custom tools depending on the "
           "project.\n\nGuidelines:\n";
    out += guidelines;
    return out;
}

std::string build_system_prompt(const SystemPromptOptions& o) {
    // A custom prompt replaces the whole default, tool list and guidelines included, even when it
    // is an empty string.
    std::string out = o.custom_prompt ? *o.custom_prompt : default_prompt(o.selected_tools);
    if (o.append_system_prompt) {
        out += "\n\n";
        out += *o.append_system_prompt;
    }
    if (!o.context_files.empty()) {
        out += "\n\n<project_context>\n\nProject-specific instructions and guidelines:\n\n";
        for (const auto& file : o.context_files) {
            out += "<project_instructions path=\"";
            out += ralo_runtime::json::utf8_lossy(file.path.native());
            out += "\">\n";
            out += file.content;
            out += "\n</project_instructions>\n\n";
        }
        out += "</project_context>\n";
    }
    // The first match in the caller's order is the tool named in the block, so "edit, bash, read"
    // gives bash. With neither tool the skills are not listed.
    const auto tool = std::find_if(o.selected_tools.begin(), o.selected_tools.end(),
                                   [](const std::string& t) { return t == "read" || t == "bash"; });
    if (tool != o.selected_tools.end() && !o.skills.empty()) {
        out += "\n";
        // May return an empty string when every skill is hidden; the newlines around it are still
        // added.
        out += skills::format_skills_for_prompt_with_tool(o.skills, *tool);
        out += "\n";
    }
    std::string cwd = o.cwd;
    std::replace(cwd.begin(), cwd.end(), '\\', '/');
    out += "\nCurrent working directory: ";
    out += cwd;
    return out;
}

}  // namespace ralo_coding::system_prompt
