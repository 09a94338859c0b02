#pragma once

// The command line of a configured shell: which program runs, how a command
// prefix is joined to the command and which flags hand the text to the shell.

#include "ralo_runtime/process.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_agent::tools::shell {

// The program to run: `shell_path` as given when it holds a non-blank
// character, else "bash".
std::string program(const std::optional<std::string>& shell_path);

// The lower-cased (ASCII only) file stem of `program`: "bash", "pwsh",
// "powershell", "cmd" or anything else (a POSIX shell).
std::string shell_kind(std::string_view program);

// The child-process command for `command`; only the program and the
// arguments are set (no directory, streams, group or kill-on-drop).
ralo_runtime::Command command(const std::optional<std::string>& shell_path, std::string_view command,
                              const std::optional<std::string>& command_prefix);

// When a start failed for want of file descriptors (the process's limit
// or the system's), what to tell the user in place of "install Bash": the
// shell is there, the descriptors are not. `start_error` is the start's
// error text; none for any other failure.
std::optional<std::string> out_of_descriptors(std::string_view program, std::string_view start_error);

// How a command that a signal ended is reported: "Command terminated by
// signal SIGSEGV" (the signal's number where it has no name).
std::string terminated_by_signal(int signal);

// Once the shell has ended, its output is not waited for any more: a job it
// left in the background may hold the pipes for as long as it runs.
// Takes what the pipes hold already (what the shell and its foreground
// programs wrote), and what comes within a short grace (a job that sends
// its output elsewhere holds the pipe until its redirection), at most a
// bounded amount, handing each chunk to `add`. A pipe at its end is closed; one still held open is
// read and dropped in the background from then on, so that the job goes
// on running, neither blocked nor cut off. Whether something still held a
// pipe, and the processes that did (as far as they could be found). The
// pipes are the caller's: `out` and `err` may be empty, and are empty
// after the call.
struct HeldOutput {
    bool held = false;
    std::vector<pid_t> holders;
};
ralo_runtime::Task<HeldOutput> take_rest_of_output(std::optional<ralo_runtime::PipeReader>* out,
                                                   std::optional<ralo_runtime::PipeReader>* err,
                                                   std::function<void(std::string)> add);

// What the answer tells when a background process holds the output.
std::string held_output_notice(const std::vector<pid_t>& holders);

}  // namespace ralo_agent::tools::shell
