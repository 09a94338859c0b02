/*
 * Takes an exclusive flock on a file and returns a FileLock that owns the open descriptor. The
 * lock lasts until unlock(), or until the destructor or a move assignment closes that descriptor.
 * A negative fd_ marks a lock that holds nothing, the state a move or an unlock leaves behind.
 */
#include "ralo_runtime/fs_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_runtime {

namespace stdfs = std::filesystem;

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this check a self-assignment would close its own descriptor and drop the lock.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLock::unlock() {
    if (fd_ < 0) return;
    // fd_ turns -1 before the system call, so if flock throws, neither the destructor nor a second
    // unlock touches the descriptor again.
    fs_detail::Fd fd(std::exchange(fd_, -1));
    while (::flock(fd.get(), LOCK_UN) != 0) {
        if (errno != EINTR) throw os_error(errno, fmt::format("unlock {}", path_.string()));
    }
}

FileLock lock_exclusive_blocking(const stdfs::path& lock_path, mode_t mode) {
    bool created = false;
    fs_detail::Fd fd(
        fs_detail::open_creating_exact(lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode, created));
    if (fd.get() < 0) throw os_error(errno, fmt::format("open lock file {}", lock_path.string()));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw os_error(errno, fmt::format("lock {}", lock_path.string()));
    }
    return FileLock(fd.release(), lock_path);
}

Task<FileLock> lock_exclusive(stdfs::path lock_path, mode_t mode) {
    // flock may wait as long as another holder likes, so the wait runs as a blocking job.
    return spawn_blocking([lock_path = std::move(lock_path), mode] { return lock_exclusive_blocking(lock_path, mode); });
}

}  // namespace ralo_runtime
