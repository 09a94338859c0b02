#pragma once

// Path texts of the search tools.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ralo_coding::tools::display
