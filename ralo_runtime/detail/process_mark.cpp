#include "ralo_runtime/detail/process_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string_view>

#include "ralo_runtime/random.hpp"

namespace ralo_runtime::detail {

namespace marked {
namespace {

constexpr int kRounds = 8;

// Set once a mark has been handed out: before that nothing carries it.
std::atomic<bool> handed_out{false};
// A larger environment is not one the engine gave (execve takes far less).
constexpr std::size_t kEnvironLimit = 8u << 20;

std::string make_mark() { return "RALO_PROCESS_TREE_" + random_hex(16) + "=1"; }

// Whether `pid`'s environment holds `entry` whole.
bool carries(pid_t pid, std::string_view entry) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Entries end with a NUL; one in front makes the first one like the rest.
    std::string environ(1, '\0');
    char buf[4096];
    ssize_t n = 0;
    while (environ.size() < kEnvironLimit && (n = ::read(fd, buf, sizeof buf)) > 0) environ.append(buf, n);
    ::close(fd);
    std::string needle(1, '\0');
    needle.append(entry).push_back('\0');
    return environ.find(needle) != std::string::npos;
}

// One round: true when some process carried the mark.
bool kill_round(std::string_view entry, pid_t self) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(e->d_name);
        const auto [rest, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || rest != name.data() + name.size() || pid <= 0 || pid == self) continue;
        // Held before the environment is read, so a pid taken by another
        // process meanwhile is never signalled.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (carries(pid, entry)) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            found = true;
        }
        ::close(pidfd);
    }
    ::closedir(proc);
    return found;
}

}  // namespace
}  // namespace marked

const std::string& process_mark() {
    static const std::string mark = marked::make_mark();
    marked::handed_out.store(true, std::memory_order_release);
    return mark;
}

void kill_marked_processes() noexcept {
    if (!marked::handed_out.load(std::memory_order_acquire)) return;
    try {
        const std::string& entry = process_mark();
        const pid_t self = ::getpid();
        for (int round = 0; round < marked::kRounds; ++round)
            if (!marked::kill_round(entry, self)) return;
    } catch (...) {
        // Out of memory on the way out: the groups on record were killed.
    }
}

// grep reports every environment holding the entry; its own and the
// shell's do not.
const char* const kKillMarkedScript =
    "n=0\n"
    "while [ $n -lt 8 ]; do\n"
    "  f=$(grep -lszxF -- \"$1\" /proc/[0-9]*/environ 2>/dev/null)\n"
    "  [ -n \"$f\" ] || break\n"
    "  for x in $f; do x=${x#/proc/}; kill -9 \"${x%/environ}\" 2>/dev/null; done\n"
    "  n=$((n+1))\n"
    "done\n";

}  // namespace ralo_runtime::detail
