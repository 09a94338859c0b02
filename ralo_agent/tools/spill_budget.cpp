#include "ralo_agent/tools/spill_budget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ralo_runtime/exit.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

namespace ralo_agent::tools::spill_budget {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Share share_on(const Shares& shares, dev_t dev) {
    const auto it = shares.find(dev);
    return it == shares.end() ? Share{} : it->second;
}

}  // namespace

SpillBudget& SpillBudget::process() {
    // Never destroyed: spill files may still be written while static
    // objects are torn down at exit.
    static auto* const budget = new SpillBudget;
    return *budget;
}

void SpillBudget::attach_ledger_locked() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // Named for the user: another user's folder of that name is not taken,
    // nor is one of theirs put in its place (the ledger checks it).
    const std::filesystem::path dir = tmp / fmt::format("ralo-spill-ledger-{}", ::geteuid());
    if (ledger_ && ledger_->ours() && ledger_->dir() == dir) return;
    if (ledger_ && !ledger_->ours()) {
        // A forked child: the parent's files and reservation are not its.
        files_.clear();
        devices_.clear();
    }
    ledger_.reset();
    others_seen_.clear();
    ledger_ = Ledger::open(dir);
}

Shares SpillBudget::shares_locked() const {
    Shares mine;
    for (const auto& [dev, d] : devices_) mine[dev] = Share{d.held, d.written};
    return mine;
}

std::optional<Ledger::Step> SpillBudget::step_locked() {
    if (!ledger_ || !ledger_->ours()) return std::nullopt;
    return ledger_->step();
}

Share SpillBudget::others_on_locked(std::optional<Ledger::Step>& step, dev_t dev) {
    if (step) others_seen_ = step->others();
    return share_on(others_seen_, dev);
}

void SpillBudget::drop_locked(std::map<std::uint64_t, File>::iterator file) {
    const auto dev = devices_.find(file->second.dev);
    if (dev != devices_.end()) {
        dev->second.held -= file->second.held;
        dev->second.written -= file->second.written;
        if (--dev->second.files == 0) devices_.erase(dev);
    }
    files_.erase(file);
}

std::uint64_t SpillBudget::held_locked() const {
    std::uint64_t total = 0;
    for (const auto& [dev, d] : devices_) total += d.held;
    return total;
}

std::uint64_t SpillBudget::written() const {
    std::lock_guard lock(mu_);
    std::uint64_t total = 0;
    for (const auto& [dev, d] : devices_) total += d.written;
    return total;
}

bool SpillBudget::unlink_made(const File& file) {
    const std::filesystem::path dir = file.path.parent_path();
    const std::string name = file.path.filename().string();
    if (name.empty()) return false;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return errno == ENOENT;  // the folder is gone, and the file with it
    struct stat folder {};
    bool gone = false;
    if (::fstat(dir_fd, &folder) != 0) {
        gone = false;
    } else if (folder.st_dev != file.dir_dev || folder.st_ino != file.dir_ino) {
        gone = true;  // another folder at that path now: nothing of ours in it
    } else {
        struct stat now {};
        if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            gone = errno == ENOENT;
        } else if (!file.sealed || now.st_dev != file.dev || now.st_ino != file.ino || !S_ISREG(now.st_mode) ||
                   now.st_size != file.size || !same_time(now.st_mtim, file.mtime) ||
                   !same_time(now.st_ctim, file.ctime)) {
            gone = true;  // replaced: what is there now is not ours to remove
        } else {
            gone = ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
        }
    }
    ::close(dir_fd);
    return gone;
}

void SpillBudget::make_room_locked(std::uint64_t need, std::uint64_t bound) {
    std::uint64_t held = held_locked();
    for (auto it = files_.begin(); it != files_.end() && held + need > bound;) {
        const File& file = it->second;
        if (file.open || file.in_use || !unlink_made(file)) {
            ++it;
            continue;
        }
        held -= std::min(held, file.held);
        const auto next = std::next(it);
        drop_locked(it);
        it = next;
    }
}

void SpillBudget::release(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file != files_.end()) file->second.in_use = false;
}

void SpillBudget::remove(std::span<const std::string> paths) {
    // A child forked from the host inherited the parent's list: the files
    // are the parent's, still named by its sessions (and the lock may have
    // been held by one of the parent's threads at the fork).
    if (ralo_runtime::in_forked_child()) return;
    std::lock_guard lock(mu_);
    bool dropped = false;
    for (const auto& path : paths) {
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (it->second.path != path) continue;
            if (!it->second.open && !it->second.in_use && unlink_made(it->second)) {
                drop_locked(it);
                dropped = true;
            }
            break;
        }
    }
    if (dropped) {
        if (auto step = step_locked()) step->publish(shares_locked());
    }
}

