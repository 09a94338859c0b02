#include "ralo_agent/tools/spill_budget.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace ralo_agent::tools::spill_budget {

SpillBudget& SpillBudget::process() {
    // Never destroyed: spill files may still be written while static
    // objects are torn down at exit.
    static auto* const budget = new SpillBudget;
    return *budget;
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
    for (const std::uint64_t id : gone) {
        const auto it = files_.find(id);
        if (it != files_.end() && !it->second.open) drop_locked(it);
    }
    const std::uint64_t id = next_id_++;
    files_.emplace(id, File{path, st.st_dev, st.st_ino});
    Device& dev = devices_[st.st_dev];
    ++dev.files;
    // Measured under the lock: every settled byte is already out of the
    // free space, and bytes being written count at most once, so the sum
    // never takes the folder for larger than it is.
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0) {
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        dev.limit = (free + dev.written) / 2;
    } else {
        dev.limit = std::numeric_limits<std::uint64_t>::max();
    }
    return id;
}

std::uint64_t SpillBudget::reserve(std::uint64_t id, std::uint64_t want) {
    if (id == 0) return want;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return 0;
    Device& dev = devices_[file->second.dev];
    const std::uint64_t room = dev.limit > dev.held ? dev.limit - dev.held : 0;
    const std::uint64_t granted = std::min(want, room);
    file->second.held += granted;
    dev.held += granted;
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
}

void SpillBudget::close(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    const auto file = files_.find(id);
    if (file == files_.end()) return;
    file->second.open = false;
    if (file->second.held == 0) drop_locked(file);
}

}  // namespace ralo_agent::tools::spill_budget
