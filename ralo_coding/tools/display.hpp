#pragma once

// Path texts and notices of the search tools.

#include "ralo_agent/tools/truncate.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::tools::display {

// `path` without the leading components of `base` (compared component by
// component, "." components and repeated separators ignored); none when
// `path` does not begin with `base`.
std::optional<std::string> strip_base(std::string_view path, std::string_view base);

// The text form of a path: invalid UTF-8 shown as U+FFFD.
std::string path_text(std::string_view path);

// Orders paths component by component, each component by its bytes (so
// "a/b.txt" comes before "a.txt").
bool component_less(std::string_view a, std::string_view b);

// The refusal of a search path that is neither a regular file nor a folder
// (a FIFO, a device, a socket), naming its kind: reading one could block or
// never end, so it is never searched, and "nothing found" would not be true.
std::string special_file_refusal(std::string_view path, mode_t mode);

// How many lines, files or folders a result names one by one before it
// only counts the rest.
inline constexpr std::size_t kMaxNamed = 10;

// A folder a search could not read, as shown in the result, and why.
struct UnreadFolder {
    std::string path;
    std::string why;
};

// The notices naming `folders`, each on a paragraph of its own: one per
// folder up to `kMaxNamed`, then how many more there were; empty for none.
std::string unread_folder_notices(const std::vector<UnreadFolder>& folders);

// A list joined one entry per line, with where each entry ends in the text.
struct JoinedList {
    std::string text;
    std::vector<std::size_t> ends;
};
JoinedList join_lines(const std::vector<std::string>& entries);

// How many of the entries ending at `ends` (ascending) lie whole within the
// first `kept` bytes of their text.
std::uint64_t entries_within(const std::vector<std::size_t>& ends, std::size_t kept);

// The notice of a list that the shared output limits cut, on a paragraph of
// its own: "[Showing {} of {} {} ({} limit). {}]" with the entries shown,
// the entries found ("the first" of them when the count limit ended the
// search, so more may exist), the noun, the byte limit when it was the one
// that cut (no parenthesis for the line limit) and how to reach the rest
// (nothing when empty).
std::string shown_notice(const ralo_agent::tools::truncate::TruncationResult& cut, std::uint64_t shown,
                         std::uint64_t found, bool count_limit_reached, std::string_view noun,
                         std::string_view advice);

}  // namespace ralo_coding::tools::display
