#include "ralo_agent/tools/bash.hpp"

#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/shell.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace ralo_agent::tools::bash {

namespace asio = boost::asio;
namespace tr = truncate;
using ralo_runtime::Error;
using ralo_runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

// A pipe holds 64 KiB: one read takes all that is there. Each read is a
// round of the waits below, whose cost is per round, not per byte.
constexpr std::size_t kReadChunk = 65536;
constexpr auto kUpdateEvery = std::chrono::milliseconds(100);

std::string syntax_hint(const std::string& kind) {
    if (kind == "cmd") return "Use cmd.exe syntax. Do not use POSIX shell or PowerShell syntax.";
    if (kind == "powershell")
        return "Use Windows PowerShell 5.1 syntax. Do not use && or ||; use ; for unconditional commands and if ($?) "
               "for conditional commands.";
    if (kind == "pwsh") return "Use PowerShell 7 syntax.";
    return "Use POSIX shell syntax.";
}

// What ended one wait of the reading loop. A wait that lost the race ends
// as `lost`: the losers of every round return instead of throwing, since a
// long output runs a round per pipe read.
struct Event {
    enum Kind { abort, timeout, out, err, exited, lost } kind = abort;
    std::string bytes;  // empty: the stream ended (or failed)
    // exited: how the shell ended; none when its end could not be waited
    // for (the end of the pipes then ends the reading, as it always can).
    std::optional<ralo_runtime::ExitStatus> status;
};

// Whether the group cancelled the calling wait.
Task<bool> lost_race() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

Task<Event> wait_abort(ralo_runtime::CancellationToken token) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [ec, done] = co_await token.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Event{ec ? Event::lost : Event::abort, {}};
}

Task<Event> wait_deadline(Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Event{ec ? Event::lost : Event::timeout, {}};
}

Task<Event> read_from(ralo_runtime::PipeReader* pipe, Event::Kind kind) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string bytes;
    bool failed = false;
    try {
        bytes = co_await pipe->read_chunk(kReadChunk);
    } catch (const std::exception&) {
        // A cancelled read consumed nothing; any other failure ends the
        // stream.
        failed = true;
    }
    if (failed && co_await lost_race()) co_return Event{Event::lost, {}};
    co_return Event{kind, std::move(bytes)};
}

// The shell's end: from then on its output is not waited for (a job it
// left in the background may hold it for as long as it runs).
Task<Event> wait_exit(ralo_runtime::Child* child) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<ralo_runtime::ExitStatus> status;
    bool failed = false;
    try {
        status = co_await child->wait();
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed && co_await lost_race()) co_return Event{Event::lost, {}, {}};
    co_return Event{Event::exited, {}, status};
}

// Waits for the first of the waits to complete; the others are cancelled
// (a cancelled read consumes nothing). Returns every wait that completed,
// in the order they did: a read that finished while the first one was being
// handled is kept, not dropped. The waits are handed to the group in a
// rotation that starts at a random one.
Task<std::vector<Event>> next_events(std::vector<Task<Event>> waits, std::size_t rotate) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<Event>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i)
        ops.push_back(asio::co_spawn(ex, std::move(waits[(i + rotate) % waits.size()]), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, errors, events] = co_await std::move(group);
    std::vector<Event> done;
    for (const std::size_t i : order) {
        if (!errors[i]) {
            if (events[i].kind != Event::lost) done.push_back(std::move(events[i]));
            continue;
        }
        // The first to complete decides; its failure is real. The others
        // failed only because they were cancelled.
        if (i == order.front()) std::rethrow_exception(errors[i]);
    }
    co_return done;
}

}  // namespace

std::string seconds_text(double seconds) {
    std::string s = fmt::format("{}", seconds);
    const auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.ends_with(".0")) s.resize(s.size() - 2);
        return s;
    }
    // Spell the exponent form out: digits of the mantissa, point moved.
    const int exp = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    int point = 0;
    for (char c : mantissa) {
        if (c == '.') point = static_cast<int>(digits.size());
        else digits += c;
    }
    if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    point += exp;
    std::string out;
    if (point <= 0) out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    else out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    return negative ? "-" + out : out;
}

namespace {

bool private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // Ours alone: a real directory (no link), owned by us, reachable by no
    // one else.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> private_temp_dir(const std::string& name) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    if (private_dir(tmp / name)) return tmp / name;
    // Someone else's folder (or a link) under the shared name: use one of
    // our own instead of writing into it.
    std::filesystem::path own = tmp / fmt::format("{}-{}", name, ::geteuid());
    if (private_dir(own)) return own;
    return std::nullopt;
}

