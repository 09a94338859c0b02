#pragma once

// A descriptor the engine opened and keeps for a long time in a host
// process that may close descriptors it did not open (`os.closerange`, as
// daemon libraries do) and open others under the same numbers. The
// identity of what it was opened on (device and inode) is kept with it, so
// that the engine never writes into, signals through or closes a
// descriptor that has become the host's.

#include <sys/types.h>

namespace ralo_runtime::detail {

struct OwnFd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;

    // `fd` with the identity of what it refers to now; empty (fd -1) when
    // `fd` is not open.
    static OwnFd of(int fd) noexcept;
    // Whether the number still refers to what it was opened on. (Pidfds
    // share one inode on kernels before 6.9, where another pidfd under the
    // same number passes.)
    bool still_ours() const noexcept;
    // Closes it when it is still ours; leaves the number alone otherwise.
    // Empty afterwards either way.
    void close() noexcept;
    bool empty() const noexcept { return fd < 0; }
};

}  // namespace ralo_runtime::detail
