#pragma once

// One lock per file, so that two read-change-write sequences of one file
// never interleave, whatever path names it: "sub/x", "sub2/../sub/x", a
// symbolic link to it, a linked folder on the way or another hard link all
// reach one lock. Within the process it is an asynchronous lock shared by
// every tool call; between the engine's processes, an advisory lock (flock)
// on a lock file of the engine's own, named by the file's identity, which
// every engine process takes while it holds the first, so that edits from
// several agents at work on one checkout all land. No lock is ever taken on
// the user's file itself: another program's lock on it makes no edit wait.

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace ralo_agent::tools::mutation_queue {

// The lock file an engine process holds for one file; removed by its
// holder as it lets go, so that lock files do not pile up.
class LockFile {
public:
    LockFile() = default;
    LockFile(ralo_runtime::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    LockFile(LockFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
    LockFile& operator=(LockFile&& o) noexcept {
        reset();
        fd_ = std::move(o.fd_);
        path_ = std::exchange(o.path_, {});
        return *this;
    }
    ~LockFile() { reset(); }
    void reset() noexcept;

private:
    ralo_runtime::Fd fd_;
    std::filesystem::path path_;
};

// Holds the lock of one file until destroyed (or reset). Move-only.
class PathGuard {
public:
    PathGuard() = default;
    PathGuard(ralo_runtime::AsyncMutexGuard in_process, LockFile between_processes)
        : in_process_(std::move(in_process)), between_processes_(std::move(between_processes)) {}
    PathGuard(PathGuard&&) noexcept = default;
    PathGuard& operator=(PathGuard&& other) noexcept {
        reset();
        in_process_ = std::move(other.in_process_);
        between_processes_ = std::move(other.between_processes_);
        return *this;
    }
    ~PathGuard() { reset(); }

    // Lets the other processes in, then the next waiter of this one.
    void reset() noexcept {
        between_processes_.reset();
        in_process_.reset();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(in_process_); }

private:
    ralo_runtime::AsyncMutexGuard in_process_;
    LockFile between_processes_;
};

// What a lock is held for: the device and inode of the file `path` reaches
// through its links; for a path that reaches no file yet, the place where a
// write would create it (its existing folders and links resolved, "." and
// ".." taken out). Looks at the file system (a few metadata calls).
std::string file_key(const std::filesystem::path& path);

// Waits (in arrival order) until the caller holds the lock of the file
// `path` names, and returns once that is still the file the path names: when
// the file changed identity meanwhile (made where it was missing, or put in
// place by a rename) the waiter goes on to the new file's lock, as often as
// that happens; it never returns without it. An existing regular file is
// also locked against the other engine processes (through the engine's own
// lock file of it), the wait retried on a timer; a file that does not exist
// yet is locked in the process only (a new file takes its name in one
// step, whole), as is any file where the engine has no folder of its own
// or its file system takes no locks. Cancellable
// through the awaiting coroutine's cancellation slot (e.g. raced against a
// token); a wait that stops holds nothing.
// The guard may be held across suspension points and moved between tasks;
// dropping it lets the next waiter in.
ralo_runtime::Task<PathGuard> lock_path(std::filesystem::path path);

// The number of entries the registry holds now (idle ones included until the
// next lock_path purges them).
std::size_t registry_size();

// How many callers wait now for the lock of the file `path` names.
std::size_t waiting(const std::filesystem::path& path);

namespace testing {

// Called when a waiter first finds another process holding a file's lock.
// Only tests set it; empty by default.
void set_wait_hook(std::function<void()> hook);

}  // namespace testing

}  // namespace ralo_agent::tools::mutation_queue
