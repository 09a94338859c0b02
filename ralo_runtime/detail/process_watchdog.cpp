#include "ralo_runtime/detail/process_watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ralo_runtime::detail {

namespace watchdog {
namespace {

constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)
constexpr int kRounds = 8;

struct Message {
    char op;
    pid_t group;
};

// Everything the watchdog works with, made by the engine before the copy:
// the copy may not allocate (another thread of the engine may have held the
// allocator's lock at that moment).
struct Space {
    static constexpr int kGroups = 4096;
    int socket = -1;
    int count = 0;
    pid_t groups[kGroups];
    int fds[kGroups];
    // "\0{mark name}=": an entry of the environment, the NUL before the
    // first entry supplied by the reader.
    char needle[96];
    std::size_t needle_size = 0;
    char buf[65536 + sizeof needle];
    char dents[32768];
};

// The watchdog's code runs in a copy of a threaded process: system calls
// only, nothing a sanitizer's run-time would do for it (its locks may have
// been held by a thread the copy does not have).
#define RALO_WATCHDOG_CODE                                                                         \
    __attribute__((no_sanitize("address"), no_sanitize("thread"), no_sanitize("undefined"), noinline))

RALO_WATCHDOG_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d);
}

RALO_WATCHDOG_CODE void forget(Space& s, int at) {
    sys(SYS_close, s.fds[at]);
    --s.count;
    s.groups[at] = s.groups[s.count];
    s.fds[at] = s.fds[s.count];
}

RALO_WATCHDOG_CODE void take(Space& s, const Message& m, int fd) {
    for (int i = 0; i < s.count; ++i) {
        if (s.groups[i] != m.group) continue;
        // A newer group of the same number, or its departure.
        forget(s, i);
        break;
    }
    if (m.op != '+' || fd < 0) {
        if (fd >= 0) sys(SYS_close, fd);
        return;
    }
    if (s.count == Space::kGroups) {
        sys(SYS_close, fd);  // beyond the room: the mark still finds its processes
        return;
    }
    s.groups[s.count] = m.group;
    s.fds[s.count] = fd;
    ++s.count;
}

