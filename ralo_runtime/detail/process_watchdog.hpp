#pragma once

// The watchdog: a process that outlives the engine's process and, once that
// is gone without its exit hook (a signal, `os._exit`), ends what the
// engine's commands left running.
//
// It is a copy of the engine's process made without exec (so it needs no
// program on disk) that runs system calls only. It takes, over a socket
// only the engine holds, a pidfd of each recorded group's leader ("+"), and
// the word that a group has emptied ("-"). At the end of its input, which
// comes when the engine's process is gone, it signals each group through
// its leader's pidfd — which reaches the group that leader made and no
// other, even when the number was given to someone else since — and then
// every process that carries the engine's mark, each through a pidfd opened
// before its environment was read.

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_runtime::detail {

struct Watchdog {
    pid_t pid;
    int pidfd;   // close-on-exec
    int socket;  // the engine's end, close-on-exec
};

// Starts a watchdog that kills what carries `mark_name` at the end, given
// the groups already on record (group id, leader's pidfd). None when it
// cannot be started.
std::optional<Watchdog> start_watchdog(std::string_view mark_name,
                                       const std::vector<std::pair<pid_t, int>>& groups);

// One message to a watchdog's socket: "+" with the leader's pidfd, "-"
// without. Never blocks, never raises SIGPIPE; a system call only, so that
// a child started without its own memory may send its own group. Whether
// the message went out (errno tells why not).
bool tell_watchdog(int socket, char op, pid_t group, int pidfd) noexcept;

}  // namespace ralo_runtime::detail
