#include "ralo_runtime/detail/process_watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/watchdog_protocol.hpp"

namespace ralo_runtime::detail {

namespace watchdog {
namespace {

namespace protocol = watchdog_protocol;

// How long the program is given to report that it runs on its own: it
// does so right after its start, so only a machine out of resources comes
// near this.
constexpr int kReadyMs = 10000;

// The descriptor of the program's file lands here or above, clear of the
// descriptors the plan places below it.
constexpr int kProgramFdFloor = 10;

// The file mapped at `address` in this process, from /proc/self/maps.
std::optional<std::string> mapped_file(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // "start-end perms offset dev inode   path"
        unsigned long start = 0, end = 0;
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || path_at == 0)
            continue;
        if (address < start || address >= end) continue;
        std::string path = line.substr(static_cast<std::size_t>(path_at));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        if (path.empty() || path.front() != '/') return std::nullopt;
        return path;
    }
    return std::nullopt;
}

// The program's file, opened once and judged: a regular file that may be
// run. -1 (errno set) when not.
int open_program() {
    const auto path = watchdog_program_path();
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kProgramFdFloor);
    ::close(fd);
    return high;
}

int above_standard(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return high;
}

// Closes the descriptors it holds when it goes.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

// Whether the program reported that it runs on its own, within the bound;
// false at the end of the input (it did not get that far).
bool wait_until_ready(int socket) {
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        const int n = ::poll(&ready, 1, kReadyMs);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return false;
        protocol::Message m{};
        ssize_t got;
        do {
            got = ::recv(socket, &m, sizeof m, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        return got == static_cast<ssize_t>(sizeof m) && m.op == protocol::kReady;
    }
}

// The process the engine started leaves at once; it is reaped here, unless
// the host reaped it first (which is no matter).
void reap(int pidfd) {
    constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
    siginfo_t info{};
    while (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

}  // namespace
}  // namespace watchdog

std::optional<std::string> watchdog_program_path() {
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        const auto file = watchdog::mapped_file(reinterpret_cast<std::uintptr_t>(&watchdog_program_path));
        if (!file) return std::nullopt;
        const auto slash = file->rfind('/');
        return file->substr(0, slash + 1) + watchdog_protocol::kProgramName;
    }();
    return path;
}

bool tell_watchdog(int socket, char op, pid_t group, int pidfd) noexcept {
    watchdog_protocol::Message m{op, group};
    iovec part{&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    if (pidfd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
    }
    long n;
    do {
        n = ::syscall(SYS_sendmsg, socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<long>(sizeof m);
}

std::optional<OwnFd> start_watchdog(std::string_view mark_name, const std::vector<std::pair<pid_t, int>>& groups) {
    using namespace watchdog;
    Fds held;
    const int program = held.add(open_program());
    if (program < 0) return std::nullopt;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    const int theirs = held.add(above_standard(sv[0]));
    int ours = above_standard(sv[1]);
    const int host = held.add(above_standard(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))));
    if (theirs < 0 || ours < 0 || host < 0) {
        if (ours >= 0) ::close(ours);
        return std::nullopt;
    }
    const std::string host_pid = std::to_string(::getpid());
    const std::string mark(mark_name);
    const char* const argv[] = {protocol::kProgramName, "--host", host_pid.c_str(), "--mark", mark.c_str(), nullptr};
    char* const envp[] = {nullptr};
    StartPlan plan;
    plan.exec_fd = program;
    plan.argv = const_cast<char* const*>(argv);
    plan.envp = envp;
    plan.fd_steps = {{FdStep::dup_to, theirs, protocol::kSocketFd},
                     {FdStep::open_null, -1, STDOUT_FILENO},
                     {FdStep::open_null, -1, STDERR_FILENO},
                     {FdStep::dup_to, host, protocol::kHostFd}};
    plan.close_from = protocol::kHostFd + 1;
    int started_fd = -1;
    try {
        started_fd = start_process(plan).pidfd;
    } catch (...) {
        ::close(ours);
        return std::nullopt;
    }
    held.add(started_fd);
    // Only the program holds its end from here: the end of its input tells
    // the engine that it did not get going.
    for (int& fd : held.fds)
        if (fd == theirs) {
            ::close(fd);
            fd = -1;
        }
    const bool ready = wait_until_ready(ours);
    reap(started_fd);
    if (!ready) {
        ::close(ours);
        return std::nullopt;
    }
    for (const auto& [group, leader] : groups) (void)tell_watchdog(ours, protocol::kGroup, group, leader);
    return OwnFd::of(ours);
}

}  // namespace ralo_runtime::detail