std::uint64_t SpillBudget::open(const std::filesystem::path& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    // The folder it is made in, so that only a file in that same folder is
    // ever removed as this one.
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) folder = {};

    // Closed files that are gone from their paths give their share back.
    // They are looked at outside the lock; a file is dropped only if it is
    // still the closed one that was looked at.
    std::vector<std::pair<std::uint64_t, File>> closed;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, file] : files_)
            if (!file.open) closed.emplace_back(id, file);
    }
    std::vector<std::uint64_t> gone;
    for (const auto& [id, file] : closed) {
        struct stat now {};
        if (::lstat(file.path.c_str(), &now) != 0 || now.st_dev != file.dev || now.st_ino != file.ino)
            gone.push_back(id);
    }

    std::lock_guard lock(mu_);
    attach_ledger_locked();
    for (const std::uint64_t id : gone) {
        const auto it = files_.find(id);
        if (it != files_.end() && !it->second.open) drop_locked(it);
    }
    const std::uint64_t id = next_id_++;
    File made{path, st.st_dev, st.st_ino};
    made.dir_dev = folder.st_dev;
    made.dir_ino = folder.st_ino;
    files_.emplace(id, std::move(made));
    Device& dev = devices_[st.st_dev];
    ++dev.files;
    auto step = step_locked();
    const Share others = others_on_locked(step, st.st_dev);
    // Measured under the locks: every settled byte of every process is
    // already out of the free space, and bytes being written count at most
    // once, so the sum never takes the folder for larger than it is.
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0) {
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        dev.limit = (free + dev.written + others.written) / 2;
    } else {
        dev.limit = std::numeric_limits<std::uint64_t>::max();
    }
    if (step) step->publish(shares_locked());
    return id;
}

std::uint64_t SpillBudget::reserve(std::uint64_t id, std::uint64_t want, bool* by_setting) {
    if (by_setting) *by_setting = false;
    if (id == 0) return want;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return 0;
    // Room past the bound of the setting comes from the oldest files first;
    // before the free space is measured, so that what they held counts.
    const std::uint64_t bound = max_bytes();
    const std::size_t files_before = files_.size();
    make_room_locked(want, bound);
    const bool dropped = files_.size() != files_before;
    Device& dev = devices_[file->second.dev];
    auto step = step_locked();
    const Share others_share = others_on_locked(step, file->second.dev);
    // Measured again: other processes may have ended since the file was
    // made, and their files on disk are then ordinary used space.
    struct statvfs fs {};
    if (::statvfs(file->second.path.c_str(), &fs) == 0) {
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        dev.limit = (free + dev.written + others_share.written) / 2;
    }
    const std::uint64_t others = others_share.held;
    const std::uint64_t all = dev.held + others;
    const std::uint64_t room = dev.limit > all ? dev.limit - all : 0;
    const std::uint64_t mine = held_locked();
    const std::uint64_t allowed = bound > mine ? bound - mine : 0;
    const std::uint64_t granted = std::min({want, room, allowed});
    if (by_setting) *by_setting = granted < want && allowed < room;
    file->second.held += granted;
    dev.held += granted;
    if (step && (granted > 0 || dropped)) step->publish(shares_locked());
    return granted;
}

void SpillBudget::settle(std::uint64_t id, std::uint64_t reserved, std::uint64_t written) {
    if (id == 0) return;
    written = std::min(written, reserved);
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return;
    Device& dev = devices_[file->second.dev];
    file->second.held -= reserved - written;
    dev.held -= reserved - written;
    file->second.written += written;
    dev.written += written;
    if (reserved == 0) return;
    if (auto step = step_locked()) step->publish(shares_locked());
}

void SpillBudget::close(std::uint64_t id, int fd) {
    if (id == 0) return;
    struct stat st {};
    const bool sealed = fd >= 0 && ::fstat(fd, &st) == 0;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return;
    file->second.open = false;
    file->second.sealed = sealed;
    file->second.size = st.st_size;
    file->second.mtime = st.st_mtim;
    file->second.ctime = st.st_ctim;
    if (file->second.held != 0) return;
    drop_locked(file);
    if (auto step = step_locked()) step->publish(shares_locked());
}

}  // namespace ralo_agent::tools::spill_budget
