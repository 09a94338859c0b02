#pragma once

// Base64 decoding and the payload of a JSON Web Token.

#include <optional>
#include <string>
#include <string_view>

#include "ralo_runtime/json/value.hpp"

namespace ralo_ai::auth {

enum class Base64Alphabet { standard, url };
enum class Base64Padding { none, required };

// Strict decoding: with `none` no "=" may appear; with `required` the text is
// padded to a multiple of four. Non-zero trailing bits are refused.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

// The JSON payload of a token: the text after its first "." up to the next
// "." (or the end), decoded as base64url without padding and, when
// `padded_fallback` is set and that fails, with canonical padding.
std::optional<ralo_runtime::json::Value> jwt_payload(std::string_view token, bool padded_fallback);

// The "exp" claim (Unix seconds) of a token's payload when it is an integer
// that fits a signed 64-bit value.
std::optional<int64_t> jwt_expiry_seconds(std::string_view token, bool padded_fallback);

}  // namespace ralo_ai::auth
