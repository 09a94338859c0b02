#include "ralo_runtime/detail/process_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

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

// Whether `pid`'s environment holds the target's mark.
bool carries(pid_t pid, const Target& target) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Entries end with a NUL; one in front makes the first one like the rest.
    std::string environ(1, '\0');
    char buf[4096];
    ssize_t n = 0;
    while (environ.size() < kEnvironLimit && (n = ::read(fd, buf, sizeof buf)) > 0) environ.append(buf, n);
    ::close(fd);
    std::string needle(1, '\0');
    needle.append(target.name).push_back('=');
    const std::size_t at = environ.find(needle);
    if (at == std::string::npos) return false;
    const std::size_t start = at + needle.size();
    const std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) return false;  // cut at the limit: not an entry the engine wrote
    return !target.tree || names_tree(std::string_view(environ).substr(start, end - start), *target.tree);
}

// One round: true when some process carried the mark.
bool kill_round(const Target& target, pid_t self) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(e->d_name);
        const auto [rest, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || rest != name.data() + name.size() || pid <= 0 || pid == self) continue;
        // Held before the environment is read, so a pid taken by another
        // process meanwhile is never signalled.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (carries(pid, target)) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            found = true;
        }
        ::close(pidfd);
    }
    ::closedir(proc);
    return found;
}

void kill_rounds(const Target& target) noexcept {
    try {
        const pid_t self = ::getpid();
        for (int round = 0; round < kRounds; ++round)
            if (!kill_round(target, self)) return;
    } catch (...) {
        // Out of memory: what was found so far was killed.
    }
}

std::atomic<std::uint64_t> last_tree{0};

}  // namespace
}  // namespace marked

const std::string& process_mark() {
    static const std::string mark = marked::make_mark();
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

// grep reports every environment holding an entry of that name; its own
// and the shell's do not.
const char* const kKillMarkedScript =
    "n=0\n"
    "while [ $n -lt 8 ]; do\n"
    "  f=$(grep -lsz -- \"^$1=\" /proc/[0-9]*/environ 2>/dev/null)\n"
    "  [ -n \"$f\" ] || break\n"
    "  for x in $f; do x=${x#/proc/}; kill -9 \"${x%/environ}\" 2>/dev/null; done\n"
    "  n=$((n+1))\n"
    "done\n";

}  // namespace ralo_runtime::detail
