#include "ralo_coding/context/checkout.hpp"

#include "ralo_coding/context/lineage.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace ralo_coding::checkout {

using open_entry::Entry;

namespace {

using Key = std::pair<dev_t, ino_t>;

Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The home folder and every folder above it: a ".git" there belongs to
// the home folder's own files, never to a checkout below it. The root is
// above every home folder, also when none is known.
std::set<Key> home_and_above(const struct stat& root, std::optional<Key>& home_key) {
    std::set<Key> out{key_of(root)};
    const auto home = ralo_runtime::home_dir();
    if (!home) return out;
    const ralo_runtime::Fd fd = open_entry::open_folder(AT_FDCWD, home->c_str());
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return out;
    out.insert(key_of(st));
    home_key = key_of(st);
    lineage::walk_up(fd.get(), [&out](ralo_runtime::Fd, const struct stat& up) {
        out.insert(key_of(up));
        return true;
    });
    return out;
}

// Whatever stands at ".git" in the open folder (links followed).
bool git_in(int folder) {
    struct stat git {};
    return ::fstatat(folder, ".git", &git, 0) == 0;
}

// A ".git" that marks a checkout: a folder or a gitdir file the user owns.
bool own_git(int folder) {
    struct stat git {};
    return ::fstatat(folder, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISDIR(git.st_mode) || S_ISREG(git.st_mode)) && git.st_uid == ::geteuid();
}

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
        f.home = home_key == key_of(dir.st);
        marks[i] = f.git && !home.contains(key_of(dir.st)) && own_git(dir.fd.get());
        b.index_.emplace(key_of(dir.st), i);
        b.folders_.push_back(std::move(f));
    }
    std::optional<std::size_t> checkout;
    for (std::size_t i = 0; i < n; ++i) {
        if (b.folders_[i].git) checkout = marks[i] ? std::optional<std::size_t>(i) : std::nullopt;
        b.checkout_.push_back(checkout);
    }
    if (!b.checkout_.back()) b.checkout_.back() = n - 1;
    b.repository_ = n - 1;
    for (std::size_t i = n; i-- > 0;) {
        if (home.contains(key_of(b.folders_[i].st))) break;
        if (b.folders_[i].git) {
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
        if (!place.repository && git_in(at.get())) {
            const auto named = lineage::resolved_path(at.get());
            place.repository = named ? *named : file.path;
        }
        struct stat git {};
        if (::fstatat(parent.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && lineage::same_file(git, below))
            place.in_git = true;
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
    if (place.in_git)
        return fmt::format("it links into a .git folder of the checkout {}, which is not trusted", named(*root));
    // Another repository: a folder below the checkout's root holding its
    // own ".git", among the chain's folders or those passed.
    std::optional<std::string> repository = place.repository;
    for (std::size_t i = *place.folder; !repository && i > *root; --i) {
        if (folders_[i].git) repository = folders_[i].name;
    }
    if (repository)
        return fmt::format("it links into another repository {} inside the checkout {}, which is not trusted",
                           ralo_runtime::path_text(*repository), named(*root));
    return std::nullopt;
}

bool Bounds::admits(const Entry& file, std::size_t folder, std::span<const std::string_view> names) const {
    if (folder >= folders_.size()) return false;
    std::optional<std::string> why;
    if (file.is_regular() && file.st.st_nlink > 1) {
        why = fmt::format("it has {} hard links, and its other names may lie anywhere: the checkout {} is not trusted",
                          file.st.st_nlink, ralo_runtime::path_text(folders_[checkout()].name));
    } else if (auto out = leaves(place_of(file), folder)) {
        // A link the user made to a file of the same kind: their own
        // instruction or prompt file kept elsewhere.
        const bool same_kind = std::find(names.begin(), names.end(), file.name) != names.end();
        if (!(same_kind && file.through_link() && file.st.st_uid == ::geteuid())) why = std::move(out);
    }
    if (!why) return true;
    ralo_ai::warn_skipping(file.path, *why);
    return false;
}

}  // namespace ralo_coding::checkout
