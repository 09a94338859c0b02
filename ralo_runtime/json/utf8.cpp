#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ralo_runtime::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How far the bytes at `s[i]` follow a well-formed sequence: `matched` bytes
// (at least 1) of a sequence `length` bytes long. `length` is 0 when `s[i]`
// cannot begin a multi-byte sequence. The second byte's range is narrowed
// after some lead bytes to exclude overlong forms, surrogates and code points
// above U+10FFFF.
struct Prefix {
    std::size_t matched;
    std::size_t length;
};

Prefix well_formed_prefix(std::string_view s, std::size_t i) noexcept {
    const auto c0 = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        length = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        length = 3;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        length = 4;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {1, 0};
    }
    std::size_t n = 1;
    for (; n < length && i + n < s.size(); ++n) {
        const auto c = static_cast<unsigned char>(s[i + n]);
        if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) break;
    }
    return {n, length};
}

// The end of the run of ASCII bytes that starts at `i`, read eight bytes at a
// time: most text on the wire is ASCII, and a byte-by-byte loop is what
// dominates validating it.
std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Thirty-two bytes per step while they are all ASCII, then word by word.
    while (i + 32 <= s.size()) {
#ifdef __SSE2__
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
#else
        std::uint64_t words[4];
        std::memcpy(words, s.data() + i, 32);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
#endif
        i += 32;
    }
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & kHighBits) != 0) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return 0;
    if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
    const Prefix p = well_formed_prefix(s, i);
    return p.matched == p.length ? p.length : 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Calls on_bad(at, length) for each maximal ill-formed subsequence of `s`,
// in order: the longest that could still have begun a well-formed sequence.
template <class F>
void for_each_ill_formed(std::string_view s, F&& on_bad) {
    std::size_t i = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n != 0) {
            i += n;
            continue;
        }
        const std::size_t length = well_formed_prefix(s, i).matched;
        on_bad(i, length);
        i += length;
    }
}

}  // namespace

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_utf8_lossy(std::string& out, std::string_view s) {
    std::size_t run = 0;
    for_each_ill_formed(s, [&](std::size_t at, std::size_t length) {
        out.append(s.substr(run, at - run));
        out.append(kReplacement);
        run = at + length;
    });
    out.append(s.substr(run));
}

std::size_t utf8_lossy_size(std::string_view s) noexcept {
    std::size_t size = s.size();
    for_each_ill_formed(s, [&size](std::size_t, std::size_t length) { size = size - length + kReplacement.size(); });
    return size;
}

std::size_t utf8_lossy_cut(std::string_view s, std::size_t pos) noexcept {
    pos = std::min(pos, s.size());
    const auto continuation = [&s](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // Decoding steps start at every byte that is not a continuation byte,
    // and a step covers at most three continuation bytes after its first.
    // So a non-continuation byte at or just before `pos` starts a step, and
    // when the three bytes before `pos` all continue, `pos` starts one.
    for (std::size_t back = 0; back <= 3 && back <= pos; ++back) {
        const std::size_t i = pos - back;
        if (i == s.size() || i == 0 || !continuation(i)) return i;
    }
    return pos;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_utf8_lossy(out, s);
    return out;
}

}  // namespace ralo_runtime::json
