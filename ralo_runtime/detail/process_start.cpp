#include "ralo_runtime/detail/process_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <new>

#include "ralo_runtime/detail/process_watchdog.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/process.hpp"

namespace ralo_runtime::detail {

namespace process_start {
namespace {

// The child's own stack while it shares the parent's memory. It runs a few
// system calls and exec, nothing deep.
constexpr std::size_t kStackSize = 64 * 1024;

// The child shares the parent's memory until exec, except under
// ThreadSanitizer: its clone interceptor does a forked child's bookkeeping
// in the child, which in shared memory is the parent's own (the process is
// marked as forked while threaded, and the starting thread ignores its own
// synchronisation from then on, so that everything it touched is reported
// as racing). There the child gets a copy of the memory, as the tool's own
// vfork does; the parent still waits for its exec.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM;
#endif
#else
constexpr int kShareMemory = CLONE_VM;
#endif

// The child's own frames (child_main, fail) are not instrumented for
// AddressSanitizer. The child never returns from them (exec replaces it, or
// it exits), so their redzones would stay poisoned in the shadow it shares
// with the parent, and memory mapped later where its stack was would be
// reported as a stack overflow in code that did nothing wrong. Nor may the
// tool's clean-up before a call that does not return run there: it takes
// the stack of the parent's thread for the child's and warns that false
// reports may follow. What the child calls and returns from unpoisons its
// own frame and stays instrumented, as does UndefinedBehaviorSanitizer.

struct Shared {
    const StartPlan* plan;
    pid_t parent;
    int error = 0;           // written by the child when it cannot exec
    bool in_cwd = false;     // written by the child when entering `plan.cwd` failed
    bool announced = false;  // written by the child once its line went out
};

[[noreturn]] __attribute__((no_sanitize("address"))) void fail(Shared& shared, int err) {
    shared.error = err;
    ::_exit(127);
}

[[noreturn]] __attribute__((no_sanitize("address"))) void fail_in_cwd(Shared& shared, int err) {
    shared.in_cwd = true;
    fail(shared, err);
}

// In the child: its group to the watchdog's socket, with a pidfd of
// itself, in one message that goes whole or not at all. Whether it went
// out.
bool announce_group(int socket) {
    const pid_t self = ::getpid();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
    if (pidfd < 0) return false;
    const bool told = tell_watchdog(socket, '+', self, pidfd);
    ::close(pidfd);
    return told;
}

// Runs in the child, on its own stack, with every signal blocked: only
// system calls, nothing that takes a lock or allocates.
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
    Shared& shared = *static_cast<Shared*>(arg);
    const StartPlan& plan = *shared.plan;
    // Every handler back to its default before signals are let in: a
    // handler of the host must not run here, in memory shared with it. An
    // ignored disposition would survive exec (the host may ignore SIGPIPE).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: they reset at exec
    }
    if (plan.new_group && ::setpgid(0, 0) != 0) fail(shared, errno);
    if (plan.announce_fd >= 0) shared.announced = announce_group(plan.announce_fd);
    if (plan.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(shared, errno);
        // The starting thread may have gone between the start and the call.
        if (::getppid() != shared.parent) ::_exit(127);
    }
    for (const FdStep& step : plan.fd_steps) {
        if (step.kind == FdStep::dup_to) {
            // A descriptor already in place keeps its close-on-exec flag
            // through dup2: it is cleared instead.
            if (step.fd == step.target ? ::fcntl(step.fd, F_SETFD, 0) < 0 : ::dup2(step.fd, step.target) < 0)
                fail(shared, errno);
            continue;
        }
        const int fd = ::open("/dev/null", step.target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail(shared, errno);
        if (fd != step.target) {
            if (::dup2(fd, step.target) < 0) fail(shared, errno);
            ::close(fd);
        }
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_cwd(shared, errno);
    // Nothing of the engine's beyond what the plan placed reaches the
    // program, whatever the host left open without close-on-exec. The
    // program's own file closes with the exec.
    if (plan.exec_fd >= plan.close_from) {
        if (plan.exec_fd > plan.close_from)
            ::syscall(SYS_close_range, plan.close_from, plan.exec_fd - 1, 0);
        ::syscall(SYS_close_range, plan.exec_fd + 1, ~0u, 0);
    } else {
        ::closefrom(plan.close_from);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The search of execvp: a missing candidate or directory moves on, a
    // denied one is remembered, any other failure ends the search.
    if (plan.exec_fd >= 0) {
        ::syscall(SYS_execveat, plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
        fail(shared, errno);
    }
    int err = ENOENT;
    bool denied = false;
    for (const char* path : plan.paths) {
        ::execve(path, plan.argv, plan.envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
        break;
    }
    fail(shared, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// Reaps a child that never ran the program.
void reap(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

}  // namespace
}  // namespace process_start

Started start_process(const StartPlan& plan) {
    using namespace process_start;
    assert(plan.announce_fd < 0 || plan.new_group);  // the line names the child's own group
    assert(plan.exec_fd < 0 || plan.exec_fd >= plan.close_from);  // no step lands on the program's file
    // The stack, with the record the child fills in at its low end: the
    // mapping is shared, so that the parent reads the child's error even
    // where the child works on a copy of the memory.
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw os_error(errno);

    Shared& shared = *new (stack) Shared{&plan, ::getpid(), 0};
    // No signal handler of the host may run in the child before it has put
    // the dispositions back: all are blocked across the start.
    sigset_t all, old_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    int pidfd = -1;
    // The parent waits until the child has called exec or ended (CLONE_VFORK),
    // so `shared` is read after the child's last write. The pidfd exists
    // from the start: a child that ends and is reaped by someone else at
    // once still leaves its status with it.
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackSize,
                              kShareMemory | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &shared, &pidfd);
    const int clone_err = errno;
    const int child_err = shared.error;
    const bool in_cwd = shared.in_cwd;
    const bool announced = shared.announced;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::munmap(stack, kStackSize);
    if (pid < 0) throw os_error(clone_err);
    if (child_err != 0) {
        // Its group is taken back while the zombie still holds the id.
        if (announced) (void)tell_watchdog(plan.announce_fd, '-', pid, -1);
        reap(pid);
        ::close(pidfd);
        if (in_cwd) throw WorkingDirectoryError(os_error_text(child_err));
        throw os_error(child_err);
    }
    return {pid, pidfd, announced};
}

namespace process_start {
namespace {

// The kernel's pidfd information record (linux/pidfd.h of Linux 6.15, which
// the system headers here predate); only its first version is asked for.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

}  // namespace
}  // namespace process_start

std::optional<int> exit_status_from_pidfd(int pidfd) {
    using namespace process_start;
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0 || (info.mask & kPidfdInfoExit) == 0) return std::nullopt;
    return info.exit_code;
}

std::vector<std::string> exec_candidates(const std::string& program, const char* search_path) {
    if (program.empty()) return {};  // nothing to run: "No such file or directory"
    if (program.find('/') != std::string::npos) return {program};
    std::string dirs = search_path != nullptr ? search_path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back(dir.empty() ? program : dir + (dir.back() == '/' ? "" : "/") + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// write(2) without letting SIGPIPE reach the process: the signal is blocked
// in this thread for the call, and one that the call raised is taken back
// before the mask is restored. Signal dispositions stay untouched (they
// belong to the host process).
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const struct timespec zero {};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

}  // namespace ralo_runtime::detail
