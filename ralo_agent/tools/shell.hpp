#pragma once

// The command line of a configured shell: which program runs, how a command
// prefix is joined to the command and which flags hand the text to the shell.

#include "ralo_runtime/process.hpp"

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ralo_agent::tools::shell
