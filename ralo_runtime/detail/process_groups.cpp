#include "ralo_runtime/detail/process_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ralo_runtime/detail/proc_scan.hpp"
#include "ralo_runtime/detail/own_fd.hpp"
#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/process_watchdog.hpp"
#include "ralo_runtime/detail/watchdog_protocol.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/process_testing.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_runtime::detail {

namespace process_groups {
namespace {

constexpr unsigned kSignalGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9)
// After a program that did not report in time, the next start waits this
// long, unless the program's file changed meanwhile (an upgrade): trying
// at every command would cost every command the same wait.
constexpr auto kRetrySlowAfter = std::chrono::seconds(60);

struct Group {
    OwnFd leader;  // a pidfd of the process that made the group
    std::vector<std::uint64_t> trees;
    bool killed = false;  // SIGKILL went to it: it ends without the watchdog
    // Its leader has ended: what is left are jobs that outlived it, and
    // zombies among them are no reason to keep following it.
    bool leader_gone = false;
};

struct Record {
    std::mutex mu;
    std::map<pid_t, Group> groups;
    OwnFd socket;    // the watchdog's input
    OwnFd watchdog;  // a pidfd of the watchdog, when it sent one
    // A thread is starting a watchdog, outside the lock (a fork of the host
    // takes the lock and must not wait for a start); others wait for it
    // on `started`, within the start's own bound.
    bool starting = false;
    std::condition_variable started;
    bool forked = false;  // a child forked without exec: no engine here
    // After a start that timed out: not tried again before then, unless
    // the program's file is no longer `slow_program`.
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::optional<std::string> slow_program;
    std::string failure;  // why the last start failed
    std::size_t users = 0;
};

// Why commands run without a watchdog, for the host, once per process.
struct Notice {
    std::mutex mu;
    std::atomic<bool> pending{false};
    bool told = false;
    std::string text;
};

Notice& notice() {
    static auto* const n = new Notice();
    return *n;
}

void note_unwatched(const std::string& why) {
    Notice& n = notice();
    std::lock_guard lock(n.mu);
    if (n.told) return;
    n.told = true;
    n.text = "commands run without the exit watchdog (" + why +
             "): should this process be killed or end through os._exit, what they started in the background "
             "or moved out of their process group keeps running. To have the watchdog, reinstall the ralo_sdk "
             "package (its program ralo-watchdog belongs beside the module); without it, call close() on each "
             "session before the process exits, which ends its commands. To silence this warning: "
             "warnings.filterwarnings(\"ignore\", message=\"commands run without the exit watchdog\", "
             "category=RuntimeWarning, module=\"ralo_sdk\"), or the option "
             "-W \"ignore:commands run without the exit watchdog:RuntimeWarning:ralo_sdk\"";
    n.pending.store(true, std::memory_order_release);
}

Record& record();

// A child forked without exec must not hold the watchdog's input, nor
// touch the groups of its parent; the engine does not run in it. The lock,
// held across the fork, keeps the record whole at that moment. (A start
// in progress in another thread holds its descriptors outside the record:
// the child keeps copies of those, close-on-exec, which it never uses.)
void before_fork() { record().mu.lock(); }
void after_fork_in_parent() { record().mu.unlock(); }
void after_fork_in_child() {
    Record& r = record();
    r.socket.close();
    r.watchdog.close();
    for (auto& [id, group] : r.groups) group.leader.close();
    r.groups.clear();
    r.forked = true;
    r.starting = false;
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

bool own_child(const OwnFd& watchdog);

// Under the record's lock: whether a start may be tried now.
bool may_start(const Record& r) {
    if (r.forked) return false;
    if (!r.retry_at || std::chrono::steady_clock::now() >= *r.retry_at) return true;
    return watchdog_program_identity() != r.slow_program;
}

// Under the record's lock (`lock`): a watchdog whose input is still the
// engine's, started when there is none. A number the host has closed (and
// maybe opened again for its own) is left alone, and a fresh watchdog takes
// the record; the one that lost its input still ends its groups once the
// host has ended. The start runs with the lock let go of (it waits for
// the program, within its bound), and one thread starts at a time; the
// others wait for its outcome, also within that bound, rather than start
// another. A failed start is tried again at a later command.
void ensure_watchdog(std::unique_lock<std::mutex>& lock, Record& r) {
    if (!r.socket.empty() && !r.socket.still_ours()) {
        r.socket = {};
        r.watchdog.close();
    }
    if (!r.socket.empty() || r.forked) return;
    if (r.starting) {
        r.started.wait_for(lock, std::chrono::milliseconds(kWatchdogReadyMs) + std::chrono::seconds(2),
                           [&] { return !r.starting; });
        return;
    }
    if (!may_start(r)) return;
    r.starting = true;
    lock.unlock();
    WatchdogStart made;
    try {
        made = start_watchdog(process_mark_name());
    } catch (const std::exception& e) {  // out of memory
        made.failure = e.what();
    }
    lock.lock();
    r.starting = false;
    r.started.notify_all();
    if (!made.socket) {
        r.failure = made.failure;
        if (made.slow) {
            r.retry_at = std::chrono::steady_clock::now() + kRetrySlowAfter;
            r.slow_program = watchdog_program_identity();
        } else {
            r.retry_at.reset();
        }
        return;
    }
    r.retry_at.reset();
    r.socket = *made.socket;
    r.watchdog = made.process;
    // A watchdog that settled elsewhere never becomes this process's child
    // (an orphan moves up the tree, never down): its pidfd is of no use.
    if (!own_child(r.watchdog)) r.watchdog.close();
    // The whole record, as it is now (it may have changed during the start).
    for (const auto& [id, group] : r.groups)
        if (group.leader.still_ours()) (void)tell_watchdog(r.socket.fd, watchdog_protocol::kGroup, id, group.leader.fd);
}

// Whether the watchdog is this process's own child: a host that is PID 1
// of its namespace, or a child subreaper, inherits it when it settles.
bool own_child(const OwnFd& watchdog) {
    constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
    if (watchdog.empty() || !watchdog.still_ours()) return false;
    siginfo_t info{};
    return ::waitid(kByPidfd, static_cast<id_t>(watchdog.fd), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Under the record's lock: a watchdog that is the host's own child leaves
// once no user holds it and every group on record was killed (each ends
// without it) — so that a host that waits for all its children (a PID 1
// that reaps, a subreaper's shutdown) is not held up by it. It is reaped
// here, on the blocking pool, should the host not reap it first. The next
// command starts a fresh one.
void leave_if_unused(Record& r) {
    if (r.users != 0 || r.socket.empty() || r.forked) return;
    for (const auto& [id, group] : r.groups)
        if (!group.killed) return;
    if (!own_child(r.watchdog)) return;
    if (r.socket.still_ours()) (void)tell_watchdog(r.socket.fd, watchdog_protocol::kLeave, 0, -1);
    r.socket.close();
    OwnFd gone = std::exchange(r.watchdog, {});
    try {
        run_blocking([gone]() mutable {
            constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
            pollfd ended{gone.fd, POLLIN, 0};
            if (gone.still_ours() && ::poll(&ended, 1, 2000) == 1) {
                siginfo_t info{};
                (void)::waitid(kByPidfd, static_cast<id_t>(gone.fd), &info, WEXITED | WNOHANG);
            }
            gone.close();
        });
    } catch (...) {
        gone.close();  // out of memory: the host reaps it, or the zombie stays
    }
}

// Under the record's lock. A watchdog that is gone (killed by someone), or
// whose input is no longer the engine's, loses the message: a departure
// only leaves it out, and an addition is followed by a fresh start by the
// caller. A full socket (a watchdog that stopped reading) loses the
// message rather than hold up the engine. Whether the watchdog's input
// broke.
bool tell(Record& r, char op, pid_t group, const OwnFd& leader) {
    if (!r.socket.empty() && !r.socket.still_ours()) {
        r.socket = {};
        r.watchdog.close();
        return op == '+';
    }
    if (r.socket.empty()) return false;
    int fd = -1;
    if (op == '+') {
        // Nothing to hand over: the mark still finds the group's processes.
        if (!leader.still_ours()) return false;
        fd = leader.fd;
    }
    if (tell_watchdog(r.socket.fd, op, group, fd) || (errno != EPIPE && errno != ECONNRESET)) return false;
    r.socket.close();
    r.watchdog.close();
    return op == '+';
}

// Under the record's lock: the group leaves the record.
std::map<pid_t, Group>::iterator forget(Record& r, std::map<pid_t, Group>::iterator it) {
    (void)tell(r, '-', it->first, {});
    it->second.leader.close();
    it = r.groups.erase(it);
    leave_if_unused(r);
    return it;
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
    if (sig == SIGKILL && err == 0) it->second.killed = true;
    return std::next(it);
}

// Whether the group is one of `tree` (of any, without one).
bool in_tree(const Group& group, std::optional<std::uint64_t> tree) {
    return !tree || std::find(group.trees.begin(), group.trees.end(), *tree) != group.trees.end();
}

// Under the record's lock: the groups whose leader has ended and in which
// only zombies are left (or nothing) leave the record, those of `tree`
// only when one is given. A zombie keeps its group in being until it is
// reaped — in a host that inherits orphans and never waits for them, for
// ever — so the kernel alone would keep every such group, and its pidfd,
// on record. A group leaves only when two looks through the processes in
// a row find no live member: a job that forked and ended while the first
// was under way leaves a child the second sees. Whether a group of the
// tree whose leader has ended is still on record.
bool forget_settled(Record& r, std::optional<std::uint64_t> tree) {
    const auto lingers = [&](const Group& g) { return g.leader_gone && in_tree(g, tree); };
    std::vector<pid_t> idle;
    for (int look = 0; look < 2; ++look) {
        bool any = false;
        for (const auto& [id, group] : r.groups) any = any || lingers(group);
        if (!any) return false;
        const std::vector<pid_t> live = live_group_ids();
        std::vector<pid_t> found;
        for (const auto& [id, group] : r.groups)
            if (lingers(group) && !std::binary_search(live.begin(), live.end(), id) &&
                (look == 0 || std::binary_search(idle.begin(), idle.end(), id)))
                found.push_back(id);
        idle = std::move(found);  // in order: the record is sorted by number
        if (idle.empty()) return true;
    }
    for (const pid_t id : idle)
        if (const auto it = r.groups.find(id); it != r.groups.end()) forget(r, it);
    for (const auto& [id, group] : r.groups)
        if (lingers(group)) return true;
    return false;
}

// The groups of `tree` (of any, without one) that have emptied leave the
// record, zombies aside; with `wait`, looked at again for a moment while
// one whose leader has ended is left (SIGKILL takes a moment to end a
// process; one stuck in the kernel is not waited for). A blocking call.
void forget_ended(std::optional<std::uint64_t> tree, bool wait) noexcept {
    Record& r = record();
    try {
        for (int round = 0; round < 200; ++round) {
            {
                std::lock_guard lock(r.mu);
                for (auto it = r.groups.begin(); it != r.groups.end();)
                    it = in_tree(it->second, tree) ? signal_recorded(r, it, 0) : std::next(it);
                if (!forget_settled(r, tree) || !wait) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        // Out of memory: the next command's start looks again.
    }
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
    std::unique_lock lock(r.mu);
    // Groups whose jobs have all ended since their leader was reaped.
    for (auto it = r.groups.begin(); it != r.groups.end();) it = signal_recorded(r, it, 0);
    (void)forget_settled(r, std::nullopt);
    ensure_watchdog(lock, r);
    if (r.socket.empty() && !r.forked) note_unwatched(r.failure.empty() ? "it is being started" : r.failure);
    plan.new_group = true;
    plan.announce_fd = r.socket.fd;
    const Started started = start_process(plan);
    command_started(started.pid);
    const OwnFd leader = OwnFd::of(::fcntl(started.pidfd, F_DUPFD_CLOEXEC, 3));
    if (leader.empty()) {
        // Not on record: its own Child still ends it, and the mark what it
        // starts.
        if (started.announced) (void)tell(r, '-', started.pid, {});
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
    // A watchdog gone meanwhile is replaced, and given the whole record.
    if (!started.announced && tell(r, '+', started.pid, leader)) ensure_watchdog(lock, r);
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
    it->second.leader_gone = true;
    (void)signal_recorded(r, it, 0);
    const auto left = r.groups.find(group);
    if (left == r.groups.end()) return;
    // Left to jobs that outlived it: followed while one of them runs. A
    // group that was killed is looked at until it has emptied.
    if (exiting()) return;
    try {
        run_blocking([killed = left->second.killed] { forget_ended(std::nullopt, killed); });
    } catch (...) {
        // Out of memory: the next command's start looks again.
    }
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
    leave_if_unused(r);
}

void forget_ended_groups_in(std::uint64_t tree) noexcept { process_groups::forget_ended(tree, true); }

void hold_watchdog() noexcept {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    ++r.users;
}

void release_watchdog() noexcept {
    using namespace process_groups;
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.users > 0) --r.users;
    leave_if_unused(r);
}

std::optional<std::string> take_unwatched_notice() {
    using namespace process_groups;
    Notice& n = notice();
    if (!n.pending.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(n.mu);
    if (!n.pending.exchange(false)) return std::nullopt;
    return std::move(n.text);
}

}  // namespace ralo_runtime::detail
