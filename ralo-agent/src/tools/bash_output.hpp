#pragma once

// The output of one bash call while it arrives. Short output is kept whole.
// Output long enough to be cut for sure moves to the spill file in batches
// as it comes, and only its end stays in memory with the counts the cut
// reports of the rest: memory stays bounded however much a command prints,
// and each byte is handled a fixed number of times.

#include "ralo_agent/tools/truncate.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ralo_agent::tools::bash_output {

// Bytes gathered in memory before a batch moves to the spill file, and the
// end that stays (more than the byte limit, which decides what is kept).
inline constexpr std::size_t kBatch = 1024 * 1024;
inline constexpr std::size_t kKeep = 64 * 1024;

class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer();

    void append(std::string_view bytes) { held_ += bytes; }
    bool batch_ready() const noexcept { return held_.size() >= kBatch; }
    // The bytes held: the whole output, or its end once a batch has moved.
    const std::string& held() const noexcept { return held_; }

    // Moves all but the last kKeep bytes (or a few more, from a point where
    // decoding may start) to the spill file, creating it on the first call.
    // Blocking file I/O; failures to write are ignored, like the spill's.
    void spill_batch();

    // truncate_tail_lossy of the whole output.
    truncate::TruncationResult cut(std::uint64_t max_lines, std::uint64_t max_bytes) const;
    // The decoded size of the output's last line, which the notice of a cut
    // last line shows (0 for any other cut).
    std::size_t last_line_size(const truncate::TruncationResult& cut) const;

    // Saves the whole output as a spill file (the rest of it, when batches
    // moved already) and returns its path. Blocking file I/O.
    std::filesystem::path save();

private:
    std::string held_;
    bool spilled_ = false;
    std::filesystem::path path_;
    int fd_ = -1;
    truncate::Preceding before_;
    // The decoded size of the moved bytes after their last line feed.
    std::uint64_t open_line_before_ = 0;
};

}  // namespace ralo_agent::tools::bash_output
