/*
 * Both scans walk the numeric entries of /proc and read each process's own files: its stat line
 * for state and group, or the links in its fd directory for the pipes it holds. Processes come and
 * go during a walk, so an entry that cannot be opened is skipped and the result is no atomic
 * snapshot. If /proc itself cannot be opened, the result is empty, just as when nothing is found.
 */
#include "ralo_runtime/detail/proc_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace ralo_runtime::detail {

namespace {

// The group of a process that is no zombie; 0 for a zombie or a process
// that is gone.
pid_t live_group_of(std::string_view pid) {
    const std::string path = "/proc/" + std::string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (name) state ppid pgrp …": the name may hold anything, ")" too.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return 0;
    // After the name: the state, the parent's pid, the group.
    std::string_view fields[3];
    // For "42 (a) b) S 1 42 0" the last ")" leaves " S 1 42 0", so the fields become "S", "1" and
    // "42".
    std::string_view rest = stat.substr(name_end + 1);
    for (auto& field : fields) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // With no space left, find gives npos; the clamp to the remaining size keeps remove_prefix
        // in range and leaves later fields empty.
        const std::size_t stop = std::min(rest.find(' '), rest.size());
        field = rest.substr(0, stop);
        rest.remove_prefix(stop);
    }
    if (fields[0].empty() || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return 0;
    // Stays 0 when the group field is missing or no number, and the caller drops 0.
    pid_t group = 0;
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group);
    return group;
}

}  // namespace

std::vector<pid_t> live_group_ids() {
    std::vector<pid_t> groups;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return groups;
    while (const dirent* e = ::readdir(proc)) {
        const std::string_view name(e->d_name);
        if (name.empty() || name.front() < '1' || name.front() > '9') continue;
        if (const pid_t group = live_group_of(name); group > 0) groups.push_back(group);
    }
    ::closedir(proc);
    // The order matters beyond unique: forget_settled runs a binary search on the result.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

std::vector<pid_t> pipe_holders(ino_t inode) {
    std::vector<pid_t> found;
    const std::string target = "pipe:[" + std::to_string(inode) + "]";
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        const std::string_view name(e->d_name);
        pid_t pid = 0;
        const auto [rest, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || rest != name.data() + name.size() || pid <= 0 || pid == self) continue;
        const std::string dir = "/proc/" + std::string(name) + "/fd";
        DIR* fds = ::opendir(dir.c_str());
        if (fds == nullptr) continue;
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            const std::string path = dir + "/" + f->d_name;
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            // readlink writes no terminator, so n bounds the text; a link cut off at 64 bytes is
            // longer than any target and cannot match.
            if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
                found.push_back(pid);
                // One match is enough, so a process holding both ends is listed once.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace ralo_runtime::detail
