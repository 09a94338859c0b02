#pragma once

// Refresh of sign-ins at the quarle gateway.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::quarle {

struct OAuthConfig {
    // QUARLE_GATEWAY, else the built-in gateway.
    std::string gateway;
    std::string callback_host;
    uint16_t callback_port = 1456;
    std::chrono::seconds timeout{300};
    OAuthConfig();
};

// A failed exchange with the gateway. Its text is "Quarle OAuth failed (HTTP
// {status}): {detail}".
class OAuthResponseError : public ralo_runtime::Error {
public:
    OAuthResponseError(uint16_t status, std::optional<std::string> code, std::string detail);
    uint16_t status() const noexcept { return status_; }
    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    uint16_t status_;
    std::optional<std::string> code_;
    std::string detail_;
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// Posts a token request form; throws OAuthResponseError on every failure.
ralo_runtime::Task<OAuthCredential> token_request(OAuthConfig config, FormFields form,
                                                  ralo_runtime::CancellationToken cancel);

}  // namespace ralo_ai::auth::quarle
