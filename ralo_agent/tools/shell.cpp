#include "ralo_agent/tools/shell.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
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

namespace {

// What is taken from each pipe once the shell has ended: the pipe's own
// room, several times over, so that all its writers that are done have
// been read, and a job that keeps writing does not hold the answer up.
constexpr std::size_t kRestLimit = 4u << 20;
// How long a pipe still open is given to reach its end: a job that sends
// its output elsewhere (`cmd > log &`) holds the pipe from its fork until
// its redirection, which may come a moment after the shell ended.
constexpr auto kGrace = std::chrono::milliseconds(50);

}  // namespace

ralo_runtime::Task<HeldOutput> take_rest_of_output(std::optional<ralo_runtime::PipeReader>* out,
                                                   std::optional<ralo_runtime::PipeReader>* err,
                                                   std::function<void(std::string)> add) {
    std::vector<ralo_runtime::PipeReader> held;
    const auto grace_ends = std::chrono::steady_clock::now() + kGrace;
    for (std::optional<ralo_runtime::PipeReader>* pipe : {out, err}) {
        if (!pipe->has_value()) continue;
        bool ended = false;
        try {
            std::size_t taken = 0;
            // What is there already, then what comes within the grace.
            while (taken < kRestLimit) {
                std::optional<std::string> chunk = (*pipe)->read_now();
                if (!chunk) {
                    const auto left = grace_ends - std::chrono::steady_clock::now();
                    if (left <= std::chrono::steady_clock::duration::zero()) break;
                    chunk = co_await ralo_runtime::with_timeout(left, (*pipe)->read_chunk(65536));
                    if (!chunk) break;
                }
                if (chunk->empty()) {
                    ended = true;
                    break;
                }
                taken += chunk->size();
                add(std::move(*chunk));
            }
        } catch (const std::exception&) {
            ended = true;  // a failed read ends that pipe
        }
        if (!ended) held.push_back(std::move(**pipe));
        pipe->reset();
    }
    HeldOutput result;
    if (held.empty()) co_return result;
    result.held = true;
    std::vector<pid_t> found;
    try {
        // A named job: a lambda made inside the co_await would be destroyed
        // twice by g++ 12.
        auto look = [&held] {
            std::vector<pid_t> pids;
            for (const auto& pipe : held) {
                const std::vector<pid_t> of = pipe.holders();
                pids.insert(pids.end(), of.begin(), of.end());
            }
            return pids;
        };
        found = co_await ralo_runtime::spawn_blocking(std::move(look));
    } catch (const std::exception&) {
        // Not found: the answer says a process holds it, without its number.
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    result.holders = std::move(found);
    for (auto& pipe : held) ralo_runtime::drain_in_background(std::move(pipe));
    co_return result;
}

std::string held_output_notice(const std::vector<pid_t>& holders) {
    std::string who;
    if (holders.empty()) {
        who = "A background process is still running and holds";
    } else {
        who = holders.size() == 1 ? "Background process " : "Background processes ";
        for (std::size_t i = 0; i < holders.size(); ++i) who += (i == 0 ? "" : ", ") + std::to_string(holders[i]);
        who += holders.size() == 1 ? " is still running and holds" : " are still running and hold";
    }
    return fmt::format(
        "[{} this command's output: the command returned when its shell ended, and what "
        "is written to that output from now on is not shown. To read it later, redirect it to a file when you "
        "start the job (`cmd > file 2>&1 &`).]",
        who);
}

}  // namespace ralo_agent::tools::shell
