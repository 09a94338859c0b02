#pragma once

// Refresh of "kimi-coding" sign-ins: a form refresh-token grant, retried
// with growing pauses on 429 and server errors.

#include <string>
#include <string_view>
#include <utility>

#include "ralo_ai/auth/oauth_http.hpp"

namespace ralo_ai::auth::kimi_coding {

struct OAuthConfig {
    // KIMI_CODE_OAUTH_HOST, else KIMI_OAUTH_HOST, else the built-in host.
    std::string host;
    OAuthConfig();
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential);

// Posts `form` and returns the status and the body as JSON; a body that is
// not JSON fails with `invalid_json_message`.
ralo_runtime::Task<std::pair<uint16_t, Json>> post_form(std::string url, FormFields form,
                                                        ralo_runtime::CancellationToken cancel,
                                                        std::string invalid_json_message);

OAuthCredential credential(const Json& body);
std::string required(const Json& body, std::string_view key);

}  // namespace ralo_ai::auth::kimi_coding
