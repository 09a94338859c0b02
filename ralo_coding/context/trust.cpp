#include "ralo_coding/context/trust.hpp"

#include "ralo_coding/settings/settings.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// A folder as the system knows it, whatever it is called.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// The folder open at a descriptor and the folders above it, the folder
// itself first.
struct Lineage {
    // Each folder, reached by ".." from the one below it, so up the folders
    // the system actually holds (a link or a mount above is not undone by
    // spelling); the list stops at the root, or short of it when a ".."
    // cannot be opened.
    std::vector<FolderId> folders;
    bool reached_root = false;
    // The folder's path as the system resolves it and each of its parents,
    // in the same order; empty when the system gives no path (no /proc, a
    // removed folder).
    std::vector<std::string> paths;
};

Lineage lineage_of(int dir) {
    Lineage out;
    const auto here = folder_id(dir);
    if (!here) return out;
    out.folders.push_back(*here);
    ralo_runtime::Fd current;
    // Bounded as the deepest path the system can hold; a walk cut short
    // has not reached the root.
    constexpr int kMaxDepth = 4096;
    for (int at = dir, depth = 0; depth < kMaxDepth; ++depth) {
        ralo_runtime::Fd parent(open_folder(at, ".."));
        const auto id = parent ? folder_id(parent.get()) : std::nullopt;
        if (!id) break;
        if (*id == out.folders.back()) {
            out.reached_root = true;
            break;
        }
        out.folders.push_back(*id);
        current = std::move(parent);
        at = current.get();
    }
    std::error_code ec;
    const fs::path resolved = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (!ec && resolved.is_absolute()) {
        for (fs::path p = resolved;; p = p.parent_path()) {
            out.paths.push_back(p.string());
            if (p == p.root_path()) break;
        }
    }
    return out;
}

// A key as a resolved path would spell it, for matching by text: an
// absolute path without a trailing separator. None for a relative key.
std::optional<std::string> key_text(std::string key) {
    if (key.empty() || key.front() != '/') return std::nullopt;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

std::optional<bool> decision_in(const TrustFile& file, int dir) {
    const Lineage line = lineage_of(dir);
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
        const auto id = named ? folder_id(named.get()) : std::nullopt;
        // A key whose folder exists names that folder, under whatever name
        // it was saved.
        if (id) {
            for (std::size_t i = 0; i < line.folders.size(); ++i) {
                if (line.folders[i] == *id) mark(i, flag);
            }
        }
        // A key that names no folder here (or a level the walk up did not
        // reach) can only match the resolved path, as text.
        if (id && line.reached_root) continue;
        const auto text = key_text(key);
        if (!text) continue;
        for (std::size_t i = id ? line.folders.size() : 0; i < line.paths.size(); ++i) {
            if (line.paths[i] == *text) mark(i, flag);
        }
    }
    for (const auto& flag : saved) {
        if (flag) return flag;
    }
    return std::nullopt;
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

std::optional<bool> saved_decision(const fs::path& dir) {
    const ralo_runtime::Fd fd = open_named_folder(dir.native());
    if (!fd) return std::nullopt;
    return saved_decision(fd.get());
}

std::optional<bool> saved_decision(const project_look::ProjectLook& look) {
    if (const auto& here = look.cwd_folder().dir) return saved_decision(here->fd.get());
    return saved_decision(look.cwd());
}

bool decide(const fs::path& cwd, bool trust_option) {
    return decide(project_look::ProjectLook::take(cwd), trust_option);
}

namespace {

// The default of the global settings file (never the project's).
DefaultTrust global_default(const project_look::ProjectLook& look) {
    using settings::ProjectTrustDefault;
    switch (settings::Settings::load(look.cwd(), false).default_project_trust) {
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

}  // namespace ralo_coding::trust
