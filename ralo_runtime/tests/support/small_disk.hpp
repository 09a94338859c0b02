#pragma once

// A tmpfs of a given size mounted on a temporary directory for the life of
// the value, so that a test can fill a disk; `mounted` is false (and `why`
// says why) where this process may not mount.

#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ralo_runtime::testing {

struct SmallDisk {
    explicit SmallDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) why = std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }

    const std::filesystem::path& path() const { return dir.path(); }

    // Takes every free block with one file; false when it cannot be made.
    bool fill() const {
        const int fd = ::open((dir.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        for (int i = 0; i < 1 << 16 && ::write(fd, block.data(), block.size()) > 0; ++i) {
        }
        ::close(fd);
        return true;
    }

    // The bytes still free for an unprivileged writer.
    std::uint64_t free_bytes() const {
        struct statvfs fs {};
        if (::statvfs(dir.path().c_str(), &fs) != 0) return 0;
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    TempDir dir = TempDir::create("ralo-small-disk-");
    bool mounted = false;
    std::string why;
};

}  // namespace ralo_runtime::testing
