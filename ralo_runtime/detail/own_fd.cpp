/*
 * A descriptor is tied to the device and inode fstat reports when it is recorded, and a fresh
 * fstat must match that pair before the number is closed.
 */
#include "ralo_runtime/detail/own_fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace ralo_runtime::detail {

OwnFd OwnFd::of(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {fd, st.st_dev, st.st_ino};
}

bool OwnFd::still_ours() const noexcept {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void OwnFd::close() noexcept {
    if (still_ours()) ::close(fd);
    *this = {};
}

}  // namespace ralo_runtime::detail
