#pragma once

// The mark of the commands started with kill-at-exit: one entry of their
// environment whose name holds a random token of the engine's process, and
// whose value names the process trees (ProcessTree) the command belongs
// to. Children inherit it, so it stays on what leaves a command's process
// group and its parentage (`setsid`, job control, a daemon's double fork),
// and those are found by it: all of them at the end, those of one tree when
// the tree is ended. What clears its environment, writes over the kernel's
// copy of it, or cannot be inspected by the engine's user (a set-user-ID
// program, one that made itself undumpable) is not found this way.

#include <cstdint>
#include <string>
#include <vector>

namespace ralo_runtime::detail {

// "RALO_PROCESS_TREE_{32 hex digits}=1", the same for the whole process: the
// entry of a command in no tree.
const std::string& process_mark();
// Its name alone, "RALO_PROCESS_TREE_{32 hex digits}".
std::string process_mark_name();
// The entry of a command in `trees`: "{name}=1:{id}:{id}…".
std::string process_mark_in(const std::vector<std::uint64_t>& trees);
// A tree id never handed out before in this process.
std::uint64_t new_tree_id() noexcept;

// SIGKILL to every process that carries the mark, in passes until two in a
// row find none, so that what a process forked meanwhile goes too (at most
// a few passes: a process the kernel cannot end at once is not waited
// for).
void kill_marked_processes() noexcept;
// The same for the processes whose mark names `tree`.
void kill_tree(std::uint64_t tree) noexcept;

}  // namespace ralo_runtime::detail
