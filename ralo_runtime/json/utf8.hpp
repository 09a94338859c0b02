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

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF; a
// surrogate is written as its three bytes, for callers that replace it
// first).
void append_code_point(std::string& out, char32_t cp);

// Appends `s` to `out` with every maximal ill-formed subsequence replaced by
// U+FFFD, so text of any origin can be shown or written without failing.
void append_utf8_lossy(std::string& out, std::string_view s);
std::string utf8_lossy(std::string_view s);

// The byte length of utf8_lossy(s), without building it.
std::size_t utf8_lossy_size(std::string_view s) noexcept;

// The greatest position at or before `pos` (at most s.size()) where `s` can
// be cut without changing its lossy decoding: decoding the two parts apart
// gives the same text as decoding `s` whole. It is at most 3 bytes before
// `pos`, so a tail of bytes can be decoded without the bytes before it.
std::size_t utf8_lossy_cut(std::string_view s, std::size_t pos) noexcept;

}  // namespace ralo_runtime::json
