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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::project_look {

// A folder of the working directory's chain, opened.
struct Folder {
    std::string path;  // as the chain names it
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
    // Opens `cwd` (as given, symbolic links followed, each link on the way
    // kept for the rule) and each folder above the folder it leads to,
    // walked up by ".." (open_entry::lineage), so a relative name, a link
    // or ".." all give the folders the resolved path gives; its ".ralo"
    // folder, whatever stands at ".mcp.json", and the ".agents/skills"
    // folders of `cwd` and the folders above it up to the first holding
    // ".git" (the home directory's own is a global folder and not taken).
    // Warnings about a planted ".ralo" go to stderr here. Never fails: what
    // cannot be opened is not there, and when the folders above the working
    // directory cannot all be opened nothing is.
    static ProjectLook take(const std::filesystem::path& cwd);

    const std::filesystem::path& cwd() const noexcept { return cwd_; }

    // The working directory and the folders above it, the root first,
    // `cwd` last. The working directory is named `cwd`, those above by the
    // path the system gives.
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
    // `chain()`) or in a folder below it, may be read in a checkout nobody
    // trusted, judged by the folders that hold it now, whatever links led
    // there. The checkout of a folder is the nearest folder at or above it
    // holding ".git" when the user owns that ".git" and it stands below the
    // user's home folder; the working directory is its own checkout when
    // that is not so. A file of a checkout stays in it and out of every
    // ".git" folder in it; a file of a folder above every checkout stays in
    // that folder itself. When it does not, "warning: skipping {path}:
    // {reason}" goes to stderr.
    bool stays_in_checkout(const open_entry::Entry& file, std::size_t folder) const;

    // The index of the checkout of the working directory in `chain()`.
    std::size_t checkout() const noexcept { return checkout_.empty() ? 0 : *checkout_.back(); }

private:
    std::filesystem::path cwd_;
    std::vector<Folder> chain_;
    std::optional<open_entry::Entry> ralo_;
    bool ralo_usable_ = false;
    open_entry::Opened mcp_json_;
    std::vector<AgentsSkills> agents_skills_;
    // Per folder of the chain, the index of its checkout's root, if any.
    std::vector<std::optional<std::size_t>> checkout_;
    // The chain's folders by device and inode.
    std::map<std::pair<dev_t, ino_t>, std::size_t> index_;
    planted_files::PlantedRule rule_;
};

}  // namespace ralo_coding::project_look
