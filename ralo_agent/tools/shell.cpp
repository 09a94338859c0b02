#include "ralo_agent/tools/shell.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <errno.h>
#include <string.h>

#include <vector>

namespace ralo_agent::tools::shell {

namespace {

// The file name of `p` under the path rules: empty components and inner "."
// components do not count; no name for "/", "." or a trailing "..".
std::optional<std::string_view> file_name(std::string_view p) {
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view c = p.substr(i, j - i);
        const bool leading_dot = c == "." && i == 0;
        if (!c.empty() && (c != "." || leading_dot)) comps.push_back(c);
        i = j + 1;
    }
    if (comps.empty()) return std::nullopt;
    const std::string_view last = comps.back();
    if (last == "." || last == "..") return std::nullopt;
    return last;
}

std::string_view file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::string program(const std::optional<std::string>& shell_path) {
    if (shell_path && !ralo_ai::unicode::is_blank(*shell_path)) return *shell_path;
    return "bash";
}

std::string shell_kind(std::string_view program) {
    const auto name = file_name(program);
    if (!name) return {};
    std::string kind = ralo_runtime::json::utf8_lossy(file_stem(*name));
    for (char& c : kind)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return kind;
}

ralo_runtime::Command command(const std::optional<std::string>& shell_path, std::string_view command,
                              const std::optional<std::string>& command_prefix) {
    const std::string prog = program(shell_path);
    const std::string kind = shell_kind(prog);
    std::string text;
    if (command_prefix) {
        text = *command_prefix;
        text += kind == "cmd" ? " & " : "\n";
    }
    text += command;
    ralo_runtime::Command cmd(prog);
    if (kind == "pwsh" || kind == "powershell")
        cmd.arg("-NoProfile").arg("-NonInteractive").arg("-Command").arg(std::move(text));
    else
        cmd.arg("-c").arg(std::move(text));
    return cmd;
}

std::string terminated_by_signal(int signal) {
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return fmt::format("Command terminated by signal {}", signal);
    return fmt::format("Command terminated by signal SIG{}", name);
}

std::optional<std::string> out_of_descriptors(std::string_view program, std::string_view start_error) {
    if (start_error == ralo_runtime::os_error_text(EMFILE))
        return fmt::format("Could not start shell {}: too many open files in this process ({}). Close files the "
                           "process holds or raise its limit of open files (ulimit -n).",
                           program, start_error);
    if (start_error == ralo_runtime::os_error_text(ENFILE))
        return fmt::format("Could not start shell {}: too many open files in the system ({}). Close files or "
                           "raise the system's limit (fs.file-max).",
                           program, start_error);
    return std::nullopt;
}

}  // namespace ralo_agent::tools::shell
