#pragma once

// One asynchronous lock per file, shared by every tool call of the process,
// so that two read-change-write sequences of one file never interleave,
// whatever path names it: "sub/x", "sub2/../sub/x", a symbolic link to it, a
// linked folder on the way or another hard link all reach one lock.

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace ralo_agent::tools::mutation_queue {

using PathGuard = ralo_runtime::AsyncMutexGuard;

// What a lock is held for: the device and inode of the file `path` reaches
// through its links; for a path that reaches no file yet, the place where a
// write would create it (its existing folders and links resolved, "." and
// ".." taken out). Looks at the file system (a few metadata calls).
std::string file_key(const std::filesystem::path& path);

// Waits (in arrival order) until the caller holds the lock of the file
// `path` names, and returns once that is still the file the path names: when
// the file changed identity meanwhile (made where it was missing, or put in
// place by a rename) the waiter goes on to the new file's lock, as often as
// that happens; it never returns without it.
// The guard may be held across suspension points and moved between tasks;
// dropping it lets the next waiter in.
ralo_runtime::Task<PathGuard> lock_path(std::filesystem::path path);

// The number of entries the registry holds now (idle ones included until the
// next lock_path purges them).
std::size_t registry_size();

// How many callers wait now for the lock of the file `path` names.
std::size_t waiting(const std::filesystem::path& path);

}  // namespace ralo_agent::tools::mutation_queue
