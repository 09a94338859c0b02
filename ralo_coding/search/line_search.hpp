#pragma once

// Searching a file line by line for a regular expression, with context
// lines, reading in blocks through ordinary reads. A match never spans a line
// end: a candidate found in a block is confirmed on its line alone. Files
// that start with a UTF-16 byte-order mark are decoded to UTF-8 first; a
// UTF-8 byte-order mark is dropped.

#include "ralo_coding/search/regex.hpp"

#include "ralo_runtime/cancel.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ralo_coding::line_search {

// One reported line: its number (from 1), its bytes with the "\n" terminator
// when it has one, and whether it matches. Returns false to end the file.
using LineSink = std::function<bool(std::uint64_t number, std::string_view line, bool is_match)>;

// Why a line was not searched.
enum class LineSkip {
    too_long,     // longer than the searcher takes
    too_complex,  // matching it ran into the pattern engine's limits
};

// Told the number of a line that was not searched, and why. Such a line is
// reported to the line sink only as a line of context, never as a match.
using SkippedSink = std::function<void(std::uint64_t number, LineSkip why)>;

// The longest line searched, in bytes without its line feed: the bytes of a
// longer one (a huge minified or one-line file, a file that grows without a
// line feed) are dropped as they are read, and the line is neither matched
// nor shown, only told to the skipped-line sink. Reads never reach more than
// one byte past this bound, so the bound is exact wherever the blocks of the
// reader fall. A UTF-16 file is decoded whole, up to four times this size,
// and its lines are bounded in the same way.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;  // 16 MiB

class LineSearcher {
public:
    // `regex` must be compiled with the multi-line flag, so that anchors
    // match at every line inside a block.
    LineSearcher(const regex::Regex& regex, std::uint64_t context, std::size_t max_line = kMaxLineBytes)
        : re_(regex), context_(context), max_line_(max_line) {}

    // Searches the open file `fd` from its current position, until its end
    // or until `token` (when given) is cancelled, which is looked at before
    // every read. False when the search gave up on the file before its end
    // (a read failed, or a UTF-16 file was too large): the lines before were
    // reported and failure() says why.
    bool search_fd(int fd, const LineSink& sink, const ralo_runtime::CancellationToken* token = nullptr,
                   const SkippedSink& skipped = {});
    // Searches `bytes` as a whole file of UTF-8 text.
    void search_bytes(std::string_view bytes, const LineSink& sink);
    // Whether the last search stopped at the token before the file's end.
    bool cancelled() const noexcept { return cancelled_; }
    // Why the last search gave up before the file's end; empty when it did
    // not.
    const std::string& failure() const noexcept { return failure_; }

private:
    // Reads at most `n` bytes into its first argument: the count, 0 at the
    // end, -1 on a failure.
    using Reader = std::function<long(char*, std::size_t)>;
    // The search over what `read` gives; `file` sniffs a UTF-16 byte-order
    // mark (then the rest is read from `fd` and decoded).
    bool scan(const Reader& read, int fd, const LineSink& sink, const ralo_runtime::CancellationToken* token,
              const SkippedSink& skipped);
    bool scan_text(std::string_view text, const LineSink& sink, const ralo_runtime::CancellationToken* token,
                   const SkippedSink& skipped);
    // Reports the lines of buf_[scan_, end); false when the sink stopped.
    bool process(std::size_t end, bool eof, const LineSink& sink, const SkippedSink& skipped);
    // Whether one line matches; a line the engine's limits stopped counts
    // as no match and is told to `skipped`.
    bool line_matches(std::string_view line, const SkippedSink& skipped) const;
    bool report(std::size_t begin, std::size_t end, std::uint64_t number, bool is_match, const LineSink& sink);
    std::size_t line_end(std::size_t from, std::size_t end) const;
    void reset();
    void compact();

    const regex::Regex& re_;
    std::uint64_t context_;
    std::size_t max_line_;
    std::string buf_;
    std::size_t filled_ = 0;
    std::size_t scan_ = 0;
    std::uint64_t scan_line_ = 1;
    std::size_t reported_end_ = 0;
    std::uint64_t after_left_ = 0;
    bool cancelled_ = false;
    std::string failure_;
};

// UTF-16 (little or big endian, after its byte-order mark) to UTF-8, unpaired
// surrogates and a dangling odd byte shown as U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

}  // namespace ralo_coding::line_search
