#pragma once

// Path texts and notices of the search tools.

#include <cstddef>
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

}  // namespace ralo_coding::tools::display