std::pair<std::filesystem::path, int> open_spill() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto dir = private_temp_dir("ralo-bash");
    if (!dir) return {{}, -1};
    const std::filesystem::path file = *dir / fmt::format("output-{}.txt", ms);
    // A new file every time: an existing name gets a counter, nothing that
    // is already there is opened or replaced.
    for (int n = 0; n < 1000; ++n) {
        const std::filesystem::path candidate =
            n == 0 ? file : *dir / fmt::format("output-{}-{}.txt", ms, n);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        return {candidate, fd};
    }
    return {file, -1};
}

BashTool BashTool::make(std::filesystem::path cwd) { return BashTool(std::move(cwd), "bash", std::nullopt); }

std::string BashTool::description() const {
    const std::string program = shell::program(shell_path_);
    return fmt::format(
        "Execute shell commands using {} in the current working directory. {} Returns stdout and stderr. Output is "
        "truncated to last {} lines or {}KB (whichever is hit first). If truncated, full output is saved to a temp "
        "file. Optionally provide a timeout in seconds.",
        program, syntax_hint(shell::shell_kind(program)), tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES / 1024);
}

Json BashTool::parameters() const {
    Json props = Json::object();
    props["command"] = schema::property("string", "Command to execute in the shell specified in this tool's description");
    props["timeout"] = schema::property("number", "Timeout in seconds (optional, no default timeout)");
    props["cwd"] = schema::property("string", "Working directory (optional, defaults to the session directory)");
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"command"});
    return s;
}

