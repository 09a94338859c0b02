// ralo-watchdog: ends what a host's commands left running once the host
// process has ended without its exit hook (a signal, `os._exit`).
//
//   ralo-watchdog --host PID --mark NAME
//
// Started by the engine through exec, with its end of the engine's socket
// on descriptor 0 and a pidfd of the host on descriptor 3. It forks once
// and the first process leaves at once (the engine reaps it), so the one
// that stays is no child of the host's and no `wait()` of the host waits
// for it. It holds none of the host's memory: a program of its own, a few
// pages.
//
// It takes, over the socket, a pidfd of each recorded group's leader and
// the word that a group has emptied, or that nothing is left and it is to
// leave (a host that is PID 1 or a subreaper inherits it as its child, and
// must not wait for it once its sessions are done). It acts only once the
// host has ended, whatever becomes of its input (a host may close
// descriptors it did not open): it signals each group through its
// leader's pidfd — which reaches the group that leader made and no other,
// even when the number was given to someone else since — and then every
// process that carries the engine's mark in its environment, each through
// a pidfd opened before its environment was read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ralo_runtime/detail/watchdog_protocol.hpp"

namespace {

namespace protocol = ralo_runtime::detail::watchdog_protocol;

constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)
constexpr int kRounds = 8;
// How long, once the host has ended, messages still on their way are
// awaited: a command the host was starting as it ended sends its group
// between its start and its exec.
constexpr long kDrainMs = 3000;

struct State {
    static constexpr int kGroups = 4096;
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

void forget(State& s, int at) {
    ::close(s.fds[at]);
    --s.count;
    s.groups[at] = s.groups[s.count];
    s.fds[at] = s.fds[s.count];
}

void take(State& s, const protocol::Message& m, int fd) {
    for (int i = 0; i < s.count; ++i) {
        if (s.groups[i] != m.group) continue;
        // A newer group of the same number, or its departure.
        forget(s, i);
        break;
    }
    if (m.op != protocol::kGroup || fd < 0 || s.count == State::kGroups) {
        // Beyond the room the mark still finds the group's processes.
        if (fd >= 0) ::close(fd);
        return;
    }
    s.groups[s.count] = m.group;
    s.fds[s.count] = fd;
    ++s.count;
}

// One message; false at the end of the input (or when nothing waits, with
// `flags` MSG_DONTWAIT).
bool read_one(State& s, int flags) {
    protocol::Message m{};
    iovec part{&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(protocol::kSocketFd, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int fd = -1;
    if (msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    if (n == static_cast<ssize_t>(sizeof m) && m.op == protocol::kLeave) ::_exit(0);
    if (n == static_cast<ssize_t>(sizeof m)) take(s, m, fd);
    else if (fd >= 0) ::close(fd);
    return true;
}

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Until the host has ended; the input is read as long as it is open.
// Whether the input is still open then.
bool watch(State& s) {
    bool input_open = true;
    for (;;) {
        pollfd p[2] = {{protocol::kHostFd, POLLIN, 0}, {input_open ? protocol::kSocketFd : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);  // nothing to watch with
        }
        if (p[1].revents != 0 && !read_one(s, 0)) {
            // The engine's end is gone (or the host closed it): nothing
            // more will come, and the host is watched alone.
            ::close(protocol::kSocketFd);
            input_open = false;
        }
        if (p[0].revents != 0) return input_open;
    }
}

// What is still on its way once the host has ended, for a bounded time.
void drain(State& s) {
    const long deadline = now_ms() + kDrainMs;
    for (;;) {
        const long left = deadline - now_ms();
        if (left <= 0) return;
        pollfd p{protocol::kSocketFd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !read_one(s, MSG_DONTWAIT)) return;
    }
}

// Whether the environment of the process at `dirfd` ("/proc/{pid}") holds
// the mark. Read in pieces; the end of each piece is kept in front of the
// next, so that an entry split between them is still seen.
bool marked(State& s, int dirfd) {
    const int fd = ::openat(dirfd, "environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t keep = s.needle_size - 1;
    s.buf[0] = '\0';
    std::size_t have = 1;
    bool found = false;
    std::size_t total = 0;
    while (!found && total < (8u << 20)) {
        const ssize_t n = ::read(fd, s.buf + have, 65536);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        have += static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + s.needle_size <= have; ++at)
            if (std::memcmp(s.buf + at, s.needle, s.needle_size) == 0) {
                found = true;
                break;
            }
        if (have > keep) {
            std::memmove(s.buf, s.buf + have - keep, keep);
            have = keep;
        }
    }
    ::close(fd);
    return found;
}

// One pass over /proc: whether a marked process was found (and killed).
bool kill_marked_round(State& s, pid_t self) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    bool found = false;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, s.dents, sizeof s.dents);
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
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) continue;
            const int dirfd = ::openat(proc, e->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirfd >= 0) {
                if (marked(s, dirfd)) {
                    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                    found = true;
                }
                ::close(dirfd);
            }
            ::close(pidfd);
        }
    }
    ::close(proc);
    return found;
}

void end_everything(State& s) {
    for (int i = 0; i < s.count; ++i) ::syscall(SYS_pidfd_send_signal, s.fds[i], SIGKILL, nullptr, kSignalGroup);
    const pid_t self = ::getpid();
    // Passes until two in a row find nothing: a process that forked and
    // ended while a pass read the list leaves a child only the next one
    // sees.
    int quiet = 0;
    for (int round = 0; round < kRounds && quiet < 2; ++round) quiet = kill_marked_round(s, self) ? 0 : quiet + 1;
}

// The program's one state, in static storage (no allocation at all).
State state;

int usage() {
    static const char text[] = "usage: ralo-watchdog --host PID --mark NAME (started by the ralo engine)\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    State& s = state;
    if (argc != 5 || std::strcmp(argv[1], "--host") != 0 || std::strcmp(argv[3], "--mark") != 0) return usage();
    const std::size_t mark = std::strlen(argv[4]);
    if (mark == 0 || mark + 2 > sizeof s.needle) return usage();
    s.needle[0] = '\0';
    std::memcpy(s.needle + 1, argv[4], mark);
    s.needle[mark + 1] = '=';
    s.needle_size = mark + 2;
    if (::fcntl(protocol::kSocketFd, F_GETFD) < 0 || ::fcntl(protocol::kHostFd, F_GETFD) < 0) return usage();

    // Out of the host's children: the first process leaves at once, and the
    // one that stays is handed to the init process (or the host's
    // subreaper).
    const pid_t stays = ::fork();
    if (stays < 0) return 1;
    if (stays > 0) ::_exit(0);
    // Out of the terminal's session too: its interrupts and hang-ups are
    // aimed at the host, not at the watchdog, which ends when the host has.
    ::setsid();
    // Started through a descriptor, its name could read as the
    // descriptor's number on some kernels.
    ::prctl(PR_SET_NAME, protocol::kProgramName);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    if (::chdir("/") != 0) return 1;

    // With a pidfd of itself: the engine can tell whether it became the
    // host's own child, and reap it once it has left.
    protocol::Message ready{protocol::kReady, ::getpid()};
    iovec part{&ready, sizeof ready};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &self, sizeof self);
    }
    if (::sendmsg(protocol::kSocketFd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ready)) return 1;
    if (self >= 0) ::close(self);
    if (watch(s)) drain(s);
    end_everything(s);
    return 0;
}
