#include "ralo_sdk/shell_command.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/shell.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/random.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace ralo_sdk::session {

ralo_runtime::json::Value BashResult::to_json() const {
    using Json = ralo_runtime::json::Value;
    Json j = Json::object();
    ralo_runtime::json::reserve_members(j, 5);
    j["output"] = output;
    j["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
    j["cancelled"] = cancelled;
    j["truncated"] = truncated;
    j["fullOutputPath"] = full_output_path ? Json(*full_output_path) : Json(nullptr);
    return j;
}

}  // namespace ralo_sdk::session

namespace ralo_sdk::shell {

namespace {

// The overflow is written in batches of this size.
constexpr std::size_t kSpillBatch = 64 * 1024;
// Raw tail bytes kept: more than the limit, so that a tail which starts
// inside a character decodes the last kOutputLimit bytes exactly as the
// whole output would.
constexpr std::size_t kTailKeep = kOutputLimit + 16;

// A new spill file "{uuid}.log" in the private directory "ralo-sdk-bash" of
// the temporary directory, created exclusively with mode 0600.
std::pair<std::filesystem::path, int> shell_open_spill() {
    const auto dir = ralo_agent::tools::bash::private_temp_dir("ralo-sdk-bash");
    if (!dir) return {{}, -1};
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto path = *dir / (ralo_runtime::uuid_v4() + ".log");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return {std::move(path), fd};
    }
    return {*dir, -1};
}

ralo_runtime::Task<void> shell_read_pipe(ralo_runtime::PipeReader* pipe, OutputCapture* capture,
                                         ralo_runtime::SharedFn<void(std::string)> on_chunk) {
    for (;;) {
        std::string bytes;
        try {
            bytes = co_await pipe->read_chunk(8192);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled, not failed
            co_return;
        } catch (const ralo_runtime::Error&) {
            co_return;  // a failed read ends that pipe
        }
        if (bytes.empty()) co_return;
        capture->add(bytes);
        on_chunk(ralo_runtime::json::utf8_lossy(bytes));
    }
}

// Both pipes to their ends, concurrently on this task's strand.
ralo_runtime::Task<void> shell_read_both(ralo_runtime::PipeReader* out, ralo_runtime::PipeReader* err,
                                         OutputCapture* capture, ralo_runtime::SharedFn<void(std::string)> on_chunk) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = shell_read_pipe(out, capture, on_chunk);
    auto b = shell_read_pipe(err, capture, on_chunk);
    try {
        co_await (std::move(a) && std::move(b));
    } catch (const boost::asio::multiple_exceptions& e) {
        // Both readers stopped by one cancellation: report it as such.
        std::rethrow_exception(e.first_exception());
    }
}

// Both pipes until they end or the shell does, whichever comes first: from
// the shell's end on, its output is not waited for (a job it left in the
// background may hold it for as long as it runs). The shell's status when
// it ended first.
ralo_runtime::Task<std::optional<ralo_runtime::ExitStatus>> shell_read_until_end(
    ralo_runtime::PipeReader* out, ralo_runtime::PipeReader* err, OutputCapture* capture,
    ralo_runtime::SharedFn<void(std::string)> on_chunk, ralo_runtime::Child* child) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // The first to end decides, a failure or a cancellation included (`||`
    // would wait on for the other one when the first fails).
    auto [order, read_error, wait_error, status] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, shell_read_both(out, err, capture, on_chunk), asio::deferred),
            asio::co_spawn(ex, child->wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (read_error) std::rethrow_exception(read_error);
        co_return std::nullopt;
    }
    if (wait_error) std::rethrow_exception(wait_error);
    co_return status;
}

}  // namespace

OutputCapture::OutputCapture() : file_(shell_open_spill) {}

