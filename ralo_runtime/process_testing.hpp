#pragma once

// Test-only seam of `Command::spawn`. Production code never sets a hook; it
// lets a test act at the moment a command has started, before anything
// else happens in the process that started it (a host killed right then),
// which nothing the test can see from outside marks.

#include <sys/types.h>

namespace ralo_runtime::testing {

// `hook` runs in the starting thread right after each command has started,
// with the command's pid, before the engine has done anything more with it;
// none when null.
void on_command_started(void (*hook)(pid_t));
// `hook` runs in the thread that looks for marked processes, in each pass
// right after the list of processes was read and before any of them is
// looked at; none when null.
void on_processes_listed(void (*hook)());

}  // namespace ralo_runtime::testing

namespace ralo_runtime::detail {

// Where a start reports to the seam.
void command_started(pid_t pid);
void processes_listed();

}  // namespace ralo_runtime::detail
