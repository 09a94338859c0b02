#include "ralo_ai/unicode.hpp"

#include "ralo_ai/icu_library.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace ralo_ai::unicode {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

void check_length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
        throw ralo_runtime::Error("text too long for case mapping");
    }
}

// Runs an ICU string function that returns the length it wrote (or needs),
// growing the buffer once when the first guess was short.
template <class CharT, class Call>
std::basic_string<CharT> with_capacity(std::size_t guess, Call call) {
    std::basic_string<CharT> out(guess, CharT{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = call(out.data(), static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
            out.assign(static_cast<std::size_t>(n), CharT{});
            continue;
        }
        if (U_FAILURE(status) || n < 0) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw ralo_runtime::Error("case mapping failed");
}

enum class Case { lower, upper };

std::string map_case(std::string_view text, Case which) {
    check_length(text.size());
    const IcuLibrary& icu = icu_library();
    // Ill-formed bytes become U+FFFD on the way in, unpaired surrogates on the
    // way out (there are none after the first step).
    const auto utf16 = with_capacity<UChar>(text.size() + 1, [&](UChar* dest, int32_t cap, UErrorCode* status) {
        int32_t length = 0;
        icu.str_from_utf8(dest, cap, &length, text.data(), static_cast<int32_t>(text.size()), kReplacement, nullptr,
                          status);
        return length;
    });
    // The root locale (""): no language-specific rules.
    const auto mapped = with_capacity<UChar>(utf16.size() + 8, [&](UChar* dest, int32_t cap, UErrorCode* status) {
        return which == Case::lower
                   ? icu.str_to_lower(dest, cap, utf16.data(), static_cast<int32_t>(utf16.size()), "", status)
                   : icu.str_to_upper(dest, cap, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
    });
    return with_capacity<char>(mapped.size() * 3 + 1, [&](char* dest, int32_t cap, UErrorCode* status) {
        int32_t length = 0;
        icu.str_to_utf8(dest, cap, &length, mapped.data(), static_cast<int32_t>(mapped.size()), kReplacement, nullptr,
                        status);
        return length;
    });
}

// The White_Space property: a fixed set of 25 code points, checked here
// rather than through ICU so that trimming, common on every path, does not
// need it loaded.
bool is_white_space(std::uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x3000) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F;
}

// The code point of the well-formed sequence of `length` bytes at `s[i]`.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) {
    const std::size_t length = ralo_runtime::json::utf8_sequence_length(s, i);
    return length != 0 && is_white_space(decode(s, i, length)) ? length : 0;
}

namespace {

// Length of the white-space character ending at `end`; 0 otherwise.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const std::size_t start = end - length;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the start is further back
        return ralo_runtime::json::utf8_sequence_length(s, start) == length ? white_space_at(s, start) : 0;
    }
    return 0;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, Case::lower); }

std::string to_upper(std::string_view text) { return map_case(text, Case::upper); }

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    const auto& icu = icu_library();
    return icu.is_alpha(cp) || icu.is_digit(cp);
}

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = white_space_at(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t length = space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = white_space_at(text, begin);
        if (length == 0) break;
        begin += length;
    }
    return trim_end(text.substr(begin));
}

}  // namespace ralo_ai::unicode
