#pragma once

// Line diff: a shortest edit script by Myers' algorithm (linear space, no
// time limit) and its unified-diff text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_agent::diff {

// Lines that keep their endings: a line ends after "\n", after "\r\n" and
// after a "\r" not followed by "\n"; a final piece without an ending is a
// line too. The empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// One change: old lines [old_begin, old_end) replaced by new lines
// [new_begin, new_end) (0-based; either range may be empty).
struct Change {
    std::size_t old_begin = 0;
    std::size_t old_end = 0;
    std::size_t new_begin = 0;
    std::size_t new_end = 0;
    friend bool operator==(const Change&, const Change&) = default;
};

// The changes of a shortest edit script from `a` to `b`, in order; lines
// between changes are equal.
std::vector<Change> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

struct UnifiedDiff {
    std::string text;                            // empty when nothing changed
    std::optional<std::size_t> first_changed_line;  // 1-based, in the new text
};

// "--- {old_name}\n+++ {new_name}\n" and hunks with `context` lines around
// each change; changes at most 2 * context lines apart share a hunk.
UnifiedDiff unified(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                    std::string_view new_name, std::size_t context = 3);

}  // namespace ralo_agent::diff
