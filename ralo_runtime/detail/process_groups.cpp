#include "ralo_runtime/detail/process_groups.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/process_testing.hpp"

extern char** environ;

namespace ralo_runtime::detail {

namespace process_groups {
namespace {

// Keeps the groups it is told of and kills those left at the end of its
// input. Interrupts and hang-ups aimed at the terminal's foreground group do
// not reach it (a group of its own), nor would they stop it.
constexpr const char* kWatchdogScript =
    "trap '' INT HUP\n"
    "g=' '\n"
    "while read -r l; do\n"
    "  case $l in\n"
    "    +*) g=\"$g${l#+} \" ;;\n"
    "    -*) x=${l#-}; case $g in *\" $x \"*) g=\"${g%% $x *} ${g#* $x }\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for x in $g; do kill -9 \"-$x\" 2>/dev/null; done\n";

struct Record {
    std::mutex mu;
    // Each group on record, and whether its leader has been reaped.
    std::map<pid_t, bool> groups;
    int pipe = -1;   // the watchdog's input, non-blocking
    pid_t watchdog = -1;
    int watchdog_fd = -1;  // its pidfd
    bool unavailable = false;  // no shell to run it: not tried again
};

Record& record();

// A child forked without exec must not hold the watchdog's input: the
// watchdog would wait for that child's end too before it kills what the
// engine started. The lock, held across the fork, keeps the pipe from being
// made and not yet on record at that moment; the child closes it and starts
// no watchdog (the engine does not run in a forked child).
void before_fork() { record().mu.lock(); }
void after_fork_in_parent() { record().mu.unlock(); }
void after_fork_in_child() {
    Record& r = record();
    if (r.pipe >= 0) ::close(r.pipe);
    if (r.watchdog_fd >= 0) ::close(r.watchdog_fd);
    r.pipe = r.watchdog_fd = r.watchdog = -1;
    r.unavailable = true;
    r.mu.unlock();
}

// Never destroyed: the exit path may still walk it.
Record& record() {
    static auto* const r = [] {
        auto* made = new Record();
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return made;
    }();
    return *r;
}

bool group_empty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// A descriptor above the standard ones, so that the watchdog's dup2 onto its
// standard input cannot collide with it.
int above_standard(int fd) {
    if (fd >= 3) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return high;
}

void write_line(Record& r, char op, pid_t group, bool may_replace = true);

// Under the record's lock.
void start_watchdog(Record& r) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const int read_end = above_standard(p[0]);
    const int write_end = above_standard(p[1]);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        return;
    }
    // Then what left the groups but carries the mark.
    const std::string script = std::string(kWatchdogScript) + kKillMarkedScript;
    const std::string mark_name = process_mark_name();
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", mark_name.c_str(), nullptr};
    StartPlan plan;
    plan.paths = {"/bin/sh"};
    plan.argv = const_cast<char* const*>(argv);
    plan.envp = environ;
    plan.fd_steps = {{FdStep::dup_to, read_end, 0}, {FdStep::open_null, -1, 1}, {FdStep::open_null, -1, 2}};
    plan.cwd = "/";
    plan.new_group = true;
    try {
        const Started started = start_process(plan);
        r.watchdog = started.pid;
        r.watchdog_fd = started.pidfd;
    } catch (const std::exception&) {
        r.unavailable = true;
        ::close(read_end);
        ::close(write_end);
        return;
    }
    ::close(read_end);
    ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    r.pipe = write_end;
    for (const auto& [group, reaped] : r.groups) write_line(r, '+', group, false);
}

// A watchdog that is gone (killed by someone) is reaped and replaced.
void replace_watchdog(Record& r) {
    ::close(r.pipe);
    r.pipe = -1;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(r.watchdog), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(r.watchdog_fd);
    r.watchdog = r.watchdog_fd = -1;
    start_watchdog(r);
}

// Under the record's lock; a new watchdog is given the whole record once.
// A full pipe (a watchdog that stopped reading)
// loses the line rather than hold up the engine.
void write_line(Record& r, char op, pid_t group, bool may_replace) {
    if (r.pipe < 0) return;
    const std::string line = op + std::to_string(group) + "\n";
    if (write_no_sigpipe(r.pipe, line.data(), line.size()) < 0 && errno == EPIPE && may_replace) replace_watchdog(r);
}

}  // namespace
}  // namespace process_groups

Started start_recorded_group(StartPlan plan) {
    using namespace process_groups;
    Record& r = record();
    // Held across the start: the pipe the child writes to stays the
    // watchdog's, and the group is on record before another thread would
    // give a new watchdog the record.
    std::lock_guard lock(r.mu);
    // Groups whose jobs have all ended since their leader was reaped.
    for (auto it = r.groups.begin(); it != r.groups.end();) {
        if (it->second && group_empty(it->first)) {
            write_line(r, '-', it->first);
            it = r.groups.erase(it);
        } else {
            ++it;
        }
    }
    if (r.pipe < 0 && !r.unavailable) start_watchdog(r);
    plan.new_group = true;
    plan.announce_fd = r.pipe;
    const Started started = start_process(plan);
    command_started(started.pid);
    r.groups.insert_or_assign(started.pid, false);
    // A watchdog gone meanwhile is replaced with the whole record.
    if (!started.announced) write_line(r, '+', started.pid);
    return started;
}

void group_leader_reaped(pid_t group) {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    const auto it = r.groups.find(group);
    if (it == r.groups.end()) return;
    if (group_empty(group)) {
        write_line(r, '-', group);
        r.groups.erase(it);
        return;
    }
    // Jobs live on in the background: they are the engine's still, and
    // their group id cannot be taken by anyone else while they live.
    it->second = true;
}

void kill_recorded_groups() noexcept {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    for (const auto& [group, reaped] : r.groups) ::kill(-group, SIGKILL);
}

}  // namespace ralo_runtime::detail
