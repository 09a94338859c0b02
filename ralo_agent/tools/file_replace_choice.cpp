#include "ralo_agent/tools/file_replace_choice.hpp"

#include "ralo_agent/tools/file_change_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

namespace ralo_agent::tools::file_write::detail {

namespace {

// Should another program open the file in the instant a lease is held, the
// system sends the lease's owner a notice: this signal, which stops nothing
// should it ever be delivered, rather than SIGIO.
constexpr int kNotice = SIGURG;

sigset_t notice_only() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, kNotice);
    return set;
}

// Keeps the notice from being delivered on this thread for one scope; the
// thread has its own mask back after.
class NoticeBlocked {
public:
    NoticeBlocked() {
        const sigset_t only = notice_only();
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &only, &before_) == 0;
    }
    ~NoticeBlocked() {
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    NoticeBlocked(const NoticeBlocked&) = delete;
    NoticeBlocked& operator=(const NoticeBlocked&) = delete;

    bool blocked() const { return blocked_; }

private:
    sigset_t before_{};
    bool blocked_ = false;
};

// Whether that signal is pending for this thread or the process already:
// one the host's, which the engine must leave where it is.
bool notice_pending() {
    sigset_t pending;
    return ::sigpending(&pending) != 0 || ::sigismember(&pending, kNotice) != 0;
}

// Takes the notice a broken lease on `fd` left pending for this thread. A
// standard signal is pending once at most in each queue, and the thread's
// own queue is taken before the process's, so one look takes it. One the
// host sent in the meantime goes back to the process as it came.
void take_notice(int fd) {
    const sigset_t only = notice_only();
    const timespec now{};
    siginfo_t info{};
    int got;
    do got = ::sigtimedwait(&only, &info, &now);
    while (got < 0 && errno == EINTR);
    if (got != kNotice || (info.si_code == POLL_MSG && info.si_fd == fd)) return;
    ::syscall(SYS_rt_sigqueueinfo, ::getpid(), kNotice, &info);
}

// Takes the lease `type` and gives it back: 0, why it was refused, or -1
// when no lease is asked because its notice could not be kept to this
// thread. The lease's set-up keeps an owner the descriptor already has, and
// giving a lease back clears the owner and the signal, so both are set
// before each lease. The descriptor is the engine's own, opened for this
// look, so nothing else of the process follows its owner.
int lease_refusal(int fd, int type) {
    const f_owner_ex self{F_OWNER_TID, ::gettid()};
    if (::fcntl(fd, F_SETOWN_EX, &self) != 0 || ::fcntl(fd, F_SETSIG, kNotice) != 0) return -1;
    if (::fcntl(fd, F_SETLEASE, type) != 0) return errno;
    if (type == F_WRLCK) failing(testing::Step::lease_held);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}

Held held_by(int fd) {
    const int write_lease = lease_refusal(fd, F_WRLCK);
    if (write_lease == 0) return Held::by_nobody;
    if (write_lease != EAGAIN) return Held::unknown;
    const int read_lease = lease_refusal(fd, F_RDLCK);
    if (read_lease == 0) return Held::for_reading;
    return read_lease == EAGAIN ? Held::for_writing : Held::unknown;
}

}  // namespace

Held held_for(int fd) {
    // The engine is a guest in the host's process: the notice of a lease
    // broken reaches only this thread, which takes it before the thread
    // has its mask back, so that no handler of the host's ever runs for it.
    const NoticeBlocked blocked;
    if (!blocked.blocked() || notice_pending()) return Held::unknown;
    const Held held = held_by(fd);
    take_notice(fd);
    return held;
}

bool renamed_when(Held held) { return held != Held::for_writing; }

ralo_runtime::Fd reopen(int fd, const std::filesystem::path& target, const struct stat& st, int flags) {
    const auto open_retry = [flags](const char* path) {
        int got;
        do got = ::open(path, flags);
        while (got < 0 && errno == EINTR);
        return ralo_runtime::Fd(got);
    };
    ralo_runtime::Fd again = open_retry(fmt::format("/proc/self/fd/{}", fd).c_str());
    if (again || errno != ENOENT) return again;
    // Without /proc, the name, while it still shows the same file.
    again = open_retry(target.c_str());
    struct stat now {};
    if (again && (::fstat(again.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        again.reset();
        errno = ESTALE;
    }
    return again;
}

}  // namespace ralo_agent::tools::file_write::detail