Task<ToolResult> BashTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                   tool::ToolUpdateFn on_update) const {
    std::string command;
    std::optional<double> timeout;
    std::filesystem::path dir = cwd_;
    if (arguments.is_object()) {
        if (auto it = arguments.find("command"); it != arguments.end() && it->is_string())
            command = it->get<std::string>();
        if (auto it = arguments.find("timeout"); it != arguments.end() && it->is_number()) {
            const double t = it->get<double>();
            if (!(t > 0) || !std::isfinite(t)) throw Error("Invalid timeout: must be a finite number of seconds");
            timeout = t;
        }
        if (auto it = arguments.find("cwd"); it != arguments.end() && it->is_string()) {
            const std::string& given = it->get_ref<const std::string&>();
            if (given.find('\0') != std::string::npos) throw Error("Invalid cwd: it contains a NUL character");
            dir = cwd_ / given;
        }
    }

    ralo_runtime::Command cmd = shell::command(shell_path_, command, command_prefix_);
    const std::string program = ralo_runtime::json::utf8_lossy(cmd.program());
    cmd.current_dir(dir)
        .stdin_to(ralo_runtime::Stdio::null)
        .stdout_to(ralo_runtime::Stdio::pipe)
        .stderr_to(ralo_runtime::Stdio::pipe)
        .process_group()
        .kill_on_drop()
        .kill_at_exit()
        .in_tree(processes_.get());
    std::optional<ralo_runtime::Child> started;
    try {
        started.emplace(cmd.spawn());
    } catch (const Error& e) {
        // The system takes a command of limited length only: that is the
        // command's fault, not the shell's.
        if (e.message() == ralo_runtime::os_error_text(E2BIG))
            throw Error(fmt::format("Command too long to run ({} bytes): {}. Write a long script to a file and run "
                                    "the file instead.",
                                    command.size(), e.message()));
        if (auto text = shell::out_of_descriptors(program, e.message())) throw Error(std::move(*text));
        throw Error(fmt::format("Could not start shell {}: {}. Install Bash or set shellPath to an installed Bash, "
                                "PowerShell, or cmd.exe executable.",
                                program, e.message()));
    }
    ralo_runtime::Child& child = *started;
    std::optional<ralo_runtime::PipeReader> out = child.take_stdout();
    std::optional<ralo_runtime::PipeReader> err = child.take_stderr();
    const Clock::time_point start = Clock::now();
    Clock::time_point last_update = start - kUpdateEvery;
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        // A time-out beyond what the clock can hold is no time-out at all.
        const double room = std::chrono::duration<double>(Clock::time_point::max() - start).count();
        if (*timeout < room)
            deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    }

    // Shared with the blocking jobs that move batches to the spill file,
    // which may outlive this call.
    const auto output = std::make_shared<bash_output::OutputBuffer>();
    bool aborted = false, timed_out = false;
    bool watch_exit = true;
    std::optional<ralo_runtime::ExitStatus> exited;
    shell::HeldOutput held;
    std::minstd_rand rng(static_cast<unsigned>(start.time_since_epoch().count()));
    while (out || err) {
        std::vector<Task<Event>> waits;
        waits.push_back(wait_abort(cancel));
        if (deadline) waits.push_back(wait_deadline(*deadline));
        if (out) waits.push_back(read_from(&*out, Event::out));
        if (err) waits.push_back(read_from(&*err, Event::err));
        if (watch_exit) waits.push_back(wait_exit(&child));
        const std::size_t rotate = rng() % waits.size();
        std::vector<Event> events = co_await next_events(std::move(waits), rotate);
        // Any completed read makes an update due, the one that met the end
        // of a stream included.
        bool got_read = false;
        bool shell_ended = false;
        for (Event& ev : events) {
            if (ev.kind == Event::abort) aborted = true;
            else if (ev.kind == Event::timeout) timed_out = true;
            else if (ev.kind == Event::exited) {
                watch_exit = false;
                exited = ev.status;
                shell_ended = exited.has_value();
            } else {
                got_read = true;
                if (ev.bytes.empty()) (ev.kind == Event::out ? out : err).reset();
                else output->append(ev.bytes);
            }
        }
        if (aborted || timed_out) break;
        if (shell_ended) {
            // What is in the pipes already; whatever still holds them is
            // not waited for.
            // Named: a lambda made inside the co_await would be destroyed
            // twice by g++ 12.
            std::function<void(std::string)> keep = [output](std::string bytes) { output->append(bytes); };
            held = co_await shell::take_rest_of_output(&out, &err, std::move(keep));
        }
        if (output->batch_ready()) {
            // A named job: a lambda made inside the co_await would be
            // destroyed twice by g++ 12, dropping the buffer it shares.
            auto batch = [output] { output->spill_batch(); };
            try {
                co_await ralo_runtime::spawn_blocking(std::move(batch));
            } catch (const std::exception&) {
            }
        }
        if (got_read && (out || err) && on_update && Clock::now() - last_update >= kUpdateEvery) {
            last_update = Clock::now();
            // Only the end of the output is decoded and cut, so long output
            // costs no more per update than short output.
            on_update(ToolResult::text(tr::tail_content(output->held(), tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES)));
        }
    }
    std::optional<int> exit_code;
    std::optional<int> signal;  // one the tool did not send
    bool status_unknown = false;
    if (!aborted && !timed_out) {
        // Both streams closed, but the shell may live on: its end is raced
        // against the abort and the deadline too.
        // A shell that has already ended is not lost to an abort that came
        // after its output.
        std::optional<ralo_runtime::ExitStatus> waited = exited ? exited : child.try_wait();
        if (!waited) waited = co_await child.wait(cancel, deadline);
        if (!waited) {
            if (cancel.is_cancelled()) aborted = true;
            else timed_out = true;
        } else {
            exit_code = waited->code;
            signal = waited->signal;
            // Someone else in the process took the exit (a reaper waiting
            // for every kind of child): no status to judge by.
            status_unknown = !waited->code && !waited->signal;
        }
    }
    if (aborted || timed_out) {
        // The whole group, at once, and what left it (`setsid`, job
        // control); then the shell is reaped.
        child.kill();
        co_await child.tree().end();
        co_await child.wait();
    }
    out.reset();
    err.reset();

    auto show = [output] { return output->show(tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES); };
    bash_output::Shown cut = co_await ralo_runtime::spawn_blocking(std::move(show));
    std::string shown = std::move(cut.text);
    Json details = std::move(cut.details);
    // Last, so that the model reads it whatever was cut.
    if (held.held) shown += (shown.empty() ? "" : "\n\n") + shell::held_output_notice(held.holders);
    const auto fail = [&shown](const std::string& why) {
        return Error(shown.empty() ? why : shown + "\n\n" + why);
    };
    if (aborted) throw fail("Command aborted");
    if (timed_out) throw fail(fmt::format("Command timed out after {} seconds", seconds_text(*timeout)));
    if (exit_code && *exit_code != 0) throw fail(fmt::format("Command exited with code {}", *exit_code));
    // A crash (or the kernel's out-of-memory kill) is no success: the model
    // must not read it as tests that passed.
    if (signal) throw fail(shell::terminated_by_signal(*signal));
    if (status_unknown) throw fail("Command ended, exit status unknown");
    ToolResult result = ToolResult::text(shown.empty() ? "(no output)" : shown);
    result.details = std::move(details);
    co_return result;
}

}  // namespace ralo_agent::tools::bash
