#pragma once

// Refresh of "xai" sign-ins: one form refresh-token grant.

#include <optional>
#include <string>
#include <string_view>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::xai {

struct OAuthConfig {
    std::string device_code_url;
    std::string token_url;
    OAuthConfig();
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// The credential of a token answer; without a new refresh token the
// previous one is kept. Expires five minutes before the provider says.
OAuthCredential credential(const Json& body, const std::optional<std::string>& previous_refresh);
std::string required(const Json& body, std::string_view key);

}  // namespace ralo_ai::auth::xai
