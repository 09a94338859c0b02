/*
 * Extracts an account id from a sign-in token without any network access. The token's second part
 * is decoded from base64url, parsed as JSON and searched for the claim object that holds the id. A
 * failure at any of these steps gives none, so callers need no error handling for malformed
 * tokens.
 */
#include "ralo_ai/auth/openai_codex.hpp"

#include "ralo_ai/hosts.hpp"

#include "ralo_runtime/json/parse.hpp"

#include <fmt/format.h>

namespace ralo_ai::auth::openai_codex {
namespace {

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict base64url: with `padded`, the length is a multiple of four and the
// "=" pad is canonical; without it, no "=" at all. Unused bits must be 0.
std::optional<std::string> base64url_decode(std::string_view in, bool padded) {
    if (padded) {
        if (in.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && !in.empty() && in.back() == '=') {
            in.remove_suffix(1);
            ++pads;
        }
        // After the pad is stripped, 2 characters left over need 2 pads and 3 need 1. A third "="
        // stays in the input and is refused below as a character outside the alphabet.
        if (pads != (4 - in.size() % 4) % 4) return std::nullopt;
    }
    // One leftover character carries 6 bits, too few for a byte.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        // Old bits shifted out at the top do no harm: at most 12 low bits are pending at a time.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "QQ" gives 16 and 16, so acc is 1040: the byte is 65 and the 4 spare bits are 0. "QR" gives
    // 1041, whose spare bits are 1, and is refused.
    if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> decode_jwt_account_id(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(dot + 1);
    // With a single dot, everything after it is the payload.
    if (const auto end = payload.find('.'); end != std::string_view::npos) payload = payload.substr(0, end);
    auto decoded = base64url_decode(payload, false);
    if (!decoded) decoded = base64url_decode(payload, true);
    if (!decoded) return std::nullopt;
    try {
        const auto json = ralo_runtime::json::parse(*decoded);
        const auto claim = json.find(fmt::format("{}/auth", hosts::OPENAI_API));
        if (!json.is_object() || claim == json.end() || !claim->is_object()) return std::nullopt;
        const auto id = claim->find("chatgpt_account_id");
        if (id == claim->end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
        return id->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ralo_ai::auth::openai_codex
