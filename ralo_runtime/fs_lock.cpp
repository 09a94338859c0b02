/*
 * Takes exclusive `flock` locks, either by parking the thread or by polling from a coroutine, and
 * returns a guard that owns the open descriptor. Both ways open the file through `open_lock_file`
 * and build the guard only after flock has succeeded, so a guard is never made without the lock.
 * Until then a local Fd owns the descriptor and closes it on an error or a cancelled wait.
 */
#include "ralo_runtime/fs_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_runtime {

namespace stdfs = std::filesystem;

// Leaves -1 in the source, so its destructor and `unlock` do nothing and the lock keeps one owner.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far; without the self check this would close the descriptor
        // being kept.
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
    // The guard lets go first, so `held` is false even if the release throws, and a second call
    // returns at once.
    fs_detail::Fd fd(std::exchange(fd_, -1));
    while (::flock(fd.get(), LOCK_UN) != 0) {
        if (errno != EINTR) throw os_error(errno, fmt::format("unlock {}", path_.string()));
    }
}

namespace {

fs_detail::Fd open_lock_file(const stdfs::path& lock_path, mode_t mode) {
    bool created = false;
    fs_detail::Fd fd(
        fs_detail::open_creating_exact(lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode, created));
    if (fd.get() < 0) throw os_error(errno, fmt::format("open lock file {}", lock_path.string()));
    return fd;
}

}  // namespace

FileLock lock_exclusive_blocking(const stdfs::path& lock_path, mode_t mode) {
    fs_detail::Fd fd = open_lock_file(lock_path, mode);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw os_error(errno, fmt::format("lock {}", lock_path.string()));
    }
    return FileLock(fd.release(), lock_path);
}

// A blocking flock cannot be called off: a thread parked in it stays parked
// after its waiter has gone, and takes the lock later for nobody. Trying
// without blocking keeps the whole wait inside this coroutine instead.
Task<FileLock> lock_exclusive(stdfs::path lock_path, mode_t mode) {
    constexpr std::chrono::milliseconds kFirstPause{1};
    constexpr std::chrono::milliseconds kLongestPause{50};
    // Opening can block on the file system, so it runs off the coroutine's thread.
    auto open_file = [lock_path, mode] { return open_lock_file(lock_path, mode); };
    auto opening = spawn_blocking(std::move(open_file));
    fs_detail::Fd fd = co_await std::move(opening);
    for (std::chrono::milliseconds pause = kFirstPause;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) co_return FileLock(fd.release(), std::move(lock_path));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw os_error(errno, fmt::format("lock {}", lock_path.string()));
        co_await sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, since 64 is capped.
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace ralo_runtime
