/*
 * Decodes base64 strictly and reads claims from a JSON Web Token with it. jwt_expiry_seconds goes
 * through jwt_payload, which cuts out the part after the first dot and gives it to base64_decode.
 * A missing dot or a bad encoding comes back as nullopt.
 */
#include "ralo_ai/auth/jwt.hpp"

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth {
namespace {

int sextet(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64Alphabet::standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    if (padding == Base64Padding::required) {
        if (text.size() % 4 != 0) return std::nullopt;
        // Strips at most two "="; a third one stays in the text and is refused by sextet.
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        text.remove_suffix(pads);
    }
    // A single left-over character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = sextet(c, alphabet);
        if (v < 0) return std::nullopt;
        // Old bits are not cleared; the mask below picks out the newest byte.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Left-over bits must be zero, so that each byte string has one spelling: "TWE" decodes to
    // "Ma" and leaves 00, while "TWF" leaves 01 and is refused.
    if (bits > 0 && (buffer & ((1U << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<ralo_runtime::json::Value> jwt_payload(std::string_view token, bool padded_fallback) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(dot + 1);
    if (const auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);
    auto bytes = base64_decode(payload, Base64Alphabet::url, Base64Padding::none);
    if (!bytes && padded_fallback) bytes = base64_decode(payload, Base64Alphabet::url, Base64Padding::required);
    if (!bytes) return std::nullopt;
    return parse_json(*bytes);
}

std::optional<int64_t> jwt_expiry_seconds(std::string_view token, bool padded_fallback) {
    const auto payload = jwt_payload(token, padded_fallback);
    if (!payload) return std::nullopt;
    return i64_member(*payload, "exp");
}

}  // namespace ralo_ai::auth
