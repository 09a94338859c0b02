// Whether a test can take file leases where it works: some machines turn
// them off, and some file systems refuse them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "ralo_agent/tests/file_tool_run.hpp"

namespace ralo_agent::tests {

// Why no lease can be taken on a file in `dir`, or nothing.
inline std::string why_no_lease(const std::filesystem::path& dir) {
    std::ifstream enable("/proc/sys/fs/leases-enable");
    int on = 1;
    if (enable >> on && on == 0)
        return "leases are turned off on this machine (/proc/sys/fs/leases-enable is 0): the engine takes none "
               "and replaces the file by rename";
    const std::filesystem::path probe = dir / ".lease-probe";
    put(probe, "x");
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return granted ? std::string() : fmt::format("no lease can be taken here: {}", std::strerror(err));
}

}  // namespace ralo_agent::tests
