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
    std::string_view rest = stat.substr(name_end + 1);
    for (auto& field : fields) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t stop = std::min(rest.find(' '), rest.size());
        field = rest.substr(0, stop);
        rest.remove_prefix(stop);
    }
    if (fields[0].empty() || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return 0;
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
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

}  // namespace ralo_runtime::detail

