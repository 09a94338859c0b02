#pragma once

// One look at a working directory's project files, taken once per session
// build. The trust decision is made from what this look found, and the
// loaders read what it opened: a project file that appears after the look
// (renamed in by another user) is never read, and a file judged is the file
// read.

#include "ralo_coding/context/checkout.hpp"
#include "ralo_coding/context/lineage.hpp"
#include "ralo_coding/context/open_entry.hpp"
#include "ralo_coding/context/planted_files.hpp"

#include "ralo_runtime/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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
    // walked up by ".." (lineage::of), so a relative name, a link
    // or ".." all give the folders the resolved path gives; its ".ralo"
    // folder, whatever stands at ".mcp.json", and the ".agents/skills"
    // folders of `cwd` and the folders above it up to the first holding
    // ".git" (the home directory's own is a global folder and not taken).
    // Never fails: what cannot be opened is not there, and when the folders
    // above the working directory cannot all be opened nothing is.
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
    // Judged on first use (a warning when it is skipped).
    const open_entry::Entry* ralo() const;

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

    // Whether `file`, opened for the chain's folder `folder` (an index
    // into `chain()`), may be read in a checkout nobody trusted, a file of
    // the kind `names` name (checkout::Bounds::admits; warns when not).
    bool admits_untrusted(const open_entry::Entry& file, std::size_t folder,
                          std::span<const std::string_view> names) const;

    // The index of the checkout of the working directory in `chain()`.
    std::size_t checkout() const noexcept { return bounds_.checkout(); }
    // The index of the working directory's repository in `chain()`
    // (checkout::Bounds::repository).
    std::size_t repository() const noexcept { return bounds_.repository(); }

    // Whom the trust decision admits: the chain's folder the user trusted
    // explicitly, if any (PlantedRule::trust_owner_within), and the ways to
    // opt in a skip warning names (PlantedRule::opt_ins).
    void admit(std::optional<std::size_t> trusted, planted_files::PlantedRule::OptIns opt_ins);

private:
    std::filesystem::path cwd_;
    std::vector<Folder> chain_;
    std::optional<open_entry::Entry> ralo_;
    // Judged when first asked for, once the trust is known.
    mutable std::optional<bool> ralo_usable_;
    open_entry::Opened mcp_json_;
    std::vector<AgentsSkills> agents_skills_;
    checkout::Bounds bounds_;
    planted_files::PlantedRule rule_;
};

}  // namespace ralo_coding::project_look
