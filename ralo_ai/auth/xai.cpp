#include "ralo_ai/auth/xai.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/kimi_coding.hpp"
#include "ralo_ai/hosts.hpp"

namespace ralo_ai::auth::xai {

using ralo_runtime::Error;

OAuthConfig::OAuthConfig()
    : device_code_url(std::string(hosts::XAI_OAUTH) + "/oauth2/device/code"),
      token_url(std::string(hosts::XAI_OAUTH) + "/oauth2/token") {}

std::string required(const Json& body, std::string_view key) {
    auto value = nonempty_string_member(body, key);
    if (!value) throw Error(fmt::format("xAI OAuth response has no {}", key));
    return std::move(*value);
}

OAuthCredential credential(const Json& body, const std::optional<std::string>& previous_refresh) {
    const int64_t expires_in = i64_member(body, "expires_in").value_or(3600);
    OAuthCredential c;
    c.access = required(body, "access_token");
    if (auto r = string_member(body, "refresh_token")) c.refresh = std::move(*r);
    else if (previous_refresh) c.refresh = *previous_refresh;
    else throw Error("xAI OAuth response has no refresh_token");
    c.expires = saturating_add(saturating_add(now_ms(), saturating_mul(expires_in, 1000)), -300000);
    return c;
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    FormFields form;
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("client_id", builtin_client_id("XAI_OAUTH_CLIENT_ID", hosts::XAI_OAUTH_CLIENT_ID, "xAI"));
    form.emplace_back("refresh_token", stored.refresh);
    ralo_runtime::CancellationToken cancel;
    auto [status, body] =
        co_await kimi_coding::post_form(config.token_url, std::move(form), cancel, "xAI OAuth returned invalid JSON");
    if (status < 200 || status > 299)
        throw Error(fmt::format("xAI token refresh failed (HTTP {})", ralo_runtime::status_text(status)));
    co_return credential(body, stored.refresh);
}

}  // namespace ralo_ai::auth::xai
