#pragma once

// The exit watchdog: the program ralo-watchdog (ralo_watchdog/main.cpp),
// which outlives the engine's process and, once that has ended without its
// exit hook (a signal, `os._exit`), ends what the engine's commands left
// running.
//
// It is started through exec from the file beside the one that holds the
// engine's code (the Python module, or an executable the engine is linked
// into), opened once and run through that descriptor. It leaves the host's
// children at once (the engine reaps the process it started), holds none
// of the host's memory, and watches the host itself through a pidfd: it
// acts only once the host has ended, whatever becomes of its input.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ralo_runtime/detail/own_fd.hpp"

namespace ralo_runtime::detail {

// Where the watchdog program is looked for: beside the file mapped where
// this engine's code is (found through /proc/self/maps, so neither PATH
// nor the working directory plays a part). None when that file is not
// known.
std::optional<std::string> watchdog_program_path();

// How long a started program is given to report that it runs on its own.
// It does so right after its start; one that has not by then (a stuck
// program, another version's) is ended, and commands go on without it.
inline constexpr int kWatchdogReadyMs = 2000;

// What starting a watchdog came to.
struct WatchdogStart {
    // The engine's end of its socket (close-on-exec), once the watchdog
    // runs on its own; none when it could not be started.
    std::optional<OwnFd> socket;
    // A pidfd of the watchdog that stays, when it sent one.
    OwnFd process;
    // Why not, when there is no socket: the program's path and the cause.
    std::string failure;
    // It was started but did not report in time, and was ended: trying
    // again at once would cost the same wait.
    bool slow = false;
};

// Starts a watchdog that kills what carries `mark_name` once this process
// has ended; the groups on record are the caller's to send. Never waits
// longer than kWatchdogReadyMs and a moment: a program that has not
// reported by then is ended with whatever it started, and one that
// reported but stays the starter's child is ended too.
WatchdogStart start_watchdog(std::string_view mark_name);

// The identity of the program's file now (device, inode, size, change
// time), to tell an upgraded or replaced program; none when it cannot be
// read.
std::optional<std::string> watchdog_program_identity();

// One message to a watchdog's socket: "+" with the leader's pidfd, "-"
// without. Never blocks, never raises SIGPIPE; a system call only, so that
// a child started without its own memory may send its own group. Whether
// the message went out (errno tells why not).
bool tell_watchdog(int socket, char op, pid_t group, int pidfd) noexcept;

}  // namespace ralo_runtime::detail
