#pragma once

// Acting as another local user in a test: a child process forked from the
// test switches to uid and gid 65534 (nobody) and does what the test gives
// it, so the files it makes are really that user's. Only root can switch;
// tests skip with `kCannotSwitch` elsewhere.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <utility>

namespace ralo_runtime::testing {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;
inline constexpr const char* kCannotSwitch = "acting as another user (uid 65534) needs root";

// Whether this process's user namespace maps `id` as a user and as a group
// id (inside `unshare --user --map-root-user` only root's own is), so files
// can be given to it and a child can switch to it.
inline bool maps_id(unsigned long id) {
    for (const char* table : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
        std::ifstream in(table);
        if (!in) continue;
        bool mapped = false;
        unsigned long inside = 0, outside = 0, count = 0;
        while (in >> inside >> outside >> count) mapped = mapped || (id >= inside && id - inside < count);
        if (!mapped) return false;
    }
    return true;
}

// Root, with `id` mapped: the test may give files to `id` and act as it.
inline bool can_act_as(unsigned long id) { return ::geteuid() == 0 && maps_id(id); }

inline bool can_switch_user() { return can_act_as(kOtherUid); }

namespace other_user_detail {

// In the forked child: no supplementary groups, then gid, then uid, each by
// a raw system call (the child has one thread, so nothing else must follow).
// The child then ends with the test process, should that die first (set
// after the switch, which clears it).
inline bool become_user(pid_t parent, uid_t uid, gid_t gid) {
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setgid, gid) == 0 &&
           ::syscall(SYS_setuid, uid) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

inline bool become_other_user(pid_t parent) { return become_user(parent, kOtherUid, kOtherGid); }

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace other_user_detail

// Runs `work` as uid and gid in a child (no supplementary groups) and waits
// for it; true when the switch worked and `work` returned true. `work` runs
// between fork and exit: system calls on paths made before the fork, no
// allocation (unless the test runs alone in its process, as CTest runs it).
inline bool as_user(uid_t uid, gid_t gid, const std::function<bool()>& work) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(other_user_detail::become_user(parent, uid, gid) && work() ? 0 : 1);
    return other_user_detail::wait_exit(pid) == 0;
}

// The same as the other user (uid and gid 65534).
inline bool as_other_user(const std::function<bool()>& work) { return as_user(kOtherUid, kOtherGid, work); }

// The other user doing `step` over and over in a child, from when `start`
// returns until the value goes away (the child is killed and reaped then).
// `start` returns only once the child switched users and ran `setup`, so
// the test's rounds all meet the other user at work.
class OtherUserLoop {
public:
    OtherUserLoop(std::function<bool()> setup, std::function<void()> step)
        : setup_(std::move(setup)), step_(std::move(step)) {}
    OtherUserLoop(const OtherUserLoop&) = delete;
    OtherUserLoop& operator=(const OtherUserLoop&) = delete;
    ~OtherUserLoop() { stop(); }

    // True when the child is at work.
    bool start() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return false;
        }
        if (pid_ == 0) {
            ::close(ready[0]);
            if (!other_user_detail::become_other_user(parent) || !setup_()) ::_exit(1);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            for (;;) step_();
        }
        ::close(ready[1]);
        char byte = 0;
        ssize_t n;
        do {
            n = ::read(ready[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        return n == 1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        other_user_detail::wait_exit(pid_);
        pid_ = -1;
    }

private:
    std::function<bool()> setup_;
    std::function<void()> step_;
    pid_t pid_ = -1;
};

}  // namespace ralo_runtime::testing
