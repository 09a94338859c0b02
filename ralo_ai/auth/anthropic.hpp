#pragma once

// Refresh of "anthropic" sign-ins: a JSON refresh-token grant.

#include <chrono>
#include <string>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::anthropic {

struct OAuthConfig {
    std::string authorize_url;
    std::string token_url;
    std::string redirect_uri = "http://localhost:53692/callback";
    std::string callback_host;
    std::chrono::seconds timeout{300};
    OAuthConfig();
};

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0;
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// Posts one JSON token request; messages name `operation`.
ralo_runtime::Task<OAuthCredential> token_request(OAuthConfig config, std::string operation, Json body,
                                                  ralo_runtime::CancellationToken cancel);

// Expires five minutes before the provider says.
OAuthCredential credential_from_token(const TokenResponse& response);

// The public OAuth client id, kept base64-encoded and decoded here.
std::string client_id();

}  // namespace ralo_ai::auth::anthropic
