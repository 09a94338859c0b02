#pragma once

// A conservative first guess at the tokens of a text, without a tokenizer.
// Four bytes a token holds for English prose; real tokenizers count much
// more for what coding agents also handle: non-ASCII characters (CJK takes
// about one token a character, an emoji two or more), digits, runs of
// base64 or hex, and code dense in short symbols (about one token each).
// The guess weighs each character by its kind, in quarter tokens, so that
// it is never much below what a tokenizer counts and is bytes / 4 for
// plain letters and spaces. It is a pure function of the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ralo_ai::api {

// The guessed tokens of `text`, in quarter tokens: a letter, a space or a
// line feed 1; a digit 2; a lone letter or digit, and another ASCII
// character (punctuation, symbols), 4;
// a character of a run of at least 16 letters, digits, "+", "/" or "="
// holding digits or "+" or "/" and changing between lower case, upper
// case, digits and signs at least every fourth character (base64, hex,
// keys) 3; a non-ASCII character
// 4 (two bytes), 5 (three: CJK) or 10 (four: emoji); a stray byte 4.
std::uint64_t text_token_quarters(std::string_view text) noexcept;

// The longest prefix of `text` (in bytes, at a character boundary) whose
// guess is at most `quarters`.
std::size_t prefix_within_quarters(std::string_view text, std::uint64_t quarters) noexcept;

// Quarter tokens to tokens, rounded up.
constexpr std::uint64_t tokens_of_quarters(std::uint64_t quarters) noexcept {
    return quarters / 4 + (quarters % 4 != 0 ? 1 : 0);
}

}  // namespace ralo_ai::api
