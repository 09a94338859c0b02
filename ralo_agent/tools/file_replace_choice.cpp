#include "ralo_agent/tools/file_replace_choice.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ralo_agent::tools::file_write::detail {

using ralo_runtime::Fd;
using testing::Step;


// Whether no other program holds the file open at `fd`, this process's only
// descriptor of it: the system grants a write lease only then. Where it
// grants none (a file system without leases, leases turned off), nobody
// can tell, and the answer is no. The lease is given back at once; should
// another program open the file in that instant, the notice the system
// sends is a signal that stops nothing (SIGURG) rather than SIGIO.
bool held_by_nobody_else(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

}  // namespace ralo_agent::tools::file_write::detail
