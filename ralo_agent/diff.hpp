#pragma once

// Line diff: a shortest edit script by Myers' algorithm (linear space) and
// its unified-diff text. The search has a bound on its work: past it the
// script stays valid but is no longer the shortest.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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

// What one diff may spend. A step is one diagonal or one matched line of
// the search. Once `max_steps` are spent, each part of the texts not yet
// compared becomes one change of all its lines, after its common first and
// last lines are taken off: one hunk for the changed region instead of a
// search that grows with the product of the sizes. `stop` is asked now and
// then while the search runs; when it answers true the diff ends with
// Stopped.
struct Bound {
    std::uint64_t max_steps = 1ULL << 22;
    std::function<bool()> stop;
};

struct Stopped : std::exception {
    const char* what() const noexcept override { return "diff stopped"; }
};

// The changes of an edit script from `a` to `b`, in order; lines between
// changes are equal. Within the bound it is a shortest one.
std::vector<Change> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                               const Bound& bound = {});

// What diff_lines gives for the lines of the two texts, found without
// splitting or comparing one by one the lines the texts share at their
// start and at their end (the search would take them off first anyway): the
// work follows the size of the changed region, not that of the texts.
std::vector<Change> diff_texts(std::string_view old_text, std::string_view new_text, const Bound& bound = {});

struct UnifiedDiff {
    std::string text;                            // empty when nothing changed
    std::optional<std::size_t> first_changed_line;  // 1-based, in the new text
};

// "--- {old_name}\n+++ {new_name}\n" and hunks with `context` lines around
// each change; changes at most 2 * context lines apart share a hunk.
UnifiedDiff unified(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                    std::string_view new_name, std::size_t context = 3, const Bound& bound = {});

}  // namespace ralo_agent::diff
