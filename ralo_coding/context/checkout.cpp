#include "ralo_coding/context/checkout.hpp"

#include "ralo_coding/context/lineage.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

namespace ralo_coding::checkout {

using open_entry::Entry;

namespace {

using Key = std::pair<dev_t, ino_t>;

Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The home folders and every folder above them: a repository there holds
// the home folder's own files, never a checkout below it. The home folder
// is HOME's, and the password database's for the user too (HOME may be "/"
// or point elsewhere while the account's home holds a dotfiles
// repository). The root is above every home folder, also when none is
// known. `home_key` is HOME's folder.
std::set<Key> home_and_above(const struct stat& root, std::optional<Key>& home_key) {
    std::set<Key> out{key_of(root)};
    const auto add = [&out](const std::optional<std::filesystem::path>& home) -> std::optional<Key> {
        if (!home) return std::nullopt;
        const ralo_runtime::Fd fd = open_entry::open_folder(AT_FDCWD, home->c_str());
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
        out.insert(key_of(st));
        lineage::walk_up(fd.get(), [&out](ralo_runtime::Fd, const struct stat& up) {
            out.insert(key_of(up));
            return true;
        });
        return key_of(st);
    };
    home_key = add(ralo_runtime::home_dir());
    add(ralo_runtime::account_home());
    return out;
}

// The folders in which a version control keeps a repository's own files:
// each marks the folder holding it as a repository's root.
constexpr const char* kMarks[] = {".git", ".hg", ".jj"};

// Whatever stands at ".git" in the open folder (links followed).
bool git_in(int folder) {
    struct stat git {};
    return ::fstatat(folder, ".git", &git, 0) == 0;
}

// Whatever stands at any mark in the open folder (links followed).
bool mark_in(int folder) {
    struct stat mark {};
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](const char* name) { return ::fstatat(folder, name, &mark, 0) == 0; });
}

// A mark that makes a checkout: a folder, or a file (a worktree's gitdir
// file), that the user owns.
bool own_mark(int folder) {
    struct stat mark {};
    return std::any_of(std::begin(kMarks), std::end(kMarks), [&](const char* name) {
        return ::fstatat(folder, name, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
               (S_ISDIR(mark.st_mode) || S_ISREG(mark.st_mode)) && mark.st_uid == ::geteuid();
    });
}

// The mark in the open folder `parent` that is the folder `st`, if any.
std::optional<std::string> mark_at(int parent, const struct stat& st) {
    struct stat mark {};
    for (const char* name : kMarks) {
        if (::fstatat(parent, name, &mark, AT_SYMLINK_NOFOLLOW) == 0 && lineage::same_file(mark, st)) return name;
    }
    return std::nullopt;
}

// A file the user cannot have written: root's, when the user is not root.
// It is the system's, none of the user's secrets a link or another name of
// it could be an archive's way to.
bool systems(const struct stat& st) { return st.st_uid == 0 && ::geteuid() != 0; }

}  // namespace

Bounds Bounds::of(const std::vector<const Entry*>& chain) {
    Bounds b;
    const std::size_t n = chain.size();
    if (n == 0) return b;
    std::optional<Key> home_key;
    const std::set<Key> home = home_and_above(chain.front()->st, home_key);
    std::vector<bool> marks(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& dir = *chain[i];
        Folder f;
        f.st = dir.st;
        // The working directory's own name may be "." or a link's.
        const auto resolved = i + 1 == n ? lineage::resolved_path(dir.fd.get()) : std::nullopt;
        f.name = resolved ? *resolved : dir.path;
        f.git = git_in(dir.fd.get());
        f.marked = mark_in(dir.fd.get());
        f.home = home_key == key_of(dir.st);
        marks[i] = f.marked && !home.contains(key_of(dir.st)) && own_mark(dir.fd.get());
        b.index_.emplace(key_of(dir.st), i);
        b.folders_.push_back(std::move(f));
    }
    std::optional<std::size_t> checkout;
    for (std::size_t i = 0; i < n; ++i) {
        if (b.folders_[i].marked) checkout = marks[i] ? std::optional<std::size_t>(i) : std::nullopt;
        b.checkout_.push_back(checkout);
    }
    if (!b.checkout_.back()) b.checkout_.back() = n - 1;
    b.repository_ = n - 1;
    for (std::size_t i = n; i-- > 0;) {
        if (home.contains(key_of(b.folders_[i].st))) break;
        if (b.folders_[i].marked) {
            b.repository_ = i;
            break;
        }
    }
    return b;
}

