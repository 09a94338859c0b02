#include "ralo_runtime/detail/process_watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/watchdog_protocol.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

namespace ralo_runtime::detail {

namespace watchdog {
namespace {

namespace protocol = watchdog_protocol;

// How long a program that was ended (or whose first process has left)
// is given to be gone before the engine stops waiting to reap it.
constexpr int kGoneMs = 1000;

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
int open_program(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kProgramFdFloor);
    const int err = errno;
    ::close(fd);
    errno = err;
    return high;
}

int above_standard(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    errno = err;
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
    void close(int fd) {
        for (int& held : fds)
            if (held == fd) {
                ::close(held);
                held = -1;
            }
    }
};

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int ms_until(long long deadline) {
    const long long left = deadline - now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

enum class Ready { reported, ended, late };

// Waits, until `deadline`, for the program to report that it runs on its
// own: its pid and, when it sent one, a pidfd of itself (close-on-exec).
// `ended` at the end of the input (it did not get that far), `late` when
// the time ran out.
Ready wait_until_ready(int socket, long long deadline, pid_t& pid, int& pidfd) {
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        const int n = ::poll(&ready, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Ready::late;
        if (n < 0) return Ready::ended;
        protocol::Message m{};
        iovec part{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got;
        do {
            got = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        if (got >= 0 && msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
            const cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
        }
        if (got != static_cast<ssize_t>(sizeof m) || m.op != protocol::kReady || m.group <= 0) return Ready::ended;
        pid = m.group;
        return Ready::reported;
    }
}

// Whether the process behind `pidfd` has ended, waiting until `deadline`.
bool ended_by(int pidfd, long long deadline) {
    for (;;) {
        pollfd gone{pidfd, POLLIN, 0};
        const int n = ::poll(&gone, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// Reaps the process the engine started once it has ended (unless the host
// reaped it first, which is no matter); one that does not end within a
// moment of its SIGKILL (stuck in the kernel) is left to the host.
void reap(int pidfd) {
    constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
    if (!ended_by(pidfd, now_ms() + kGoneMs)) return;
    siginfo_t info{};
    while (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
}

// SIGKILL to the group the started process leads (what it forked and left
// in it) and to the process itself.
void end_started(int pidfd) {
    constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, kSignalGroup);
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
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

std::optional<std::string> watchdog_program_identity() {
    const auto path = watchdog_program_path();
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
    return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

WatchdogStart start_watchdog(std::string_view mark_name) {
    using namespace watchdog;
    WatchdogStart out;
    const auto path = watchdog_program_path();
    if (!path) {
        out.failure = "the folder of the engine's own file is not known";
        return out;
    }
    const auto failed = [&](std::string_view what, int err) {
        out.failure = fmt::format("{}: {}: {}", *path, what, os_error_text(err));
        return out;
    };
    Fds held;
    const int program = held.add(open_program(*path));
    if (program < 0) {
        const int err = errno;
        if (err != ENOENT) return failed("cannot be run", err);
        out.failure = fmt::format("{} is missing", *path);
        return out;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair", errno);
    const int theirs = held.add(above_standard(sv[0]));
    if (theirs < 0) {
        const int err = errno;
        ::close(sv[1]);
        return failed("socketpair", err);
    }
    const int ours = held.add(above_standard(sv[1]));
    if (ours < 0) return failed("socketpair", errno);
    const int host = held.add(above_standard(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))));
    if (host < 0) return failed("pidfd_open", errno);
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
    // A group of its own: what a program that never reports forked is
    // ended with it. (The watchdog proper leaves the group as it settles.)
    plan.new_group = true;
    int started = -1;
    try {
        started = held.add(start_process(plan).pidfd);
    } catch (const Error& e) {
        out.failure = fmt::format("{}: cannot be started: {}", *path, e.message());
        return out;
    }
    const long long deadline = now_ms() + kWatchdogReadyMs;
    // Only the program holds its end from here: the end of its input tells
    // the engine that it did not get going.
    held.close(theirs);
    pid_t pid = 0;
    int pidfd = -1;
    const Ready ready = wait_until_ready(ours, deadline, pid, pidfd);
    if (ready == Ready::reported && pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int self = held.add(pidfd);
    // The process the engine started leaves at once once the watchdog
    // runs on its own; one that stays would be a child the host waits for.
    const bool left = ready == Ready::reported && ended_by(started, std::max(deadline, now_ms() + kGoneMs));
    if (!left) {
        end_started(started);
        if (self >= 0) (void)::syscall(SYS_pidfd_send_signal, self, SIGKILL, nullptr, 0);
    }
    reap(started);
    if (!left) {
        out.slow = ready != Ready::ended;
        out.failure = ready == Ready::ended ? fmt::format("{}: ended before it reported that it runs", *path)
                      : ready == Ready::late
                          ? fmt::format("{}: did not report within {} ms and was ended", *path, kWatchdogReadyMs)
                          : fmt::format("{}: stayed a child of this process and was ended", *path);
        return out;
    }
    out.socket = OwnFd::of(ours);
    out.process = OwnFd::of(self);
    // Handed on: no longer closed here.
    for (int& fd : held.fds)
        if (fd == ours || fd == self) fd = -1;
    return out;
}

}  // namespace ralo_runtime::detail
