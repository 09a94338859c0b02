#pragma once

#include <string>
#include <string_view>

namespace ralo_runtime {

// The text between double quotes, with quotes and backslashes escaped and
// characters that do not print shown as escapes ("\n", "\0", "\u{7f}", the C1
// controls U+0080..U+009F as "\u{80}".."\u{9f}"): how messages and names
// are quoted inside error texts.
std::string quote_escaped(std::string_view text);

}  // namespace ralo_runtime