Bounds::Place Bounds::place_of(const Entry& file) const {
    Place place;
    struct stat below {};
    if (!file.holder || ::fstat(file.holder.get(), &below) != 0) return place;
    const auto find = [this](const struct stat& st) -> std::optional<std::size_t> {
        const auto it = index_.find(key_of(st));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    };
    place.folder = find(below);
    place.direct = place.folder.has_value();
    if (place.folder) return place;
    // Up from the folder holding the file to the first chain folder, each
    // folder passed judged on the descriptor opened for it.
    ralo_runtime::Fd at(::fcntl(file.holder.get(), F_DUPFD_CLOEXEC, 0));
    if (!at) return place;
    lineage::walk_up(file.holder.get(), [&](ralo_runtime::Fd parent, const struct stat& st) {
        if (!place.repository && mark_in(at.get())) {
            const auto named = lineage::resolved_path(at.get());
            place.repository = named ? *named : file.path;
        }
        if (!place.in_mark) place.in_mark = mark_at(parent.get(), below);
        below = st;
        place.folder = find(st);
        at = std::move(parent);
        return !place.folder;
    });
    return place;
}

std::optional<std::string> Bounds::leaves(const Place& place, std::size_t folder) const {
    const auto named = [this](std::size_t i) { return ralo_runtime::path_text(folders_[i].name); };
    const auto root = checkout_[folder];
    if (!root) {
        if (place.direct && *place.folder == folder) return std::nullopt;
        return fmt::format("it links out of its folder {}, which lies above the checkout {}, which is not trusted",
                           named(folder), named(checkout()));
    }
    if (!place.folder || *place.folder < *root)
        return fmt::format("it links outside the checkout {}, which is not trusted", named(*root));
    if (place.in_mark)
        return fmt::format("it links into a {} folder of the checkout {}, which is not trusted", *place.in_mark,
                           named(*root));
    // Another repository: a folder below the checkout's root holding its
    // own mark, among the chain's folders or those passed.
    std::optional<std::string> repository = place.repository;
    for (std::size_t i = *place.folder; !repository && i > *root; --i) {
        if (folders_[i].marked) repository = folders_[i].name;
    }
    if (repository)
        return fmt::format("it links into another repository {} inside the checkout {}, which is not trusted",
                           ralo_runtime::path_text(*repository), named(*root));
    return std::nullopt;
}

bool Bounds::admits(const Entry& file, std::size_t folder, std::span<const std::string_view> names) const {
    if (folder >= folders_.size()) return false;
    std::optional<std::string> why;
    if (file.is_regular() && file.st.st_nlink > 1 && !systems(file.st)) {
        why = fmt::format("it has {} hard links, and its other names may lie anywhere: the checkout {} is not trusted",
                          file.st.st_nlink, ralo_runtime::path_text(folders_[checkout()].name));
    } else if (auto out = leaves(place_of(file), folder)) {
        // A link the user made to a file of the same kind: their own
        // instruction or prompt file kept elsewhere, or one the system keeps
        // for them (a read-only store of managed dotfiles).
        const bool same_kind = std::find(names.begin(), names.end(), file.name) != names.end();
        const bool owner_ok = file.st.st_uid == ::geteuid() || systems(file.st);
        if (!(same_kind && file.through_link() && owner_ok)) why = std::move(out);
    }
    if (!why) return true;
    ralo_ai::warn_skipping(file.path, *why);
    return false;
}

}  // namespace ralo_coding::checkout
