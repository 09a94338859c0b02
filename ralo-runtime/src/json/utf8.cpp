/*
 * Checks UTF-8 text and repairs it by putting U+FFFD in place of ill-formed bytes.
 * utf8_sequence_length judges one sequence from its lead byte; the validity check and the lossy
 * copy both step through the text with it, passing over ASCII bytes first. Where it returns 0, the
 * lossy copy asks ill_formed_length how many bytes one replacement stands for.
 */
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_runtime::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Number of bytes of a maximal ill-formed prefix at `s[i]` (at least 1): the
// longest prefix that could still have begun a well-formed sequence.
std::size_t ill_formed_length(std::string_view s, std::size_t i) noexcept {
    const auto c0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[i + n]);
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        // For ED A0 the second byte is above 9F, so the length is 1 and A0 is then judged alone,
        // which gives two replacements; a cut E2 82 has length 2 and gives one.
        if (c < l || c > h) break;
        ++n;
    }
    return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return 0;
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) return 1;
    std::size_t need;
    // Some leads narrow the range of the second byte: E0 and F0 raise the lower bound to shut out
    // overlong forms, ED lowers the upper one against surrogates, F4 against code points above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // i + need is the index of the last byte, so a sequence cut off by the end of the text is
    // refused before anything past it is read.
    if (i + need >= s.size()) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
        if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 0;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
    // run is the first byte not yet copied; good bytes only advance i and are appended in one
    // piece at the next fault or at the end.
    std::size_t i = 0, run = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(s, i);
        if (n != 0) {
            i += n;
            continue;
        }
        out.append(s.substr(run, i - run));
        out.append(kReplacement);
        i += ill_formed_length(s, i);
        run = i;
    }
    out.append(s.substr(run));
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_utf8_lossy(out, s);
    return out;
}

}  // namespace ralo_runtime::json
