#pragma once

// The process groups of the commands started with kill-at-exit, on record
// until nothing is left in them: the exit hook kills them all, also those
// whose command has ended but left jobs in the background, and a watchdog
// process kills them when the engine's process ends without its exit hook
// (a signal, `os._exit`).
//
// The watchdog is a small shell in a process group of its own, started
// before the first such command, that reads "+{group}" and "-{group}" lines
// from a pipe only the engine holds (closed on exec, and in a child forked
// without exec at the fork; a command writes the line of its own group
// there between its start and its exec); at the
// end of its input, which comes when the engine's process is gone, it sends
// SIGKILL to every group still on its list, then to every process that
// carries the mark of the engine's commands (see process_mark.hpp).

#include <sys/types.h>

#include "ralo_runtime/detail/process_start.hpp"

namespace ralo_runtime::detail {

// Starts `plan` as the leader of a group of its own and puts the group on
// record. The watchdog is in place before the child starts, and the child
// puts its group on the watchdog's list itself before the program runs, so
// that nothing the program starts outlives a host killed at any moment.
Started start_recorded_group(StartPlan plan);
// Its leader has been reaped: the group leaves the record once it is empty
// (checked now, and again whenever another group starts).
void group_leader_reaped(pid_t group);
// The exit hook: SIGKILL to every group on record.
void kill_recorded_groups() noexcept;

}  // namespace ralo_runtime::detail
