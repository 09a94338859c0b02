#include "ralo_coding/context/trust.hpp"

#include "ralo_coding/context/lineage.hpp"
#include "ralo_coding/settings/settings.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace ralo_coding::trust {

namespace fs = std::filesystem;

std::optional<TrustFile> parse_trust_file(std::string_view text) {
    try {
        ralo_runtime::json::ParseOptions options;
        options.positions = false;
        const auto doc = ralo_runtime::json::parse_document(text, options);
        const auto& root = doc.raw();
        if (!root.is_object()) return std::nullopt;
        TrustFile out;
        for (const auto& [key, value] : root.items()) {
            if (!value.is_boolean()) return std::nullopt;
            out[key] = value.get<bool>();
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_project_resources(const fs::path& dir) {
    return project_look::ProjectLook::take(dir).has_project_resources();
}

namespace {

int open_folder(int at, const char* name) {
    int fd;
    do {
        fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder a name leads to (links followed, a relative name from the
// process's working directory); none for a name holding a NUL, which the
// system would cut short and so open another folder.
ralo_runtime::Fd open_named_folder(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return ralo_runtime::Fd();
    return ralo_runtime::Fd(open_folder(AT_FDCWD, name.c_str()));
}

// The folder open at a descriptor and the folders above it, the folder
// itself first.
struct Lineage {
    // Each folder, reached by ".." from the one below it, so up the folders
    // the system actually holds (a link or a mount above is not undone by
    // spelling); the list stops at the root, or short of it when a ".."
    // cannot be opened.
    std::vector<struct stat> folders;
    bool reached_root = false;
    // The folder's path as the system resolves it and each of its parents,
    // in the same order; empty when the system gives no path (no /proc, a
    // removed folder).
    std::vector<std::string> paths;
};

std::optional<struct stat> folder_stat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st;
}

void add_paths(Lineage& out, int dir) {
    if (const auto resolved = lineage::resolved_path(dir)) {
        for (fs::path p = *resolved;; p = p.parent_path()) {
            out.paths.push_back(p.string());
            if (p == p.root_path()) break;
        }
    }
}

Lineage lineage_of(int dir) {
    Lineage out;
    const auto here = folder_stat(dir);
    if (!here) return out;
    out.folders.push_back(*here);
    out.reached_root = lineage::walk_up(dir, [&out](ralo_runtime::Fd, const struct stat& st) {
        out.folders.push_back(st);
        return true;
    });
    add_paths(out, dir);
    return out;
}

Lineage lineage_of(const project_look::ProjectLook& look) {
    Lineage out;
    for (auto it = look.chain().rbegin(); it != look.chain().rend(); ++it) out.folders.push_back(it->dir->st);
    out.reached_root = true;
    add_paths(out, look.cwd_folder().dir->fd.get());
    return out;
}

// A key as a resolved path would spell it, for matching by text: an
// absolute path without a trailing separator. None for a relative key.
std::optional<std::string> key_text(std::string key) {
    if (key.empty() || key.front() != '/') return std::nullopt;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Why a key saved as a trust may not give it to `folder`, or none: opened
// the way project files are (each link and folder on the way recorded), it
// must lead to that folder, and no user but the user, root and the
// folder's owner could have chosen what it leads to or made the folder at
// its name (PlantedRule::key_reason). A name another user can re-point (a
// link of theirs, a name in a folder they may write) could otherwise hand
// the trust to any folder, and another user's folder at the name of a
// removed scratch folder its owner's files.
std::optional<std::string> key_refusal(const std::string& key, const struct stat& folder,
                                       const planted_files::PlantedRule& rule) {
    const auto judged = open_entry::open_dir(key);
    if (!judged || !lineage::same_file(judged->st, folder)) return std::string("what it names changed while it was read");
    return rule.key_reason(*judged);
}

void warn_refused(const std::string& key, const std::string& why) {
    const std::string line =
        fmt::format("warning: not using the saved trust for {}: {}\n", ralo_runtime::path_text(key), why);
    std::fputs(line.c_str(), stderr);
}

// The saved decision and the level it was saved at (0: the folder itself).
struct Saved {
    bool flag = false;
    std::size_t level = 0;
};

std::optional<Saved> decision_for(const TrustFile& file, const Lineage& line, const planted_files::PlantedRule& rule) {
    const std::size_t levels = std::max(line.folders.size(), line.paths.size());
    // The flags saved for each level, the folder itself first; at one level
    // a false wins over a true.
    std::vector<std::optional<bool>> saved(levels);
    const auto mark = [&saved](std::size_t level, bool flag) {
        saved[level] = saved[level].value_or(true) && flag;
    };
    for (const auto& [key, flag] : file) {
        if (key.empty()) continue;
        const ralo_runtime::Fd named = open_named_folder(key);
        const auto st = named ? folder_stat(named.get()) : std::nullopt;
        // A key whose folder exists names that folder, under whatever name
        // it was saved; a trust only when its way could not be changed.
        if (st) {
            bool judged = false, may_trust = false;
            for (std::size_t i = 0; i < line.folders.size(); ++i) {
                if (!lineage::same_file(line.folders[i], *st)) continue;
                if (flag && !judged) {
                    judged = true;
                    const auto refused = key_refusal(key, *st, rule);
                    if (refused) warn_refused(key, *refused);
                    may_trust = !refused;
                }
                if (!flag || may_trust) mark(i, flag);
            }
        }
        // A key that names no folder here (or a level the walk up did not
        // reach) can only match the resolved path, as text; such a key can
        // distrust, never trust.
        if (flag || (st && line.reached_root)) continue;
        const auto text = key_text(key);
        if (!text) continue;
        for (std::size_t i = st ? line.folders.size() : 0; i < line.paths.size(); ++i) {
            if (line.paths[i] == *text) mark(i, flag);
        }
    }
    for (std::size_t level = 0; level < saved.size(); ++level) {
        if (saved[level]) return Saved{*saved[level], level};
    }
    return std::nullopt;
}

std::optional<bool> flag_of(const std::optional<Saved>& saved) {
    if (!saved) return std::nullopt;
    return saved->flag;
}

}  // namespace

std::optional<bool> decision_in(const TrustFile& file, int dir) {
    return flag_of(decision_for(file, lineage_of(dir), planted_files::PlantedRule()));
}

std::optional<bool> decision_in(const TrustFile& file, const fs::path& dir) {
    const ralo_runtime::Fd fd = open_named_folder(dir.native());
    if (!fd) return std::nullopt;
    return decision_in(file, fd.get());
}

namespace {

std::optional<TrustFile> saved_trust_file() {
    const auto home = ralo_runtime::home_dir();
    if (!home) return std::nullopt;
    const auto text = ralo_ai::read_file_text(*home / ".ralo" / "agent" / "trust.json", kMaxFileBytes);
    if (!text) return std::nullopt;
    return parse_trust_file(*text);
}

}  // namespace

std::optional<bool> saved_decision(int dir) {
    const auto file = saved_trust_file();
    if (!file) return std::nullopt;
    return decision_in(*file, dir);
}

std::optional<SavedDecision> decision_at(const TrustFile& file, const project_look::ProjectLook& look) {
    if (!look.cwd_folder().dir) {
        const auto flag = decision_in(file, look.cwd());
        if (!flag) return std::nullopt;
        return SavedDecision{*flag, std::nullopt};
    }
    const auto saved = decision_for(file, lineage_of(look), look.rule());
    if (!saved) return std::nullopt;
    const std::size_t n = look.chain().size();
    return SavedDecision{saved->flag, saved->level < n ? std::optional<std::size_t>(n - 1 - saved->level) : std::nullopt};
}

std::optional<bool> decision_in(const TrustFile& file, const project_look::ProjectLook& look) {
    const auto saved = decision_at(file, look);
    if (!saved) return std::nullopt;
    return saved->trust;
}

std::optional<bool> saved_decision(const fs::path& dir) {
    const ralo_runtime::Fd fd = open_named_folder(dir.native());
    if (!fd) return std::nullopt;
    return saved_decision(fd.get());
}

std::optional<SavedDecision> saved_decision_at(const project_look::ProjectLook& look) {
    const auto file = saved_trust_file();
    if (!file) return std::nullopt;
    return decision_at(*file, look);
}

std::optional<bool> saved_decision(const project_look::ProjectLook& look) {
    const auto saved = saved_decision_at(look);
    if (!saved) return std::nullopt;
    return saved->trust;
}

bool decide(const fs::path& cwd, bool trust_option) {
    return decide(project_look::ProjectLook::take(cwd), trust_option);
}

namespace {

// The default of the global settings file (never the project's). Quiet: the
// session build reads the file again and names it there when it is broken.
DefaultTrust global_default(const project_look::ProjectLook& look) {
    using settings::ProjectTrustDefault;
    switch (settings::Settings::load(look.cwd(), false, settings::Unusable::quiet).default_project_trust) {
        case ProjectTrustDefault::Always: return DefaultTrust::Always;
        case ProjectTrustDefault::Never: return DefaultTrust::Never;
        case ProjectTrustDefault::Ask: break;
    }
    return DefaultTrust::Ask;
}

}  // namespace

bool decide(const project_look::ProjectLook& look, bool trust_option) {
    return project_files_allowed(look, trust_option, [&look] { return global_default(look); });
}

bool checkout_trusted(const project_look::ProjectLook& look, bool trust_option) {
    return checkout_trusted(look, trust_option, [&look] { return global_default(look); });
}

Decision decision(const project_look::ProjectLook& look, bool trust_option) {
    return decision(look, trust_option, [&look] { return global_default(look); });
}

namespace {

// The ways to opt in that would change the decision: none under the option,
// which wins over every saved decision; else the option's folder, and each
// folder a saved trust would trust that lies nearer than the folder of a
// saved decision (the nearest decides, and at one folder a distrust wins).
planted_files::PlantedRule::OptIns opt_ins_of(const project_look::ProjectLook& look, const Decision& d) {
    planted_files::PlantedRule::OptIns out;
    if (d.by_option || !look.cwd_folder().dir) return out;
    const auto& chain = look.chain();
    out.option = chain[look.repository()].dir->st;
    for (std::size_t i = d.saved_at ? *d.saved_at + 1 : 0; i < chain.size(); ++i) {
        if (!look.rule().key_reason(*chain[i].dir)) out.saved.push_back(chain[i].dir->st);
    }
    return out;
}

}  // namespace

Decision settle(project_look::ProjectLook& look, bool trust_option) {
    const Decision d = decision(look, trust_option);
    look.admit(d.owners_from, opt_ins_of(look, d));
    return d;
}

}  // namespace ralo_coding::trust
