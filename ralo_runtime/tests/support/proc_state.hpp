#pragma once

// The state letter of a process as /proc shows it ('R', 'S', 'Z', ...), or
// '\0' once the process is gone. Read with one read(2): a process that ends
// between the open and the read fails the read with ESRCH, which a C++
// stream reading through istreambuf_iterator throws as an error.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace ralo_test {

inline char process_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '\0';
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return '\0';
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    return close == std::string_view::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

}  // namespace ralo_test
