#pragma once

// Whether a working directory's project files (project settings, project
// skills, project MCP servers) may be used by a session. The engine only
// reads the saved decisions; it never writes them.

#include "ralo_coding/context/project_look.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ralo_coding::trust {

// Saved decisions: directory path text to flag (true trusts the directory
// and everything below it). A name given twice: the later member wins.
using TrustFile = std::map<std::string, bool>;

// The decisions of a trust document; none when it is not one JSON object
// whose every value is a boolean.
std::optional<TrustFile> parse_trust_file(std::string_view text);

// True when `dir` holds a directory ".ralo" or ".agents/skills" (symbolic
// links followed), or anything at all named ".mcp.json", or when a folder
// above it that the skills scan visits holds ".agents/skills"
// (ProjectLook::has_project_resources).
bool has_project_resources(const std::filesystem::path& dir);

// The saved decision for the folder open at the descriptor `dir` (any
// descriptor of a directory, O_PATH will do), whatever name `file` saved it
// under. The decision is looked up for the folder itself, never for a
// spelling of a name: each key is opened (links followed, a relative key
// from the process's working directory) and matches the folder and each
// folder above it, reached by ".." from the descriptor, that is the same
// folder (device and inode), so a link, a relative name, "//", "/./", a
// trailing "/" or another mount of the folder (a bind mount, a container's
// view) all name it, and "a/link/../b" is what the system reaches, not
// "a/b". A key saved as a trust is opened the way project files are and
// gives no trust when a user other than the user, root and the folder's
// owner could have chosen what it leads to, or, for another user's folder,
// could have made it at its name (planted_files: PlantedRule::key_reason):
// the folder the name leads to may not be the one the user trusted; a
// warning names why. A distrust holds however its key was reached, and a
// key whose folder cannot be opened distrusts the folder whose resolved
// path (or a parent's) it spells. The nearest folder with a saved decision gives it; at one folder
// a false saved under any name wins over a true; none when no folder on
// the way is named.
std::optional<bool> decision_in(const TrustFile& file, int dir);

// The same for the folder `dir` names (links followed, relative to the
// process's working directory); none when it names no folder that can be
// opened.
std::optional<bool> decision_in(const TrustFile& file, const std::filesystem::path& dir);

// Larger trust files are not read (a warning names them): a real one holds
// a few hundred directories.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 20;

// `decision_in` over "~/.ralo/agent/trust.json"; none when the home
// directory is unknown or the file is missing, unreadable or invalid (one
// that is not a regular file, or larger than kMaxFileBytes, with a warning
// naming it on stderr). Each key is opened once per call.
std::optional<bool> saved_decision(int dir);
std::optional<bool> saved_decision(const std::filesystem::path& dir);

// For the working directory the look opened and the folders above it, as
// the look found them, with the look's rule (or, when it could not open
// the working directory, the folder its name leads to now).
std::optional<bool> decision_in(const TrustFile& file, const project_look::ProjectLook& look);
std::optional<bool> saved_decision(const project_look::ProjectLook& look);

// A saved decision with the chain's folder whose key gave it (an index into
// `look.chain()`; none when no opened folder was named).
struct SavedDecision {
    bool trust = false;
    std::optional<std::size_t> folder;
};
std::optional<SavedDecision> decision_at(const TrustFile& file, const project_look::ProjectLook& look);
std::optional<SavedDecision> saved_decision_at(const project_look::ProjectLook& look);

// The trust decision of a session build, from one look at the working
// directory. `trust_option` is the session option that trusts the project
// outright; `default_trust` reads the global settings' default (only called
// when needed) and is one of "ask", "always", "never". A saved decision
// holds whether or not project resources are seen, so a saved distrust
// never depends on the list above being complete. "always" does not trust
// a working directory that users other than the engine's and root may
// write to: what is there may be theirs.
enum class DefaultTrust { Ask, Always, Never };
// Both answers of one decision: whether the project's files may be used,
// and whether the user trusts the checkout itself (the option, a saved
// trust, or "always"), whether or not it holds project resources: a
// checkout with none is let use them (it has none) but is not trusted by
// that. Files read without trust (instruction and prompt files) follow
// links out of the checkout only when it is trusted.
// The user's explicit trust (the option, or a saved trust naming the
// working directory or a folder above it) also names the folder inside
// which the files of that folder's owner count as the user's: the working
// directory's repository for the option, the folder the saved key names.
struct Decision {
    bool project_files = false;
    bool checkout = false;
    std::optional<std::size_t> owners_from;  // an index into `look.chain()`
    bool by_option = false;  // the option gave it
    // The chain's folder whose saved decision (a trust or a distrust) gave it.
    std::optional<std::size_t> saved_at;
};

template <class DefaultFn>
Decision decision(const project_look::ProjectLook& look, bool trust_option, DefaultFn&& default_trust) {
    if (trust_option) {
        Decision d{true, true, std::nullopt, true, std::nullopt};
        if (look.cwd_folder().dir) d.owners_from = look.repository();
        return d;
    }
    const DefaultTrust fallback = default_trust();
    if (auto saved = saved_decision_at(look)) {
        return {saved->trust, saved->trust, saved->trust ? saved->folder : std::nullopt, false, saved->folder};
    }
    const bool always = fallback == DefaultTrust::Always && !look.others_may_write_cwd();
    return {always || !look.has_project_resources(), always, std::nullopt, false, std::nullopt};
}

template <class DefaultFn>
bool project_files_allowed(const project_look::ProjectLook& look, bool trust_option, DefaultFn&& default_trust) {
    return decision(look, trust_option, std::forward<DefaultFn>(default_trust)).project_files;
}

template <class DefaultFn>
bool checkout_trusted(const project_look::ProjectLook& look, bool trust_option, DefaultFn&& default_trust) {
    return decision(look, trust_option, std::forward<DefaultFn>(default_trust)).checkout;
}

template <class DefaultFn>
bool project_files_allowed(const std::filesystem::path& cwd, bool trust_option, DefaultFn&& default_trust) {
    return project_files_allowed(project_look::ProjectLook::take(cwd), trust_option,
                                 std::forward<DefaultFn>(default_trust));
}

// The trust decision with the default taken from the global settings file
// (never the project's).
bool decide(const project_look::ProjectLook& look, bool trust_option);
bool decide(const std::filesystem::path& cwd, bool trust_option);
bool checkout_trusted(const project_look::ProjectLook& look, bool trust_option);
Decision decision(const project_look::ProjectLook& look, bool trust_option);
// The decision, with the look told whom it admits: the folder the user
// trusted, whose owner's files inside it count as the user's, and for the
// hint of a skip warning the ways to opt in that would change the decision
// (the option's folder, the folders a saved trust nearer than any saved
// decision would trust). What a session build reads by.
Decision settle(project_look::ProjectLook& look, bool trust_option);

}  // namespace ralo_coding::trust
