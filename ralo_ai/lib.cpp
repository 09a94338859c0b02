/*
 * Shortens error text to about 600 bytes without splitting a UTF-8 character, masking secrets
 * first on request.
 */
#include "ralo_ai/lib.hpp"

#include "ralo_ai/unicode.hpp"

namespace ralo_ai {

std::string truncate_err(std::string_view text) {
    constexpr std::size_t kLimit = 600;
    const std::string_view t = unicode::trim(text);
    if (t.size() <= kLimit) return std::string(t);
    std::size_t end = kLimit;
    // Keep whole the character that begins before the limit.
    while (end < t.size() && end < kLimit + 3 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
    std::string out(t.substr(0, end));
    out += "\xE2\x80\xA6";
    return out;
}

// Masks before cutting, since a secret split at the limit might no longer match and would show in
// part.
std::string masked_err(std::string_view text, const ralo_runtime::SecretMask& hidden) {
    return truncate_err(hidden.apply(text));
}

}  // namespace ralo_ai
