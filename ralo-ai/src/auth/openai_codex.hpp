#pragma once

// Reading the ChatGPT account of an OpenAI sign-in token.

#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::auth::openai_codex {

// The "chatgpt_account_id" of the token's OpenAI authentication claim, when
// it is a non-empty string. The payload (second dot-separated part) is read
// as base64url without padding, then with canonical padding. Anything
// unreadable gives none.
std::optional<std::string> decode_jwt_account_id(std::string_view token);

}  // namespace ralo_ai::auth::openai_codex
