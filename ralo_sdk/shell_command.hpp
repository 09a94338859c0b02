#pragma once

// A shell command run directly for a client, outside the agent loop: its
// runner, the capture of its output (the first 64 KiB in memory; beyond
// that the output goes to a private spill file, bounded as the bash tool's
// are, and only the tail is kept) and the result the "bash" command answers
// with.

#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_sdk::session {

struct BashResult {
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool cancelled = false;
    bool truncated = false;
    std::optional<std::string> full_output_path;

    // {"output","exitCode","cancelled","truncated","fullOutputPath"}, every
    // key present (null for an absent exit code or path).
    ralo_runtime::json::Value to_json() const;
};

}  // namespace ralo_sdk::session

namespace ralo_sdk::shell {

// Output kept in full up to this many bytes; longer output is cut to its
// tail of at most this many bytes.
inline constexpr std::size_t kOutputLimit = 65536;

// Everything a command wrote, in arrival order: whole while it fits the
// limit; past it, streamed to a spill file with only a tail kept here. The
// spill file stops at the bash tool's bounds (a size cap, the process's one
// budget for spill files, the first failed write). A capture whose output
// is not kept (a command given up, or dropped part way) removes its spill
// file when it goes: nothing names that file any more.
class OutputCapture {
public:
    OutputCapture();
    OutputCapture(OutputCapture&& other) noexcept;
    OutputCapture& operator=(OutputCapture&& other) noexcept;
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture();

    // The output is answered and stored: its spill file stays.
    void keep() noexcept { owns_file_ = false; }

    void add(std::string_view chunk);
    // Ends the capture: the spill file gets the pending bytes and is closed.
    void finish();

    std::uint64_t total() const noexcept { return total_; }
    bool overflowed() const noexcept { return total_ > kOutputLimit; }
    // The whole output (not overflowed) or its last bytes (overflowed).
    const std::string& bytes() const noexcept { return bytes_; }
    // After finish: the spill file's path, when it holds any of the output.
    std::optional<std::string> spill_path() const;

    // The text answered: the whole output decoded (invalid UTF-8 replaced),
    // or, past the limit, the last at most kOutputLimit bytes of it that
    // start on a character, followed by the truncation notice; that names
    // the spill file, and says how much of the output it holds and why
    // when it does not hold all of it, or why there is none.
    std::string text() const;

private:
    void flush();
    std::string bytes_;
    std::string pending_;  // overflow bytes not yet in the spill file
    std::uint64_t total_ = 0;
    ralo_agent::tools::bash_output::SpillWriter file_;
    ralo_agent::tools::bash_output::Spill saved_;  // set by finish
    bool owns_file_ = true;                         // removes the spill file when it goes
    void remove_file() noexcept;
};

struct RunResult {
    std::optional<std::int32_t> exit_code;  // when the shell exited normally
    std::optional<int> signal;              // a signal not sent here ended it
    bool cancelled = false;
    OutputCapture output;
    // The shell ended while something it left running still held its
    // output (the processes, as far as they were found): that output is
    // not waited for.
    bool held_output = false;
    std::vector<pid_t> holders;
};

// Runs the command through the configured shell in `cwd`, in its own
// process group with standard input from the null device, calling
// `on_chunk` with each chunk of output (decoded on its own) until both
// pipes close, the shell ends (then what the pipes hold already is taken,
// and what still holds them is not waited for) or `token` is cancelled, which kills the whole group and
// everything else the command started, wherever it went. What the command
// starts is in `owner` as well (the session's tree, ended when the session
// is closed). The shell is always waited for. A token cancelled already
// starts nothing: the result is cancelled with no output. Throws an error
// chain when it cannot start.
ralo_runtime::Task<RunResult> run(std::filesystem::path cwd, std::optional<std::string> shell_path,
                                  std::optional<std::string> prefix, std::string command,
                                  ralo_runtime::CancellationToken token,
                                  ralo_runtime::SharedFn<void(std::string)> on_chunk, ralo_runtime::ProcessTree owner);

}  // namespace ralo_sdk::shell
