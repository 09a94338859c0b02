#pragma once

// Refresh of the OAuth credentials of "openai-codex" (the Codex sign-in, a
// fixed public client id) and "openai" (the ChatGPT sign-in, whose client id
// was issued at sign-in and is kept in the stored credential).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth::openai_codex {

struct OAuthConfig {
    std::string issuer;
    std::string client_id;
    std::string redirect_uri;
    std::string device_callback_uri;
    std::optional<std::string> issued_client_id;
    std::chrono::seconds timeout{900};
    std::chrono::seconds poll_interval{1};
    bool chatgpt = false;

    // The Codex sign-in settings.
    OAuthConfig();
    // The ChatGPT sign-in settings.
    static OAuthConfig chatgpt_config(std::optional<std::string> issued_client_id);
};

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0;
    std::optional<std::string> scope;
    std::optional<std::string> id_token;
};

// Refresh-token grant at the issuer's token endpoint.
ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// The successful token response, read strictly; errors name `operation`.
ralo_runtime::Task<TokenResponse> read_token_response(ralo_runtime::Response& response, std::string operation);

// The new credential; a `client_id` means the ChatGPT path.
OAuthCredential credential_from_token(const TokenResponse& token, const std::optional<std::string>& client_id);

// The ChatGPT account id carried in an access token, or none.
std::optional<std::string> decode_jwt_account_id(std::string_view access_token);

}  // namespace ralo_ai::auth::openai_codex
