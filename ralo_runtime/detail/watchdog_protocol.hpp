#pragma once

// What the engine and its exit watchdog (the program ralo-watchdog) say to
// each other over their socket (a SOCK_SEQPACKET pair), one message per
// packet. Shared by both sides; system headers only, so that the watchdog
// program stays a few pages of plain code.

#include <sys/types.h>

namespace ralo_runtime::detail::watchdog_protocol {

struct Message {
    char op;
    pid_t group;
};

// From the engine: a group on record, with its leader's pidfd attached.
inline constexpr char kGroup = '+';
// From the engine: a group that has emptied (no descriptor).
inline constexpr char kGone = '-';
// From the engine: nothing is left for the watchdog to end (no session,
// every command ended): it leaves at once, ending nothing. Sent only to a
// watchdog that is the host's own child (a host that is PID 1 or a child
// subreaper inherits it), whose life would otherwise hold up a host that
// waits for all its children.
inline constexpr char kLeave = '.';
// From the watchdog, once: it runs on its own, out of the host's
// children, and reads its input; `group` holds its pid, and a pidfd of
// itself comes with it.
inline constexpr char kReady = '!';

// The descriptors the watchdog starts with: its end of the socket, and a
// pidfd of the host it watches.
inline constexpr int kSocketFd = 0;
inline constexpr int kHostFd = 3;

// The program's file name, beside the module (or executable) that holds
// the engine.
inline constexpr const char* kProgramName = "ralo-watchdog";

}  // namespace ralo_runtime::detail::watchdog_protocol
