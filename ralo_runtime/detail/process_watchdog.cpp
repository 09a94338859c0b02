#include "ralo_runtime/detail/process_watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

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
// No stack protector either: its guard is read from the thread's control
// block, which lives in memory the copy may let go of.
#define RALO_WATCHDOG_CODE                                                                         \
    __attribute__((no_sanitize("address"), no_sanitize("thread"), no_sanitize("undefined"), no_stack_protector, \
                   noinline))

// A system call made by the instruction itself: no function of the C
// library (its code may need memory the copy let go of, or a lock), no
// errno. Answers the kernel's result, -errno on failure.
#if defined(__x86_64__)
constexpr bool kRawCalls = true;
RALO_WATCHDOG_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long r10 asm("r10") = d;
    long out;
    asm volatile("syscall" : "=a"(out) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return out;
}
#elif defined(__aarch64__)
constexpr bool kRawCalls = true;
RALO_WATCHDOG_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
// Elsewhere through the C library, and the copy keeps all its memory.
constexpr bool kRawCalls = false;
RALO_WATCHDOG_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long out = ::syscall(number, a, b, c, d);
    return out < 0 ? -errno : out;
}
#endif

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
        if (n == -EINTR) continue;
        if (n <= 0) return;
        int fd = -1;
        if (msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
            const cmsghdr* c = reinterpret_cast<const cmsghdr*>(control);
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) __builtin_memcpy(&fd, CMSG_DATA(c), sizeof fd);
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

// buf[from, from + n) to buf[0, n), a byte at a time through a volatile
// pointer, so the compiler makes no call of memmove of it.
RALO_WATCHDOG_CODE void shift_down(char* buf, std::size_t from, std::size_t n) {
    volatile char* out = buf;
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[from + i];
}

// Whether [start, end) holds `at`.
RALO_WATCHDOG_CODE bool holds(unsigned long start, unsigned long end, const void* at) {
    const auto a = reinterpret_cast<unsigned long>(at);
    return a >= start && a < end;
}

// The hexadecimal number at `p`, which is left after it.
RALO_WATCHDOG_CODE void read_hex(const char*& p, unsigned long& v) {
    for (;; ++p) {
        const char d = *p;
        if (d >= '0' && d <= '9') v = v * 16 + static_cast<unsigned long>(d - '0');
        else if (d >= 'a' && d <= 'f') v = v * 16 + static_cast<unsigned long>(d - 'a' + 10);
        else return;
    }
}

// Past the field at `p` and the blanks after it.
RALO_WATCHDOG_CODE void skip_field(const char*& p) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
}

// The copy shares every page of the engine's process until one side writes
// it; then the page is copied, and a host that goes on writing its heap
// would in time pay for it twice. So the copy lets go at once of every
// private anonymous writable mapping (heaps, arenas, other threads'
// stacks) but the three it works in: its Space, its stack and the mapping
// of its thread's control block. Mappings of files, code and shared memory
// stay: they are shared without being copied, and the code is needed.
RALO_WATCHDOG_CODE void release_memory(Space& s) {
    if (!kRawCalls) return;
    char here = 0;
    const void* stack = &here;
    const void* thread = __builtin_thread_pointer();
    const auto space_start = reinterpret_cast<unsigned long>(&s);
    const auto space_end = space_start + sizeof s;
    const int fd = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return;
    // Lines are taken as they come; what is unmapped was listed already,
    // and the list goes on from the address after it.
    constexpr std::size_t kRoom = sizeof s.buf - 1;
    std::size_t have = 0;
    for (;;) {
        const long n = sys(SYS_read, fd, reinterpret_cast<long>(s.buf + have), static_cast<long>(kRoom - have));
        if (n == -EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t line = 0;
        for (std::size_t at = 0; at < have; ++at) {
            if (s.buf[at] != '\n') continue;
            s.buf[at] = '\0';
            // "start-end perms offset dev inode [path]"
            const char* c = s.buf + line;
            line = at + 1;
            unsigned long start = 0, end = 0, inode = 0;
            read_hex(c, start);
            if (*c != '-') continue;
            ++c;
            read_hex(c, end);
            if (*c != ' ') continue;
            ++c;
            const bool private_writable = c[0] != '\0' && c[1] == 'w' && c[2] != '\0' && c[3] == 'p';
            skip_field(c);  // perms
            skip_field(c);  // offset
            skip_field(c);  // device
            for (; *c >= '0' && *c <= '9'; ++c) inode = inode * 10 + static_cast<unsigned long>(*c - '0');
            while (*c == ' ') ++c;
            const bool anonymous = inode == 0 && (*c == '\0' || same(c, "[heap]", 7) || same(c, "[stack]", 8) ||
                                                  same(c, "[anon:", 6));
            if (!private_writable || !anonymous || end <= start) continue;
            if (holds(start, end, stack) || holds(start, end, thread)) continue;
            if (start < space_end && space_start < end) continue;
            sys(SYS_munmap, static_cast<long>(start), static_cast<long>(end - start));
        }
        // The part of a line not yet ended goes to the front.
        shift_down(s.buf, line, have - line);
        have -= line;
        if (have == kRoom) have = 0;  // no line is that long; start afresh
    }
    sys(SYS_close, fd);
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
            shift_down(s.buf, have - keep, keep);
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
    release_memory(s);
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

static_assert(std::is_trivially_destructible_v<Space>);

// The Space's mapping and the page on each side of it, which no access
// reaches: the Space's writable mapping borders none of the heap's, so the
// kernel never merges it with one, and the copy, which keeps the mapping
// that holds its Space (release_memory), keeps nothing of the heap with it.
std::size_t space_span() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (sizeof(Space) + page - 1) / page * page + 2 * page;
}

Space* map_space() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = space_span();
    void* room = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    char* inside = static_cast<char*>(room) + page;
    if (::mprotect(inside, span - 2 * page, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(room, span);
        return nullptr;
    }
    return new (inside) Space;
}

// The engine's side lets go of the Space once the copy has its own.
struct SpaceUnmap {
    void operator()(Space* s) const noexcept {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        ::munmap(reinterpret_cast<char*>(s) - page, space_span());
    }
};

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
    if (mark_name.size() + 2 > sizeof(Space::needle)) return std::nullopt;
    const std::unique_ptr<Space, SpaceUnmap> space(map_space());
    if (!space) return std::nullopt;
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
