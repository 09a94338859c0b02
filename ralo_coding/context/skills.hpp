#pragma once

// Skills: Markdown instruction files the model loads on demand. Discovery
// collects them from the global and project skill directories; the system
// prompt lists the visible ones with their paths.

#include "ralo_coding/context/project_look.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_coding::skills {

struct Skill {
    std::string name;
    std::string description;
    std::filesystem::path path;  // as discovery joined it, never resolved
    bool disable_model_invocation = false;
    friend bool operator==(const Skill&, const Skill&) = default;
};

// Skills with unique names (first found wins): "~/.ralo/agent/skills",
// "~/.agents/skills", then with `include_project` "{cwd}/.ralo/skills" and
// ".agents/skills" of `cwd` and its ancestors up to the first holding
// ".git", as the look opened them, then `extra_paths`. Never fails;
// anything unreadable is skipped. A project skills folder, or a file or
// folder in it, that another user may have planted or changed
// (planted_files) is skipped with a warning. The path form takes the look
// and the trust decision (trust::settle) itself, the option not given.
std::vector<Skill> discover(const project_look::ProjectLook& look, bool include_project,
                            const std::vector<std::filesystem::path>& extra_paths);
std::vector<Skill> discover(const std::filesystem::path& cwd, bool include_project,
                            const std::vector<std::filesystem::path>& extra_paths);

// Appends the skills below `dir`. Every "SKILL.md" at any depth counts; with
// `with_root_files` so does every other ".md" file directly in `dir`.
// Symlinked directories are followed, each directory (by device and inode)
// at most once per scan, so a link loop ends.
void scan_dir(const std::filesystem::path& dir, bool with_root_files, std::vector<Skill>& out);

// A skill file is instructions for a model to read, a few kilobytes; one
// over this bound is skipped with a warning naming it.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 20;

// The skill of one file; none when it cannot be read as UTF-8, is over
// kMaxFileBytes or no name can be formed.
std::optional<Skill> parse_skill(const std::filesystem::path& path);

// The skill of a file already read: `text` is its content, `path` its path.
std::optional<Skill> parse_skill_text(const std::filesystem::path& path, const std::string& text);

// The front matter (when there is one) and the body.
std::pair<std::optional<std::string_view>, std::string_view> split_frontmatter(std::string_view text);

// The block of the system prompt listing the skills the model may see;
// empty when none is visible.
std::string format_skills_for_prompt_with_tool(const std::vector<Skill>& skills, std::string_view tool_name);

std::string escape_xml(std::string_view text);

}  // namespace ralo_coding::skills
