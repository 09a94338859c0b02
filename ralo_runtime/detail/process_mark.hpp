#pragma once

// The mark of the commands started with kill-at-exit: one entry of their
// environment whose name holds a random token of the engine's process.
// Children inherit it, so it stays on what leaves a command's process
// group and its parentage (`setsid`, a daemon's double fork), and those are
// found by it at the end. What clears its environment, or writes over the
// kernel's copy of it, is not found this way.

#include <string>

namespace ralo_runtime::detail {

// "RALO_PROCESS_TREE_{32 hex digits}=1", the same for the whole process.
const std::string& process_mark();

// SIGKILL to every process that carries the mark, in rounds until one finds
// none, so that what a killed process forked meanwhile goes too (at most a
// few rounds: a process the kernel cannot end at once is not waited for).
void kill_marked_processes() noexcept;

// The shell commands that do the same, for a shell that has the mark in
// "$1" (the watchdog, which outlives the engine's process).
extern const char* const kKillMarkedScript;

}  // namespace ralo_runtime::detail
