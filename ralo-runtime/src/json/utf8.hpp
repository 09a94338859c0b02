#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ralo_runtime::json {

// Length in bytes of the valid UTF-8 sequence that starts at `s[i]`, or 0
// when the bytes there do not begin a well-formed sequence (overlong forms,
// surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// Appends `s` to `out` with every maximal ill-formed subsequence replaced by
// U+FFFD, so text of any origin can be shown or written without failing.
void append_utf8_lossy(std::string& out, std::string_view s);
std::string utf8_lossy(std::string_view s);

}  // namespace ralo_runtime::json
