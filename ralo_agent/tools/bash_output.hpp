#pragma once

// The output of one bash call while it arrives. Short output is kept whole.
// Output long enough to be cut for sure moves to the spill file in batches
// as it comes, and only its end stays in memory with the counts the cut
// reports of the rest: memory stays bounded however much a command prints,
// and each byte is handled a fixed number of times. The spill file's writer,
// with its bounds, serves every shell output saved to a file.

#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace ralo_agent::tools::bash_output {

// Bytes gathered in memory before a batch moves to the spill file, and the
// end that stays (more than the byte limit, which decides what is kept).
inline constexpr std::size_t kBatch = 1024 * 1024;
inline constexpr std::size_t kKeep = 64 * 1024;
// The most a spill file holds: the first bytes of the output, whose end the
// result shows anyway.
inline constexpr std::uint64_t kMaxSpillBytes = std::uint64_t{64} << 20;

// What the spill file holds once the output is saved.
struct Spill {
    std::filesystem::path path;  // empty when no file could be made
    std::uint64_t saved = 0;     // bytes written to it, from the start of the output
    // Why the file does not hold the whole output; empty when it does.
    std::string incomplete;
};

// Where the whole output is, for a notice: "Full output: PATH", or, when the
// file does not hold all of it, how much it holds and why.
std::string saved_text(const Spill& spill);

// An output as a tool result shows it: what is kept of it, closed (when it
// was cut) by the line that says what was cut and where the whole output
// is, and the details the result carries then ("truncation",
// "fullOutputPath", "fullOutputIncomplete"; null when nothing was cut).
struct Shown {
    std::string text;
    ralo_runtime::json::Value details;
};

// Makes a new spill file: its path and a descriptor open for writing (the
// caller closes it), or -1 when none could be made.
using SpillOpener = std::pair<std::filesystem::path, int> (*)();

// A spill file written from the start of an output, made on the first
// write. It holds at most `max_spill` bytes, and takes its room from the
// process's one spill budget, so that spill files together leave half of
// the temporary folder free however many commands spill at once. Past a
// bound, or after a failed write, nothing more is written and the spill says
// why. Blocking file I/O.
class SpillWriter {
public:
    explicit SpillWriter(SpillOpener open, std::uint64_t max_spill = kMaxSpillBytes)
        : open_(open), max_spill_(max_spill) {}
    SpillWriter(SpillWriter&& other) noexcept;
    SpillWriter& operator=(SpillWriter&& other) noexcept;
    SpillWriter(const SpillWriter&) = delete;
    SpillWriter& operator=(const SpillWriter&) = delete;
    ~SpillWriter();

    // Writes `bytes` after what the file holds, as far as its bounds allow.
    void write(std::string_view bytes);
    // Whether the file takes no more bytes (never made, full or failed).
    bool stopped() const noexcept { return opened_ && fd_ < 0; }
    // Closes the file; what it holds. A file that holds nothing of an
    // output it could not take is removed: it would only point at nothing.
    Spill finish();

private:
    void close_file() noexcept;

    SpillOpener open_;
    std::uint64_t max_spill_;
    bool opened_ = false;  // the spill file was tried
    int fd_ = -1;
    std::uint64_t budget_id_ = 0;  // the file in the spill budget
    Spill spill_;
};

class OutputBuffer {
public:
    // Spill files as the bash tool makes them (bash::open_spill).
    explicit OutputBuffer(std::uint64_t max_spill = kMaxSpillBytes);
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void append(std::string_view bytes) { held_ += bytes; }
    bool batch_ready() const noexcept { return held_.size() >= kBatch; }
    // The bytes held: the whole output, or its end once a batch has moved.
    const std::string& held() const noexcept { return held_; }

    // Moves all but the last kKeep bytes (or a few more, from a point where
    // decoding may start) to the spill file, creating it on the first call.
    // Blocking file I/O; a failed write stops the file where it failed.
    void spill_batch();

    // truncate_tail_lossy of the whole output.
    truncate::TruncationResult cut(std::uint64_t max_lines, std::uint64_t max_bytes) const;
    // The decoded size of the output's last line, which the notice of a cut
    // last line shows (0 for any other cut).
    std::size_t last_line_size(const truncate::TruncationResult& cut) const;

    // Saves the whole output as a spill file (the rest of it, when batches
    // moved already), as far as the file's bounds allow, and closes it.
    // Blocking file I/O.
    Spill save();

    // The output cut to the limits and, when cut, saved whole (`save`) and
    // closed by the notice. Blocking file I/O.
    Shown show(std::uint64_t max_lines, std::uint64_t max_bytes);

private:
    SpillWriter file_;
    std::string held_;
    bool spilled_ = false;  // batches moved out of held_
    truncate::Preceding before_;
    // The decoded size of the moved bytes after their last line feed.
    std::uint64_t open_line_before_ = 0;
};

// A whole text that a tool hands back from elsewhere (a child agent's
// answer, a workflow's result) shown as the bash tool shows its output:
// the same cut, the same notice, the whole text in a spill file of its
// own. Blocking file I/O, only when the text is cut.
Shown show_text(std::string_view text, std::uint64_t max_lines = truncate::DEFAULT_MAX_LINES,
                std::uint64_t max_bytes = truncate::DEFAULT_MAX_BYTES);

}  // namespace ralo_agent::tools::bash_output
