#pragma once

// Cutting tool output to the shared limits. Lines are split at "\n" only; a
// text ending in "\n" has an empty last line. Sizes are UTF-8 byte lengths.

#include "ralo_runtime/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_agent::tools::truncate {

inline constexpr std::uint64_t DEFAULT_MAX_LINES = 2000;
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 51200;

// Which limit cut the text; shown as "lines" or "bytes".
enum class TruncatedBy { Lines, Bytes };

struct TruncationResult {
    std::string content;
    bool truncated = false;
    std::optional<TruncatedBy> truncatedBy;
    std::uint64_t totalLines = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t outputLines = 0;
    std::uint64_t outputBytes = 0;
    bool lastLinePartial = false;
    bool firstLineExceedsLimit = false;

    // The nine keys in declaration order; "truncatedBy" null when absent.
    ralo_runtime::json::Value to_json() const;
};

// Keeps the first lines that fit both limits.
TruncationResult truncate_head(std::string_view text, std::uint64_t max_lines, std::uint64_t max_bytes);
// Keeps the last lines that fit both limits; a last line longer than the
// byte limit keeps its end, starting at a character boundary.
TruncationResult truncate_tail(std::string_view text, std::uint64_t max_lines, std::uint64_t max_bytes);

// truncate_tail of `bytes` decoded as UTF-8 with invalid bytes replaced by
// U+FFFD, decoding only the end that can be kept: what is kept never
// depends on more than the last max_bytes + 1 bytes. tail_content gives
// the kept content alone and costs no more than that end, however long
// `bytes` is; truncate_tail_lossy adds the totals in one pass over `bytes`.
std::string tail_content(std::string_view bytes, std::uint64_t max_lines, std::uint64_t max_bytes);

// What came before the bytes given to truncate_tail_lossy when they are
// only the end of an output: its line feeds and its decoded size. The bytes
// then start where decoding may start and number more than max_bytes + 1.
struct Preceding {
    std::uint64_t line_feeds = 0;
    std::uint64_t decoded_bytes = 0;
};
TruncationResult truncate_tail_lossy(std::string_view bytes, std::uint64_t max_lines, std::uint64_t max_bytes,
                                     std::optional<Preceding> before = std::nullopt);

// The line feeds in `bytes`, counted sixteen (or eight) bytes at a time.
std::uint64_t count_line_feeds(std::string_view bytes);

// The first `max_chars` characters (Unicode scalar values) followed by "…"
// when the line is longer, and whether it was cut.
std::pair<std::string, bool> truncate_line(std::string_view line, std::uint64_t max_chars);

// The bytes of text each result of a turn of `calls` calls may hold, so that
// the turn's results together take at most half of a window of
// `context_window` tokens (4 bytes a token), never under 1 KB. Where each
// may hold DEFAULT_MAX_BYTES (each tool's own limit) and for an unknown
// window (0), no limit: the largest value.
std::uint64_t turn_result_share(std::uint64_t context_window, std::size_t calls);

// The largest size that each of `sizes` may be cut to so that together
// they hold at most `total`, short ones staying whole; the largest value
// when they fit already.
std::uint64_t common_cap(std::vector<std::uint64_t> sizes, std::uint64_t total);

// `text` cut to about `max_bytes`, keeping its beginning and its end (at
// character boundaries) with a line between them that says how many bytes
// were left out and why; unchanged when it fits.
std::string cut_middle(std::string_view text, std::uint64_t max_bytes);

// "1023B", "50.0KB", "1.0MB".
std::string format_size(std::uint64_t bytes);

}  // namespace ralo_agent::tools::truncate
