#pragma once

// One asynchronous lock per file path, shared by every tool call of the
// process, so that two read-change-write sequences of one file never
// interleave. Paths are compared component by component ("/w/a//b",
// "/w/./a/b/" and "/w/a/b" are one lock) without resolving ".." or links.

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <filesystem>

namespace ralo_agent::tools::mutation_queue {

using PathGuard = ralo_runtime::AsyncMutexGuard;

// Waits (in arrival order) until the caller holds the lock of `path`. The
// guard may be held across suspension points and moved between tasks;
// dropping it lets the next waiter in.
ralo_runtime::Task<PathGuard> lock_path(std::filesystem::path path);

// The number of entries the registry holds now (idle ones included until the
// next lock_path purges them).
std::size_t registry_size();

}  // namespace ralo_agent::tools::mutation_queue
