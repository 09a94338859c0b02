#pragma once

// The process groups of the commands started with kill-at-exit, on record
// with a pidfd of their leader until nothing is left in them but zombies
// (which a host that inherits orphans may never reap): the exit hook
// kills them all, also those whose command has ended but left jobs in the
// background, a tree's end kills those of the tree, and a watchdog process
// (process_watchdog.hpp) kills them when the engine's process ends without
// its exit hook (a signal, `os._exit`).
//
// A group is signalled only through its leader's pidfd, held since the
// start: the kernel then reaches the group that leader made, whatever its
// number has become since — once that group has emptied and the number was
// given to someone else's program, nothing is reached. A group is
// forgotten as soon as a signal finds it empty.
//
// The watchdog's socket and the leaders' pidfds are checked to be still
// the engine's before each use: a host may close descriptors it did not
// open and reuse their numbers. One that is not is left alone (not
// written to, signalled through or closed); the watchdog is started afresh
// with the record, and a group whose pidfd was lost leaves the record (the
// mark still finds its processes).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ralo_runtime/detail/process_start.hpp"

namespace ralo_runtime::detail {

// Starts `plan` as the leader of a group of its own and puts the group on
// record, as part of `trees`. The watchdog is in place before the child
// starts, and the child puts its group on the watchdog's list itself before
// the program runs, so that nothing the program starts outlives a host
// killed at any moment.
Started start_recorded_group(StartPlan plan, std::vector<std::uint64_t> trees);
// Its leader has been reaped: the group leaves the record once it is empty.
void group_leader_reaped(pid_t group);
// The exit hook: SIGKILL to every group on record.
void kill_recorded_groups() noexcept;
// SIGKILL to the groups on record made by commands of `tree`.
void kill_recorded_groups_in(std::uint64_t tree) noexcept;

// Once the tree was killed: its groups leave the record as they empty
// (zombies aside), looked at for a moment at most. A blocking call.
void forget_ended_groups_in(std::uint64_t tree) noexcept;

// A user of the commands (a session) comes and goes. A watchdog that is
// this process's own child (a host that is PID 1 of its namespace, or a
// child subreaper) leaves once no user is left and every group on record
// was killed, so that a host waiting for all its children is not held up;
// the next command starts a fresh one.
void hold_watchdog() noexcept;
void release_watchdog() noexcept;

// The first time a command started without a watchdog: what that loses
// and why, once per process; none otherwise.
std::optional<std::string> take_unwatched_notice();

// `sig` to the process group made by the process `pidfd` refers to (its
// leader), even after that leader was reaped: 0 when some member was
// reached, else the error (ESRCH: the group is empty; EINVAL: a kernel
// before 6.9, which cannot signal a group this way).
int signal_group(int pidfd, int sig) noexcept;

}  // namespace ralo_runtime::detail