// Reads messages until the engine's end of the socket is gone.
RALO_WATCHDOG_CODE void listen(Space& s) {
    for (;;) {
        Message m{};
        iovec part{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const long n = sys(SYS_recvmsg, 0, reinterpret_cast<long>(&msg), MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        int fd = -1;
        if (msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
            const cmsghdr* c = reinterpret_cast<const cmsghdr*>(control);
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        }
        if (n == static_cast<long>(sizeof m)) take(s, m, fd);
        else if (fd >= 0) sys(SYS_close, fd);
    }
}

RALO_WATCHDOG_CODE bool same(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether the environment of the process at `dirfd` ("/proc/{pid}") holds
// the mark. Read in pieces; the end of each piece is kept in front of the
// next, so that an entry split between them is still seen.
RALO_WATCHDOG_CODE bool marked(Space& s, int dirfd) {
    const int fd = static_cast<int>(sys(SYS_openat, dirfd, reinterpret_cast<long>("environ"), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    const std::size_t keep = s.needle_size - 1;
    s.buf[0] = '\0';
    std::size_t have = 1;
    bool found = false;
    std::size_t total = 0;
    while (!found && total < (8u << 20)) {
        const long n = sys(SYS_read, fd, reinterpret_cast<long>(s.buf + have), 65536);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        have += static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + s.needle_size <= have; ++at)
            if (same(s.buf + at, s.needle, s.needle_size)) {
                found = true;
                break;
            }
        if (have > keep) {
            for (std::size_t i = 0; i < keep; ++i) s.buf[i] = s.buf[have - keep + i];
            have = keep;
        }
    }
    sys(SYS_close, fd);
    return found;
}

// One pass over /proc: whether a marked process was found (and killed).
RALO_WATCHDOG_CODE bool kill_marked_round(Space& s, pid_t self) {
    const int proc = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc < 0) return false;
    bool found = false;
    for (;;) {
        const long n = sys(SYS_getdents64, proc, reinterpret_cast<long>(s.dents), sizeof s.dents);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Dirent {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Dirent*>(s.dents + at);
            at += e->reclen;
            long pid = 0;
            const char* c = e->name;
            for (; *c >= '0' && *c <= '9' && pid < INT_MAX / 10; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || c == e->name || pid <= 0 || pid == self) continue;
            // Held before the environment is read, so a number taken by
            // another process meanwhile is never signalled.
            const int pidfd = static_cast<int>(sys(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) continue;
            const int dirfd = static_cast<int>(
                sys(SYS_openat, proc, reinterpret_cast<long>(e->name), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dirfd >= 0) {
                if (marked(s, dirfd)) {
                    sys(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
                    found = true;
                }
                sys(SYS_close, dirfd);
            }
            sys(SYS_close, pidfd);
        }
    }
    sys(SYS_close, proc);
    return found;
}

// The kernel's sigaction record, for the dispositions set without the C
// library (whose wrapper a sanitizer intercepts).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

RALO_WATCHDOG_CODE void set_disposition(int sig, void (*handler)(int)) {
    KernelSigaction act{};
    act.handler = handler;
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&act), 0, sizeof act.mask);
}

[[noreturn]] RALO_WATCHDOG_CODE void watchdog_main(Space& s) {
    // The host's handlers must not run here; interrupts and hang-ups aimed
    // at the terminal's foreground group would not reach it anyway (a group
    // of its own), nor stop it.
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) set_disposition(sig, SIG_DFL);
    set_disposition(SIGINT, SIG_IGN);
    set_disposition(SIGHUP, SIG_IGN);
    set_disposition(SIGPIPE, SIG_IGN);
    sys(SYS_setpgid, 0, 0);
    sys(SYS_chdir, reinterpret_cast<long>("/"));
    // Nothing of the engine's but its socket: a pipe it held would not see
    // its end while the watchdog lives.
    sys(SYS_dup3, s.socket, 0, 0);
    sys(SYS_close_range, 1, ~0u, 0);
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    listen(s);
    for (int i = 0; i < s.count; ++i) sys(SYS_pidfd_send_signal, s.fds[i], SIGKILL, 0, kSignalGroup);
    const pid_t self = static_cast<pid_t>(sys(SYS_getpid));
    // Passes until two in a row find nothing: a process that forked and
    // ended while a pass read the list leaves a child only the next one
    // sees.
    int quiet = 0;
    for (int round = 0; round < kRounds && quiet < 2; ++round) quiet = kill_marked_round(s, self) ? 0 : quiet + 1;
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

int above_standard(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return high;
}

}  // namespace
}  // namespace watchdog

bool tell_watchdog(int socket, char op, pid_t group, int pidfd) noexcept {
    using watchdog::Message;
    Message m{op, group};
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

std::optional<Watchdog> start_watchdog(std::string_view mark_name, const std::vector<std::pair<pid_t, int>>& groups) {
    using namespace watchdog;
    auto space = std::make_unique<Space>();
    if (mark_name.size() + 2 > sizeof space->needle) return std::nullopt;
    space->needle[0] = '\0';
    std::memcpy(space->needle + 1, mark_name.data(), mark_name.size());
    space->needle[mark_name.size() + 1] = '=';
    space->needle_size = mark_name.size() + 2;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    const int theirs = above_standard(sv[0]);
    const int ours = above_standard(sv[1]);
    if (theirs < 0 || ours < 0) {
        if (theirs >= 0) ::close(theirs);
        if (ours >= 0) ::close(ours);
        return std::nullopt;
    }
    space->socket = theirs;
    // No handler of the host runs in the copy before it has put the
    // dispositions back.
    sigset_t all, old_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    int pidfd = -1;
    // The system call itself rather than fork(): the handlers registered
    // for fork (the process groups' own among them, whose lock the caller
    // holds) must not run.
    const long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, 0, &pidfd, 0, 0);
    if (pid == 0) watchdog_main(*space);
    const int clone_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(theirs);
    if (pid < 0) {
        ::close(ours);
        errno = clone_err;
        return std::nullopt;
    }
    for (const auto& [group, leader] : groups) (void)tell_watchdog(ours, '+', group, leader);
    return Watchdog{static_cast<pid_t>(pid), pidfd, ours};
}

}  // namespace ralo_runtime::detail
