#include "ralo_agent/tools/spill_budget.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace ralo_agent::tools::spill_budget {

namespace {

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

std::uint64_t SpillBudget::open(const std::filesystem::path& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;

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
    files_.emplace(id, File{path, st.st_dev, st.st_ino});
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

std::uint64_t SpillBudget::reserve(std::uint64_t id, std::uint64_t want) {
    if (id == 0) return want;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return 0;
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
    const std::uint64_t granted = std::min(want, room);
    file->second.held += granted;
    dev.held += granted;
    if (step && granted > 0) step->publish(shares_locked());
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

void SpillBudget::close(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return;
    file->second.open = false;
    if (file->second.held != 0) return;
    drop_locked(file);
    if (auto step = step_locked()) step->publish(shares_locked());
}

}  // namespace ralo_agent::tools::spill_budget
