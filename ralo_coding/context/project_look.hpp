#pragma once

// One look at a working directory's project files, taken once per session
// build. The trust decision is made from what this look found, and the
// loaders read what it opened: a project file that appears after the look
// (renamed in by another user) is never read, and a file judged is the file
// read.

#include "ralo_coding/context/open_entry.hpp"
#include "ralo_coding/context/planted_files.hpp"

#include "ralo_runtime/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::project_look {

// A folder of the working directory's lexical chain, opened.
struct Folder {
    std::filesystem::path path;  // as the chain spells it
    std::optional<open_entry::Entry> dir;  // none when it could not be opened
};

// A ".agents/skills" folder the skills scan visits, with the folder holding
// its ".agents".
struct AgentsSkills {
    std::size_t folder = 0;  // index into `chain()`
    open_entry::Entry agents;
    open_entry::Entry skills;
};

class ProjectLook {
public:
    // Opens `cwd` (as given, symbolic links followed) and each of its
    // lexical ancestors, each walked from the one before (open_entry), its
    // ".ralo" folder, whatever stands at ".mcp.json", and the
    // ".agents/skills" folders of `cwd` and its ancestors up to the first
    // holding ".git" (the home directory's own is a global folder and not
    // taken). Warnings about a planted ".ralo" go to stderr here. Never
    // fails: what cannot be opened is not there.
    static ProjectLook take(const std::filesystem::path& cwd);

    const std::filesystem::path& cwd() const noexcept { return cwd_; }

    // The working directory's lexical chain, the root first, `cwd` last.
    const std::vector<Folder>& chain() const noexcept { return chain_; }
    const Folder& cwd_folder() const { return chain_.back(); }

    // True when the look saw a ".ralo" folder, anything at ".mcp.json" (also
    // a link to nowhere or what cannot be opened: the MCP loader would try
    // it), or any ".agents/skills" folder the skills scan visits.
    bool has_project_resources() const noexcept;

    // Whether users other than the engine's and root may write in the
    // working directory (see PlantedRule::others_may_write).
    bool others_may_write_cwd() const;

    // The ".ralo" folder when one was seen and may be used, else null.
    const open_entry::Entry* ralo() const noexcept { return ralo_ && ralo_usable_ ? &*ralo_ : nullptr; }

    // `.ralo/{name}` opened, judged by the planted-file rule (warning when
    // it is skipped): none when absent or skipped.
    open_entry::Opened open_in_ralo(std::string_view name) const;

    // The text of `.ralo/{name}` as the bounded reader reads it; none when
    // missing, skipped, unreadable or over `max_bytes`.
    std::optional<std::string> ralo_text(std::string_view name, std::uint64_t max_bytes) const;

    // A project MCP file (".mcp.json" or ".ralo/mcp.json") for reading:
    // none when absent or skipped by the planted-file rule (warning), else a
    // descriptor of it read from its start. Throws the error that opening it
    // gave.
    std::optional<ralo_runtime::Fd> open_mcp_file(const std::filesystem::path& relative) const;

    const std::vector<AgentsSkills>& agents_skills() const noexcept { return agents_skills_; }

    const planted_files::PlantedRule& rule() const noexcept { return rule_; }

    // Whether `file`, opened in the chain's folder `folder` (an index into
    // `chain()`) or in a folder below it, stays in the checkout holding that
    // folder: the nearest folder at or above it holding ".git", or the
    // working directory itself when none does. Judged by where the file
    // lies, whatever links led there; a folder above every checkout has
    // none to leave. When it does not stay, the warning "warning: skipping
    // {path}: it links outside the checkout {root}, which is not trusted"
    // goes to stderr.
    bool stays_in_checkout(const open_entry::Entry& file, std::size_t folder) const;

private:
    std::filesystem::path cwd_;
    std::vector<Folder> chain_;
    std::optional<open_entry::Entry> ralo_;
    bool ralo_usable_ = false;
    open_entry::Opened mcp_json_;
    std::vector<AgentsSkills> agents_skills_;
    // Per folder of the chain, the index of its checkout's root, if any.
    std::vector<std::optional<std::size_t>> checkout_;
    planted_files::PlantedRule rule_;
};

}  // namespace ralo_coding::project_look
