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

#include "ralo_runtime/detail/own_fd.hpp"
#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/process_watchdog.hpp"
#include "ralo_runtime/process_testing.hpp"

namespace ralo_runtime::detail {

namespace process_groups {
namespace {

constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)

struct Group {
    OwnFd leader;  // a pidfd of the process that made the group
    std::vector<std::uint64_t> trees;
};

struct Record {
    std::mutex mu;
    std::map<pid_t, Group> groups;
    OwnFd socket;  // the watchdog's input
    bool unavailable = false;  // could not be started: not tried again
};

Record& record();

// A child forked without exec must not hold the watchdog's input, nor
// touch the groups of its parent. The lock, held across the fork, keeps
// the socket from being made and not yet on record at that moment; the
// child closes it and starts no watchdog (the engine does not run in a
// forked child).
void before_fork() { record().mu.lock(); }
void after_fork_in_parent() { record().mu.unlock(); }
void after_fork_in_child() {
    Record& r = record();
    r.socket.close();
    for (auto& [id, group] : r.groups) group.leader.close();
    r.groups.clear();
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

// Under the record's lock: a watchdog with the whole record.
void start_watchdog(Record& r) {
    std::vector<std::pair<pid_t, int>> groups;
    for (const auto& [id, group] : r.groups)
        if (group.leader.still_ours()) groups.emplace_back(id, group.leader.fd);
    const auto started = detail::start_watchdog(process_mark_name(), groups);
    if (!started) {
        r.unavailable = true;
        return;
    }
    r.socket = *started;
}

// Under the record's lock: a watchdog whose input is still the engine's.
// A number the host has closed (and maybe opened again for its own) is
// left alone, and a fresh watchdog takes the record; the one that lost its
// input still ends its groups once the host has ended.
void ensure_watchdog(Record& r) {
    if (!r.socket.empty() && !r.socket.still_ours()) r.socket = {};
    if (r.socket.empty() && !r.unavailable) start_watchdog(r);
}

// Under the record's lock. A watchdog that is gone (killed by someone), or
// whose input is no longer the engine's, is replaced when a group is added
// (the new one is given the whole record); a departure only leaves it out.
// A full socket (a watchdog that stopped reading) loses the message rather
// than hold up the engine.
void tell(Record& r, char op, pid_t group, const OwnFd& leader) {
    if (op == '+') ensure_watchdog(r);
    else if (!r.socket.empty() && !r.socket.still_ours()) r.socket = {};
    if (r.socket.empty()) return;
    int fd = -1;
    if (op == '+') {
        // Nothing to hand over: the mark still finds the group's processes.
        if (!leader.still_ours()) return;
        fd = leader.fd;
    }
    if (tell_watchdog(r.socket.fd, op, group, fd) || (errno != EPIPE && errno != ECONNRESET)) return;
    r.socket.close();
    if (op == '+') start_watchdog(r);
}

// Under the record's lock: the group leaves the record.
std::map<pid_t, Group>::iterator forget(Record& r, std::map<pid_t, Group>::iterator it) {
    tell(r, '-', it->first, {});
    it->second.leader.close();
    return r.groups.erase(it);
}

// Under the record's lock: `sig` to the group; an empty one is forgotten,
// and so is one whose leader's pidfd is no longer the engine's (the mark
// still finds its processes).
std::map<pid_t, Group>::iterator signal_recorded(Record& r, std::map<pid_t, Group>::iterator it, int sig) {
    if (!it->second.leader.still_ours()) return forget(r, it);
    const int err = signal_group(it->second.leader.fd, sig);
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
    ensure_watchdog(r);
    plan.new_group = true;
    plan.announce_fd = r.socket.fd;
    const Started started = start_process(plan);
    command_started(started.pid);
    const OwnFd leader = OwnFd::of(::fcntl(started.pidfd, F_DUPFD_CLOEXEC, 3));
    if (leader.empty()) {
        // Not on record: its own Child still ends it, and the mark what it
        // starts.
        if (started.announced) tell(r, '-', started.pid, {});
        return started;
    }
    // The number can be on record still only for a group that has emptied
    // since (a number in use as a group's is never given out): the
    // watchdog has taken the new one in its place.
    if (const auto old = r.groups.find(started.pid); old != r.groups.end()) {
        old->second.leader.close();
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
