#pragma once

// Unicode text helpers shared by the catalog and credential code.

#include <cstddef>
#include <string>
#include <string_view>

namespace ralo_ai::unicode {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and the
// result may be longer than the input. Bytes that are not UTF-8 become
// U+FFFD.
std::string to_lower(std::string_view text);

// Full Unicode upper-casing (root locale): "ß" becomes "SS".
std::string to_upper(std::string_view text);

// Whether nothing but Unicode white space (the White_Space property) is
// left of `text`; the empty text is blank. Ill-formed bytes are not blank.
bool is_blank(std::string_view text);

// Whether a code point is a letter (general category L) or a decimal digit
// (Nd); ICU is loaded only for code points beyond ASCII.
bool is_letter_or_digit(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// `text` without trailing Unicode white space.
std::string_view trim_end(std::string_view text);

// The length of the white-space character that starts at `text[i]`; 0 when
// the bytes there are something else or not well-formed UTF-8 (so an
// overlong form of a blank is never taken for white space).
std::size_t white_space_at(std::string_view text, std::size_t i);

}  // namespace ralo_ai::unicode
