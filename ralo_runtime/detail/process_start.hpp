#pragma once

// The system call that starts a child for `Command::spawn`: a clone that
// hands back a pidfd made with the child itself, so the exit status stays
// readable through it even when someone else reaps the child before the
// engine looks (see `exit_status_from_pidfd`).

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ralo_runtime::detail {

// One step on the child's descriptors, in order.
struct FdStep {
    enum Kind { dup_to, open_null } kind;
    int fd;      // dup_to: the descriptor to copy
    int target;  // the descriptor it becomes (below `close_from`)
};

// Everything the child does between the start and exec, prepared by the
// parent: the child shares the parent's memory until exec and may do nothing
// but system calls.
struct StartPlan {
    std::vector<const char*> paths;  // exec candidates, tried in order
    // When not negative, the program is this open file instead (exec
    // through the descriptor: what runs is the file judged when it was
    // opened, whatever its path names since); close-on-exec.
    int exec_fd = -1;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<FdStep> fd_steps;
    // The descriptors from this one on are closed before exec; those below
    // are what `fd_steps` made (the standard ones, or more).
    int close_from = 3;
    const char* cwd = nullptr;  // none: the parent's
    bool new_group = false;     // leader of a process group of its own
    // SIGKILL to the child when the thread that started it ends (the
    // engine's pool threads live as long as the process).
    bool die_with_parent = false;
    // With `new_group`: the watchdog's socket, to which the child sends its
    // group with a pidfd of itself once it leads the group, before exec (so
    // that the group is on the watchdog's list before the program runs); a
    // child that then fails to start is taken back with "-". None when
    // negative.
    int announce_fd = -1;
};

struct Started {
    pid_t pid;
    int pidfd;  // close-on-exec
    bool announced = false;  // the group reached `announce_fd`
};

// Starts the child. Failures to start, also those of exec, throw `os_error`;
// one entering `plan.cwd` throws a `WorkingDirectoryError` of the same text.
Started start_process(const StartPlan& plan);

// The wait status (as waitpid gives it) of an ended child that someone else
// has reaped, which the kernel keeps with the pidfd (Linux 6.15 and later);
// none where it does not.
std::optional<int> exit_status_from_pidfd(int pidfd);

// The candidate paths for `program`: itself when it holds a "/", else each
// directory of `search_path` (empty entries meaning the current directory)
// joined with it.
std::vector<std::string> exec_candidates(const std::string& program, const char* search_path);

// write(2) without letting SIGPIPE reach the process (EPIPE instead); the
// host's signal dispositions stay untouched.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace ralo_runtime::detail
