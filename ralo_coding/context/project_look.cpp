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

// The working directory and each of its lexical ancestors, the root first.
std::vector<fs::path> lexical_folders(const fs::path& cwd) {
    std::vector<fs::path> dirs;
    for (fs::path d = cwd;;) {
        dirs.push_back(d);
        fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = std::move(parent);
    }
    std::reverse(dirs.begin(), dirs.end());
    return dirs;
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<struct stat> home_folder_stat() {
    const auto home = ralo_runtime::home_dir();
    struct stat st {};
    if (!home || ::stat(home->c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

ProjectLook ProjectLook::take(const fs::path& cwd) {
    ProjectLook look;
    look.cwd_ = cwd;
    // Each folder is walked from the one before, so the way to every one
    // of them (each folder and link passed) is known to the rule.
    for (auto& path : lexical_folders(cwd)) {
        Folder folder;
        if (look.chain_.empty()) {
            folder.dir = open_entry::open_dir(path);
        } else if (const auto& before = look.chain_.back().dir) {
            folder.dir = open_entry::open_dir_in(*before, path.filename().string());
            if (folder.dir) folder.dir->path = path;
        }
        folder.path = std::move(path);
        look.chain_.push_back(std::move(folder));
    }
    // The checkout each folder lies in: the nearest folder at or above it
    // holding ".git"; the working directory stands for its own.
    std::optional<std::size_t> root;
    for (std::size_t i = 0; i < look.chain_.size(); ++i) {
        struct stat git {};
        const auto& dir = look.chain_[i].dir;
        if (dir && ::fstatat(dir->fd.get(), ".git", &git, 0) == 0) root = i;
        look.checkout_.push_back(root);
    }
    if (!look.checkout_.back()) look.checkout_.back() = look.chain_.size() - 1;
    const Folder& here = look.chain_.back();
    if (!here.dir) return look;
    look.ralo_ = open_entry::open_dir_in(*here.dir, ".ralo");
    if (look.ralo_) look.ralo_usable_ = look.rule_.usable(*look.ralo_);
    look.mcp_json_ = open_entry::open_in(*here.dir, ".mcp.json");

    // The skills scan's walk: from the working directory up to the first
    // folder holding ".git" (of any kind, links followed).
    const auto home = home_folder_stat();
    for (std::size_t i = look.chain_.size(); i-- > 0;) {
        const Folder& folder = look.chain_[i];
        if (!folder.dir) break;
        if (!home || !same_folder(folder.dir->st, *home)) {
            if (auto agents = open_entry::open_dir_in(*folder.dir, ".agents")) {
                if (auto skills = open_entry::open_dir_in(*agents, "skills")) {
                    look.agents_skills_.push_back(AgentsSkills{i, std::move(*agents), std::move(*skills)});
                }
            }
        }
        struct stat git {};
        if (::fstatat(folder.dir->fd.get(), ".git", &git, 0) == 0) break;
    }
    return look;
}

bool ProjectLook::stays_in_checkout(const Entry& file, std::size_t folder) const {
    const auto root = folder < checkout_.size() ? checkout_[folder] : std::nullopt;
    if (!root) return true;
    const auto& dir = chain_[*root].dir;
    if (dir && open_entry::lies_within(file, *dir)) return true;
    ralo_ai::warn_skipping(file.path, fmt::format("it links outside the checkout {}, which is not trusted",
                                                  ralo_runtime::path_text(chain_[*root].path)));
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
