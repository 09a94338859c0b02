#pragma once

// Meta sign-ins: the stored session token mints a fresh API key, kept for
// 24 hours.

#include <string>
#include <string_view>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::meta {

struct OAuthConfig {
    std::string device_authorization_url;
    std::string token_url;
    std::string mint_url;
    OAuthConfig();
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);
ralo_runtime::Task<OAuthCredential> mint(OAuthConfig config, std::string session_token,
                                         ralo_runtime::CancellationToken cancel);

// The body as JSON; null when it cannot be read or parsed.
ralo_runtime::Task<Json> response_json(ralo_runtime::Response& response);

// ": " and the first non-blank of "error_description", "detail", "message",
// "error"; empty when there is none.
std::string error_detail(const Json& body);

// The URL in normalised form when it is an absolute http or https URL.
std::string trusted_verification_url(std::string_view text);

}  // namespace ralo_ai::auth::meta
