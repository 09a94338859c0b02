#pragma once

// A shell command run directly for a client, outside the agent loop: its
// runner, the capture of its output (the first 64 KiB in memory; beyond
// that the whole output goes to a private spill file and only the tail is
// kept) and the result the "bash" command answers with.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A new spill file "{uuid}.log" in the private directory "ralo-sdk-bash"
// of the temporary directory, created exclusively with mode 0600. Writing
// failures are remembered, never thrown: the path is then withdrawn.
class SpillFile {
public:
    static std::optional<SpillFile> create();
    SpillFile(SpillFile&& other) noexcept;
    SpillFile& operator=(SpillFile&& other) noexcept;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile();

    void write(std::string_view bytes) noexcept;
    // The path, unless a write failed.
    std::optional<std::string> path() const;

private:
    SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    bool failed_ = false;
};

// Writes `bytes` to a new spill file; its path, or none when that fails.
std::optional<std::string> spill(std::string_view bytes);

// Everything a command wrote, in arrival order: whole while it fits the
// limit; past it, streamed to a spill file with only a tail kept here.
class OutputCapture {
public:
    void add(std::string_view chunk);
    // Ends the capture: the spill file gets the pending bytes.
    void finish();

    std::uint64_t total() const noexcept { return total_; }
    bool overflowed() const noexcept { return total_ > kOutputLimit; }
    // The whole output (not overflowed) or its last bytes (overflowed).
    const std::string& bytes() const noexcept { return bytes_; }
    std::optional<std::string> spill_path() const { return spill_ ? spill_->path() : std::nullopt; }

    // The text answered: the whole output decoded (invalid UTF-8 replaced),
    // or, past the limit, the last at most kOutputLimit bytes of it that
    // start on a character, followed by the truncation notice.
    std::string text() const;

private:
    void flush();
    std::string bytes_;
    std::string pending_;  // overflow bytes not yet in the spill file
    std::uint64_t total_ = 0;
    std::optional<SpillFile> spill_;
    bool spill_tried_ = false;
};

struct RunResult {
    std::optional<std::int32_t> exit_code;  // when the shell exited normally
    bool cancelled = false;
    OutputCapture output;
};

// Runs the command through the configured shell in `cwd`, in its own
// process group with standard input from the null device, calling
// `on_chunk` with each chunk of output (decoded on its own) until both
// pipes close or `token` is cancelled, which kills the whole group. The
// shell is always waited for. Throws an error chain when it cannot start.
ralo_runtime::Task<RunResult> run(std::filesystem::path cwd, std::optional<std::string> shell_path,
                                  std::optional<std::string> prefix, std::string command,
                                  ralo_runtime::CancellationToken token,
                                  ralo_runtime::SharedFn<void(std::string)> on_chunk);

}  // namespace ralo_sdk::shell
