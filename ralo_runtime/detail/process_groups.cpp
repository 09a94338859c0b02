#include "ralo_runtime/detail/process_groups.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/process_watchdog.hpp"
#include "ralo_runtime/process_testing.hpp"

namespace ralo_runtime::detail {

namespace process_groups {
namespace {

constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)

struct Group {
    int leader = -1;  // a pidfd of the process that made the group
    std::vector<std::uint64_t> trees;
};

struct Record {
    std::mutex mu;
    std::map<pid_t, Group> groups;
    int socket = -1;  // the watchdog's input
    pid_t watchdog = -1;
    int watchdog_fd = -1;  // its pidfd
    bool unavailable = false;  // could not be started: not tried again
};

Record& record();

// A child forked without exec must not hold the watchdog's input: the
// watchdog would wait for that child's end too before it kills what the
// engine started. The lock, held across the fork, keeps the socket from
// being made and not yet on record at that moment; the child closes it and
// starts no watchdog (the engine does not run in a forked child).
void before_fork() { record().mu.lock(); }
void after_fork_in_parent() { record().mu.unlock(); }
void after_fork_in_child() {
    Record& r = record();
    if (r.socket >= 0) ::close(r.socket);
    if (r.watchdog_fd >= 0) ::close(r.watchdog_fd);
    for (auto& [id, group] : r.groups) ::close(group.leader);
    r.groups.clear();
    r.socket = r.watchdog_fd = r.watchdog = -1;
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

void tell(Record& r, char op, pid_t group, int leader, bool may_replace = true);

// Under the record's lock.
void start_watchdog(Record& r) {
    std::vector<std::pair<pid_t, int>> groups;
    for (const auto& [id, group] : r.groups) groups.emplace_back(id, group.leader);
    const auto started = detail::start_watchdog(process_mark_name(), groups);
    if (!started) {
        r.unavailable = true;
        return;
    }
    r.watchdog = started->pid;
    r.watchdog_fd = started->pidfd;
    r.socket = started->socket;
}

// A watchdog that is gone (killed by someone) is reaped and replaced.
void replace_watchdog(Record& r) {
    ::close(r.socket);
    r.socket = -1;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(r.watchdog), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(r.watchdog_fd);
    r.watchdog = r.watchdog_fd = -1;
    start_watchdog(r);
}

// Under the record's lock; a new watchdog is given the whole record once.
// A full socket (a watchdog that stopped reading) loses the message rather
// than hold up the engine.
void tell(Record& r, char op, pid_t group, int leader, bool may_replace) {
    if (r.socket < 0) return;
    if (!tell_watchdog(r.socket, op, group, leader) && errno == EPIPE && may_replace) replace_watchdog(r);
}

// Under the record's lock: the group leaves the record.
std::map<pid_t, Group>::iterator forget(Record& r, std::map<pid_t, Group>::iterator it) {
    tell(r, '-', it->first, -1);
    ::close(it->second.leader);
    return r.groups.erase(it);
}

// Under the record's lock: `sig` to the group; an empty one is forgotten.
std::map<pid_t, Group>::iterator signal_recorded(Record& r, std::map<pid_t, Group>::iterator it, int sig) {
    const int err = signal_group(it->second.leader, sig);
    // A kernel that cannot signal a group through a pidfd still tells an
    // empty group by its number; nothing is signalled by it.
    if (err == ESRCH || (err == EINVAL && ::kill(-it->first, 0) != 0 && errno == ESRCH)) return forget(r, it);
    return std::next(it);
}

}  // namespace
}  // namespace process_groups

int signal_group(int pidfd, int sig) noexcept {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, process_groups::kSignalGroup) == 0) return 0;
    return errno;
}

Started start_recorded_group(StartPlan plan, std::vector<std::uint64_t> trees) {
    using namespace process_groups;
    Record& r = record();
    // Held across the start: the socket the child writes to stays the
    // watchdog's, and the group is on record before another thread would
    // give a new watchdog the record.
    std::lock_guard lock(r.mu);
    // Groups whose jobs have all ended since their leader was reaped.
    for (auto it = r.groups.begin(); it != r.groups.end();) it = signal_recorded(r, it, 0);
    if (r.socket < 0 && !r.unavailable) start_watchdog(r);
    plan.new_group = true;
    plan.announce_fd = r.socket;
    const Started started = start_process(plan);
    command_started(started.pid);
    const int leader = ::fcntl(started.pidfd, F_DUPFD_CLOEXEC, 3);
    if (leader < 0) {
        // Not on record: its own Child still ends it, and the mark what it
        // starts.
        if (started.announced) tell(r, '-', started.pid, -1);
        return started;
    }
    // The number can be on record still only for a group that has emptied
    // since (a number in use as a group's is never given out): the
    // watchdog has taken the new one in its place.
    if (const auto old = r.groups.find(started.pid); old != r.groups.end()) {
        ::close(old->second.leader);
        r.groups.erase(old);
    }
    r.groups.emplace(started.pid, Group{leader, std::move(trees)});
    // A watchdog gone meanwhile is replaced with the whole record.
    if (!started.announced) tell(r, '+', started.pid, leader);
    return started;
}

void group_leader_reaped(pid_t group) {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    const auto it = r.groups.find(group);
    if (it == r.groups.end()) return;
    // Jobs that live on in the background keep it; they are the engine's
    // still, and the leader's pidfd reaches them and nothing else.
    (void)signal_recorded(r, it, 0);
}

void kill_recorded_groups() noexcept {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    for (auto it = r.groups.begin(); it != r.groups.end();) it = signal_recorded(r, it, SIGKILL);
}

void kill_recorded_groups_in(std::uint64_t tree) noexcept {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    for (auto it = r.groups.begin(); it != r.groups.end();) {
        const auto& trees = it->second.trees;
        if (std::find(trees.begin(), trees.end(), tree) != trees.end()) it = signal_recorded(r, it, SIGKILL);
        else ++it;
    }
}

}  // namespace ralo_runtime::detail
