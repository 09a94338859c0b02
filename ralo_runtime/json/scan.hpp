#pragma once

// The tokens of strict JSON text: white space, literals, numbers and
// strings, with the error texts and positions of every fault. The document
// parser and the pull reader are both written on it, so they accept and
// reject the same texts with the same errors.

#include "ralo_runtime/json/error.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ralo_runtime::json {

// Objects and arrays nested deeper than this fail with "recursion limit
// exceeded" (the outermost value is the first level).
inline constexpr int kMaxDepth = 127;

// A number token: integers that fit 64 bits stay integers (unsigned when
// not negative), any number with a fraction or exponent is a float.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The kinds of value, as told by a value's first byte.
enum class ValueKind { Null, Bool, Number, String, Array, Object };

class Scanner {
protected:
    explicit Scanner(std::string_view text) noexcept : s_(text) {}

    Position at(std::size_t off) const { return {line_, off - line_start_ + 1}; }
    // The last byte read so far.
    Position last() const { return {line_, i_ - line_start_}; }

    [[noreturn]] void fail_at(const char* msg, std::size_t off) const { throw ReadError(msg, at(off)); }
    [[noreturn]] void fail_eof(const char* msg) const { throw ReadError(msg, Position{line_, s_.size() - line_start_}); }

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void ws() {
        // Compact text has none: one look at a byte above the space settles it.
        if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') return;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else {
                break;
            }
        }
    }

    // The kind of the value that begins at the reader; fails where no value
    // can begin.
    ValueKind value_kind() const {
        if (eof()) fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{': return ValueKind::Object;
            case '[': return ValueKind::Array;
            case '"': return ValueKind::String;
            case 't':
            case 'f': return ValueKind::Bool;
            case 'n': return ValueKind::Null;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return ValueKind::Number;
                fail_at("expected value", i_);
        }
    }

    void literal(std::string_view word) {
        if (s_.size() - i_ >= word.size() && std::memcmp(s_.data() + i_, word.data(), word.size()) == 0) {
            i_ += word.size();
            return;
        }
        literal_fault(word);
    }
    bool boolean() {
        const bool t = peek() == 't';
        literal(t ? "true" : "false");
        return t;
    }
    // At the first byte of a number (a '-' or a digit).
    Number number() {
        const std::size_t begin = i_;
        const bool is_float = number_token();
        return number_value(begin, is_float);
    }
    // As `number`, checking the token without converting what needs no
    // conversion to be judged: an integer of fewer than 309 digits is
    // within the float range whatever it is.
    void skip_number() {
        const std::size_t begin = i_;
        const bool is_float = number_token();
        if (is_float || i_ - begin > 308) number_value(begin, is_float);
    }
    // At the opening quote; leaves i_ after the closing one.
    void string(std::string& out);
    // As `string`, but a string without escapes is given as a view of the
    // text; one with escapes is decoded into `scratch`.
    std::string_view string_view(std::string& scratch);

    // Entering an object or array at nesting level `depth`.
    void enter(int depth, int max_depth) const {
        if (depth > max_depth) throw ReadError(kTooDeepText, at(i_));
    }

    // After an element of a list or an object: true once its closing bracket
    // is read, false after the comma that leads to the next element.
    bool after_element(char close, const char* eof_msg, const char* expected) {
        ws();
        if (eof()) fail_eof(eof_msg);
        const char c = peek();
        ++i_;
        if (c == close) return true;
        if (c != ',') fail_at(expected, i_ - 1);
        ws();
        if (!eof() && peek() == close) fail_at("trailing comma", i_);
        return false;
    }

    // At a member's key: reads it and the colon after it, leaving the reader
    // at the member's value.
    template <class ReadKey>
    void member_key(ReadKey&& read_key) {
        if (eof()) fail_eof("EOF while parsing an object");
        if (peek() != '"') fail_at("key must be a string", i_);
        read_key();
        ws();
        if (eof()) fail_eof("EOF while parsing an object");
        if (peek() != ':') fail_at("expected `:`", i_);
        ++i_;
        ws();
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    // A \u escape of a surrogate that is not half of a pair becomes U+FFFD
    // instead of failing the text.
    bool replace_lone_surrogates_ = false;

private:
    // The first position at or after `i` whose byte needs a look of its own
    // inside a string: a quote, a backslash, a control character or a byte
    // of a multi-byte sequence. Plain text is stepped over eight bytes at a
    // time.
    static std::size_t plain_run(std::string_view s, std::size_t i) noexcept {
#ifdef __SSE2__
        // Sixteen bytes per step: a signed compare below the space flags
        // control characters and every byte from 0x80 at once.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(' ');
        while (i + 16 <= s.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                              _mm_cmplt_epi8(v, space));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
            i += 16;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            while (i + 8 <= s.size()) {
                std::uint64_t w;
                std::memcpy(&w, s.data() + i, 8);
                const std::uint64_t quote = w ^ (kOnes * '"');
                const std::uint64_t slash = w ^ (kOnes * '\\');
                // Each term flags the high bit of matching bytes; a borrow
                // only runs upwards from a byte that matched, so the lowest
                // flagged byte is exact.
                const std::uint64_t hits = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                            ((slash - kOnes) & ~slash) | w) &
                                           kHigh;
                if (hits == 0) {
                    i += 8;
                    continue;
                }
                return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
            }
        }
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        return i;
    }

    // Fails where the text differs from `word`.
    [[noreturn]] void literal_fault(std::string_view word);
    // Reads a number's text; whether it has a fraction or an exponent.
    bool number_token();
    Number number_value(std::size_t begin, bool is_float) const;
    unsigned hex4();
    // At a byte of the string that plain_run stopped on: a multi-byte
    // sequence is checked and stepped over (true); false for any other byte.
    bool step_sequence();
};

}  // namespace ralo_runtime::json
