#pragma once

// Exclusive advisory locks between processes: `flock` on a lock file that
// lies beside the file it guards (the caller names it, e.g. ".auth.json.lock").
// The lock is held by an open descriptor, so it ends at the latest when the
// guard goes away or the process dies.

#include <sys/types.h>

#include <filesystem>

#include "ralo_runtime/task.hpp"

namespace ralo_runtime {

class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Closing the lock file releases the lock.
    ~FileLock();

    const std::filesystem::path& path() const noexcept { return path_; }
    bool held() const noexcept { return fd_ >= 0; }

    // Releases the lock explicitly and closes the lock file; the file is
    // closed even when the release fails. Error: "unlock {path}" over the OS
    // error.
    void unlock();

private:
    friend FileLock lock_exclusive_blocking(const std::filesystem::path& lock_path, mode_t mode);
    friend Task<FileLock> lock_exclusive(std::filesystem::path lock_path, mode_t mode);
    FileLock(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Opens (creating with exactly `mode` when missing, never truncating) the
// lock file `lock_path` and waits, blocking the thread, until this process
// holds an exclusive lock on it. The lock file is never removed. Errors:
// "open lock file {path}", "lock {path}" over the OS error.
FileLock lock_exclusive_blocking(const std::filesystem::path& lock_path, mode_t mode = 0600);

// The same without holding a thread while waiting: the lock is tried
// without blocking, and retried on a timer with pauses growing from 1 ms to
// 50 ms. Cancellable through the awaiting coroutine's cancellation slot (e.g.
// raced against a token or a deadline): a wait that stops leaves nothing
// behind and never takes the lock afterwards.
Task<FileLock> lock_exclusive(std::filesystem::path lock_path, mode_t mode = 0600);

}  // namespace ralo_runtime
