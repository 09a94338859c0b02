#pragma once

// Cursor sign-ins: the stored account key is exchanged for a fresh access
// token whose own expiry claim sets the credential's expiry.

#include <chrono>
#include <string>
#include <string_view>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::cursor {

struct OAuthConfig {
    std::string login_url;
    std::string poll_url;
    std::string exchange_url;
    std::chrono::seconds poll_interval{2};
    std::chrono::seconds timeout{600};
    OAuthConfig();
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// The token's "exp" in milliseconds minus five minutes; 55 minutes from now
// when it cannot be read.
int64_t token_expiry(std::string_view token);

}  // namespace ralo_ai::auth::cursor
