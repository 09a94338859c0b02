#pragma once

// Whether this kernel keeps the exit status of a reaped child with its pidfd
// (Linux 6.15 and later): tests of a host that reaps the engine's children
// need it to expect a known status.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ralo_runtime/detail/process_start.hpp"

namespace ralo_test {

inline bool pidfd_keeps_exit_status() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(7);
    if (pid < 0) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) return false;
    const bool kept = ralo_runtime::detail::exit_status_from_pidfd(fd) == (7 << 8);
    ::close(fd);
    return kept;
}

}  // namespace ralo_test
