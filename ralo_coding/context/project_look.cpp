#include "ralo_coding/context/project_look.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace ralo_coding::project_look {

namespace fs = std::filesystem;
using open_entry::Entry;
using open_entry::Opened;

namespace {

std::optional<struct stat> home_folder_stat() {
    const auto home = ralo_runtime::home_dir();
    struct stat st {};
    if (!home || ::stat(home->c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The folders of the working directory, the root first: those above it as
// the system holds them, the working directory itself with the links its
// name led through on its way.
std::vector<Folder> chain_of(const fs::path& cwd) {
    auto named = open_entry::open_dir(cwd);
    if (!named) return {};
    ralo_runtime::Fd fd(::fcntl(named->fd.get(), F_DUPFD_CLOEXEC, 0));
    auto folders = open_entry::lineage(std::move(fd), cwd.native());
    if (!folders) return {};
    // Whoever owns a link the name passed chose the folder.
    std::vector<open_entry::Step> links;
    for (const auto* n = named->way.last(); n; n = n->before.get()) {
        if (n->step.is_link()) links.push_back(n->step);
    }
    Entry& here = folders->back();
    for (auto it = links.rbegin(); it != links.rend(); ++it) here.way.push(std::move(*it));
    here.own_from = here.way.size();
    std::vector<Folder> chain;
    chain.reserve(folders->size());
    for (auto& e : *folders) {
        std::string path = e.path;
        chain.push_back(Folder{std::move(path), std::move(e)});
    }
    return chain;
}

// A ".git" that marks a checkout: a folder or a gitdir file the user owns.
bool own_git(int folder) {
    struct stat git {};
    return ::fstatat(folder, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISDIR(git.st_mode) || S_ISREG(git.st_mode)) && git.st_uid == ::geteuid();
}

bool holds_git(int folder) {
    struct stat git {};
    return ::fstatat(folder, ".git", &git, 0) == 0;
}

}  // namespace

ProjectLook ProjectLook::take(const fs::path& cwd) {
    ProjectLook look;
    look.cwd_ = cwd;
    look.chain_ = chain_of(cwd);
    if (look.chain_.empty()) {
        look.chain_.push_back(Folder{cwd.native(), std::nullopt});
        return look;
    }
    const std::size_t n = look.chain_.size();
    const auto home = home_folder_stat();
    std::optional<std::size_t> home_at;
    std::vector<bool> git(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& dir = *look.chain_[i].dir;
        look.index_.emplace(std::make_pair(dir.st.st_dev, dir.st.st_ino), i);
        if (home && open_entry::same_file(dir.st, *home)) home_at = i;
        git[i] = holds_git(dir.fd.get());
    }
    // The checkout of each folder: the nearest folder at or above it
    // holding ".git", when that ".git" is the user's own and stands below
    // the home folder. A repository of the home folder itself (dotfiles),
    // above it, or of another user never makes a checkout of what lies
    // below it.
    std::optional<std::size_t> checkout;
    for (std::size_t i = 0; i < n; ++i) {
        if (git[i]) {
            const bool counts = home_at && *home_at < i && own_git(look.chain_[i].dir->fd.get());
            checkout = counts ? std::optional<std::size_t>(i) : std::nullopt;
        }
        look.checkout_.push_back(checkout);
    }
    if (!look.checkout_.back()) look.checkout_.back() = n - 1;
    // Above the checkout, a folder of an owner the user namespace does not
    // map is the system's.
    for (std::size_t i = 0; i < *look.checkout_.back(); ++i) look.rule_.above_checkout(look.chain_[i].dir->st);

    const Entry& here = *look.chain_.back().dir;
    look.ralo_ = open_entry::open_dir_in(here, ".ralo");
    if (look.ralo_) look.ralo_usable_ = look.rule_.usable(*look.ralo_);
    look.mcp_json_ = open_entry::open_in(here, ".mcp.json");

    // The skills scan's walk: from the working directory up to the first
    // folder holding ".git" (of any kind, links followed).
    for (std::size_t i = n; i-- > 0;) {
        const Entry& folder = *look.chain_[i].dir;
        if (!home || !open_entry::same_file(folder.st, *home)) {
            if (auto agents = open_entry::open_dir_in(folder, ".agents")) {
                if (auto skills = open_entry::open_dir_in(*agents, "skills")) {
                    look.agents_skills_.push_back(AgentsSkills{i, std::move(*agents), std::move(*skills)});
                }
            }
        }
        if (git[i]) break;
    }
    return look;
}

namespace {

// Where a file lies among the chain's folders: the nearest of them holding
// it (its index), whether it lies in that folder itself, and whether a
// ".git" folder stands between.
struct Place {
    std::optional<std::size_t> folder;
    bool direct = false;
    bool in_git = false;
};

}  // namespace

bool ProjectLook::stays_in_checkout(const Entry& file, std::size_t folder) const {
    if (folder >= chain_.size() || !file.holder) return false;
    const auto find = [this](const struct stat& st) -> std::optional<std::size_t> {
        const auto it = index_.find({st.st_dev, st.st_ino});
        if (it == index_.end()) return std::nullopt;
        return it->second;
    };
    Place place;
    struct stat below {};
    if (::fstat(file.holder.get(), &below) == 0) {
        place.folder = find(below);
        place.direct = place.folder.has_value();
        if (!place.folder) {
            open_entry::walk_up(file.holder.get(), [&](ralo_runtime::Fd parent, const struct stat& st) {
                struct stat git {};
                if (::fstatat(parent.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && open_entry::same_file(git, below))
                    place.in_git = true;
                below = st;
                place.folder = find(st);
                return !place.folder;
            });
        }
    }
    // A folder named as the system resolves it: the working directory's own
    // name may be "." or a link's.
    const auto named = [this](std::size_t i) {
        const auto resolved = i + 1 == chain_.size() ? open_entry::resolved_path(chain_[i].dir->fd.get()) : std::nullopt;
        return ralo_runtime::path_text(resolved ? *resolved : chain_[i].path);
    };
    const auto root = checkout_[folder];
    std::string why;
    if (root) {
        if (!place.folder || *place.folder < *root) {
            why = fmt::format("it links outside the checkout {}, which is not trusted",
                              named(*root));
        } else if (place.in_git) {
            why = fmt::format("it links into a .git folder of the checkout {}, which is not trusted",
                              named(*root));
        }
    } else if (!place.direct || *place.folder != folder) {
        why = fmt::format("it links out of its folder {}, which lies above the checkout {}, which is not trusted",
                          named(folder), named(checkout()));
    }
    if (why.empty()) return true;
    ralo_ai::warn_skipping(file.path, why);
    return false;
}

bool ProjectLook::has_project_resources() const noexcept {
    return ralo_.has_value() || mcp_json_.present() || !agents_skills_.empty();
}

bool ProjectLook::others_may_write_cwd() const {
    const Folder& here = cwd_folder();
    return here.dir && rule_.others_may_write(*here.dir);
}

Opened ProjectLook::open_in_ralo(std::string_view name) const {
    const Entry* folder = ralo();
    if (!folder) return {};
    Opened opened = open_entry::open_in(*folder, name);
    if (opened.entry && !rule_.usable(*opened.entry)) return {};
    return opened;
}

std::optional<std::string> ProjectLook::ralo_text(std::string_view name, std::uint64_t max_bytes) const {
    const Opened opened = open_in_ralo(name);
    if (!opened.entry) return std::nullopt;
    return open_entry::read_text(*opened.entry, max_bytes);
}

std::optional<ralo_runtime::Fd> ProjectLook::open_mcp_file(const fs::path& relative) const {
    const Opened* opened = &mcp_json_;
    Opened in_ralo;
    if (relative != ".mcp.json") {
        in_ralo = open_in_ralo(relative.filename().string());
        opened = &in_ralo;
    } else if (mcp_json_.entry && !rule_.usable(*mcp_json_.entry)) {
        return std::nullopt;
    }
    if (opened->error) throw *opened->error;
    if (!opened->entry) return std::nullopt;
    ralo_runtime::Fd fd(::fcntl(opened->entry->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw ralo_runtime::os_error(errno);
    if (opened->entry->is_regular() && ::lseek(fd.get(), 0, SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
    return fd;
}

}  // namespace ralo_coding::project_look
