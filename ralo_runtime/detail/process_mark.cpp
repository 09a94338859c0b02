#include "ralo_runtime/detail/process_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ralo_runtime/process_testing.hpp"
#include "ralo_runtime/random.hpp"

namespace ralo_runtime::detail {

namespace marked {
namespace {

constexpr int kRounds = 8;

// Set once a mark has been handed out: before that nothing carries it.
std::atomic<bool> handed_out{false};
// A larger environment is not one the engine gave (execve takes far less).
constexpr std::size_t kEnvironLimit = 8u << 20;

std::string make_mark() { return "RALO_PROCESS_TREE_" + random_hex(16) + "=1"; }

// Which marked processes a round ends: every one, or those of one tree.
struct Target {
    std::string_view name;  // the mark's name
    std::optional<std::uint64_t> tree;
};

// Whether the value of a mark ("1:{id}:{id}…") names `tree`.
bool names_tree(std::string_view value, std::uint64_t tree) {
    const std::string id = ":" + std::to_string(tree);
    for (std::size_t at = value.find(id); at != std::string_view::npos; at = value.find(id, at + 1)) {
        const std::size_t end = at + id.size();
        if (end == value.size() || value[end] == ':') return true;
    }
    return false;
}

// What a look at a process's environment found.
enum class Look { no_mark, mark, unsettled };

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

// Whether an environment that read empty is one the process is between two
// programs of an exec (the new memory in place, its environment not yet
// recorded), rather than one it has not (a zombie, a kernel thread, a
// process started with an empty environment).
bool inside_exec(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return false;
    // The fields after the name: [0] the state (field 3), [6] the flags
    // (field 9), [47] where the environment starts (field 50).
    std::vector<std::string_view> fields;
    for (std::size_t at = name_end + 1; at < stat.size();) {
        while (at < stat.size() && (stat[at] == ' ' || stat[at] == '\n')) ++at;
        const std::size_t next = stat.find_first_of(" \n", at);
        const std::size_t stop = next == std::string_view::npos ? stat.size() : next;
        if (stop > at) fields.push_back(stat.substr(at, stop - at));
        at = stop;
    }
    if (fields.size() < 48 || fields[0] == "Z" || fields[0] == "X") return false;
    unsigned long flags = 0;
    std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), flags);
    return (flags & kKernelThread) == 0 && fields[47] == "0";
}

// Whether `pid`'s environment holds the target's mark.
Look look_at(pid_t pid, const Target& target) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Look::no_mark;
    // Entries end with a NUL; one in front makes the first one like the rest.
    std::string environ(1, '\0');
    char buf[4096];
    ssize_t n = 0;
    while (environ.size() < kEnvironLimit && (n = ::read(fd, buf, sizeof buf)) > 0) environ.append(buf, n);
    ::close(fd);
    // Open, so ours to inspect, yet empty: maybe only for the moment.
    if (environ.size() == 1) return inside_exec(pid) ? Look::unsettled : Look::no_mark;
    std::string needle(1, '\0');
    needle.append(target.name).push_back('=');
    const std::size_t at = environ.find(needle);
    if (at == std::string::npos) return Look::no_mark;
    const std::size_t start = at + needle.size();
    const std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) return Look::no_mark;  // cut at the limit: not an entry the engine wrote
    if (target.tree && !names_tree(std::string_view(environ).substr(start, end - start), *target.tree))
        return Look::no_mark;
    return Look::mark;
}

// One round: whether some process carried the mark, and whether one could
// not be told yet.
struct Round {
    bool found = false;
    bool unsettled = false;
};

// The processes running now, by number.
std::vector<pid_t> list_processes(pid_t self) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(e->d_name);
        const auto [rest, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || rest != name.data() + name.size() || pid <= 0 || pid == self) continue;
        pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

Round kill_round(const Target& target, pid_t self) {
    Round round;
    const std::vector<pid_t> pids = list_processes(self);
    processes_listed();
    for (const pid_t pid : pids) {
        // Held before the environment is read, so a pid taken by another
        // process meanwhile is never signalled.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        switch (look_at(pid, target)) {
            case Look::mark:
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                round.found = true;
                break;
            case Look::unsettled:
                round.unsettled = true;
                break;
            case Look::no_mark:
                break;
        }
        ::close(pidfd);
    }
    return round;
}

// Passes until two in a row find nothing and leave nothing untold: a
// marked process that forks and ends while a pass works through its list
// leaves a child that only the next pass lists. A pass that only met a
// process inside an exec gives it a moment first.
void kill_rounds(const Target& target) noexcept {
    try {
        const pid_t self = ::getpid();
        int quiet = 0;
        for (int round = 0; round < kRounds && quiet < 2; ++round) {
            const Round done = kill_round(target, self);
            quiet = done.found || done.unsettled ? 0 : quiet + 1;
            if (!done.found && done.unsettled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        // Out of memory: what was found so far was killed.
    }
}

std::atomic<std::uint64_t> last_tree{0};

}  // namespace
}  // namespace marked

const std::string& process_mark() {
    // Never destroyed: the kill at exit, and the tree kills a dropped child
    // leaves to the blocking pool, read it while static objects are torn
    // down.
    static const std::string& mark = *new std::string(marked::make_mark());
    marked::handed_out.store(true, std::memory_order_release);
    return mark;
}

std::string process_mark_name() {
    const std::string& mark = process_mark();
    return mark.substr(0, mark.find('='));
}

std::string process_mark_in(const std::vector<std::uint64_t>& trees) {
    std::string entry = process_mark();
    for (const std::uint64_t tree : trees) entry += ":" + std::to_string(tree);
    return entry;
}

std::uint64_t new_tree_id() noexcept { return marked::last_tree.fetch_add(1, std::memory_order_relaxed) + 1; }

void kill_marked_processes() noexcept {
    if (!marked::handed_out.load(std::memory_order_acquire)) return;
    try {
        const std::string name = process_mark_name();
        marked::kill_rounds({name, std::nullopt});
    } catch (...) {
        // Out of memory on the way out: the groups on record were killed.
    }
}

void kill_tree(std::uint64_t tree) noexcept {
    if (!marked::handed_out.load(std::memory_order_acquire)) return;
    try {
        const std::string name = process_mark_name();
        marked::kill_rounds({name, tree});
    } catch (...) {
        // Out of memory: nothing could be looked for.
    }
}

}  // namespace ralo_runtime::detail