OutputCapture::OutputCapture(OutputCapture&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      pending_(std::move(other.pending_)),
      total_(other.total_),
      file_(std::move(other.file_)),
      saved_(std::move(other.saved_)),
      owns_file_(std::exchange(other.owns_file_, false)) {}

OutputCapture& OutputCapture::operator=(OutputCapture&& other) noexcept {
    if (this == &other) return *this;
    remove_file();
    bytes_ = std::move(other.bytes_);
    pending_ = std::move(other.pending_);
    total_ = other.total_;
    file_ = std::move(other.file_);
    saved_ = std::move(other.saved_);
    owns_file_ = std::exchange(other.owns_file_, false);
    return *this;
}

OutputCapture::~OutputCapture() { remove_file(); }

void OutputCapture::remove_file() noexcept {
    if (!std::exchange(owns_file_, false)) return;
    try {
        // Closed first (a capture dropped part way still has it open).
        const auto path = file_.finish().path;
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    } catch (...) {
        // A file that cannot be removed stays; nothing is left to tell.
    }
}

void OutputCapture::add(std::string_view chunk) {
    const bool was_over = overflowed();
    total_ += chunk.size();
    if (!overflowed()) {
        bytes_.append(chunk);
        return;
    }
    if (!was_over) file_.write(bytes_);  // everything before this chunk
    if (!file_.stopped()) {
        pending_.append(chunk);
        if (pending_.size() >= kSpillBatch) flush();
    }
    bytes_.append(chunk);
    if (bytes_.size() >= 2 * kTailKeep) bytes_.erase(0, bytes_.size() - kTailKeep);
}

void OutputCapture::flush() {
    if (!pending_.empty()) file_.write(pending_);
    pending_.clear();
}

void OutputCapture::finish() {
    flush();
    saved_ = file_.finish();
    if (bytes_.size() > kTailKeep && overflowed()) bytes_.erase(0, bytes_.size() - kTailKeep);
}

std::optional<std::string> OutputCapture::spill_path() const {
    if (saved_.path.empty()) return std::nullopt;
    return saved_.path.string();
}

std::string OutputCapture::text() const {
    std::string text = ralo_runtime::json::utf8_lossy(bytes_);
    if (!overflowed()) return text;
    std::size_t start = text.size() > kOutputLimit ? text.size() - kOutputLimit : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    std::string out = text.substr(start);
    out += "\n\n[output truncated";
    // Where the whole output is, or why it is not anywhere.
    if (!saved_.path.empty() || !saved_.incomplete.empty())
        out += ". " + ralo_agent::tools::bash_output::saved_text(saved_);
    out += "]";
    return out;
}

ralo_runtime::Task<RunResult> run(std::filesystem::path cwd, std::optional<std::string> shell_path,
                                  std::optional<std::string> prefix, std::string command,
                                  ralo_runtime::CancellationToken token,
                                  ralo_runtime::SharedFn<void(std::string)> on_chunk, ralo_runtime::ProcessTree owner) {
    ralo_runtime::Command cmd = ralo_agent::tools::shell::command(shell_path, command, prefix);
    const std::string program = ralo_runtime::json::utf8_lossy(cmd.program());
    // Stopped before it started (a stop asked right after the command was
    // asked): nothing is started that the stop would have to reach.
    if (token.is_cancelled()) {
        RunResult stopped;
        stopped.cancelled = true;
        stopped.output.finish();
        co_return stopped;
    }
    // A group of its own, so an abort reaches everything the command started.
    cmd.current_dir(cwd)
        .stdin_to(ralo_runtime::Stdio::null)
        .stdout_to(ralo_runtime::Stdio::pipe)
        .stderr_to(ralo_runtime::Stdio::pipe)
        .process_group()
        .kill_on_drop()
        .kill_at_exit()
        .in_tree(owner);
    std::optional<ralo_runtime::Child> child;
    try {
        child.emplace(cmd.spawn());
    } catch (const ralo_runtime::Error& e) {
        if (auto text = ralo_agent::tools::shell::out_of_descriptors(program, e.message()))
            throw ralo_runtime::Error(std::move(*text));
        throw ralo_runtime::Error("Could not start shell " + program +
                                      ". Install Bash or set shellPath to an installed Bash, PowerShell, or cmd.exe "
                                      "executable.",
                                  e);
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    RunResult result;
    auto reading = shell_read_until_end(&*out, &*err, &result.output, on_chunk, &*child);
    auto finished = co_await ralo_runtime::race(token, std::move(reading));
    std::optional<ralo_runtime::ExitStatus> status;
    if (finished && *finished) {
        // The shell ended: what is in the pipes already, and no wait for
        // what still holds them.
        status = *finished;
        // Named: a lambda made inside the co_await would be destroyed twice
        // by g++ 12.
        std::function<void(std::string)> keep = [capture = &result.output, on_chunk](std::string bytes) {
            capture->add(bytes);
            on_chunk(ralo_runtime::json::utf8_lossy(bytes));
        };
        auto held = co_await ralo_agent::tools::shell::take_rest_of_output(&out, &err, std::move(keep));
        result.held_output = held.held;
        result.holders = std::move(held.holders);
    }
    result.output.finish();
    if (finished && !*finished) {
        // The pipes closed; the shell may still run. Its end is raced
        // against the token as well.
        status = child->try_wait();
        if (!status) status = co_await child->wait(token);
    }
    if (!status) {
        result.cancelled = true;
        child->kill();
        // What left the group (`setsid`, job control) goes as well.
        co_await child->tree().end();
        status = co_await child->wait();
    }
    // Ended by the host's exit (a session never closed): stored as a stop
    // through close() stores it.
    if (!result.cancelled && status->signal && ralo_runtime::exiting()) result.cancelled = true;
    out.reset();
    err.reset();
    if (!result.cancelled && status->code) result.exit_code = static_cast<std::int32_t>(*status->code);
    if (!result.cancelled) result.signal = status->signal;
    co_return result;
}

}  // namespace ralo_sdk::shell
