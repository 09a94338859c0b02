/*
 * Gets a new credential from the gateway's token endpoint. refresh fills in the form and
 * token_request does the rest: it posts, reads the answer, and turns transport errors, refusals
 * and missing tokens alike into OAuthResponseError, so callers can judge a failure by its status
 * and code. Where no HTTP status was received, one is chosen here: 408 for a cancelled send, 500
 * for other send errors.
 */
#include "ralo_ai/auth/quarle.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"

namespace ralo_ai::auth::quarle {

OAuthConfig::OAuthConfig() {
    gateway = env_var("QUARLE_GATEWAY").value_or(std::string(hosts::QUARLE_GATEWAY));
    callback_host = env_var("RALO_OAUTH_CALLBACK_HOST").value_or("127.0.0.1");
}

// The base class is initialised first, so detail is still intact when the message is formatted and
// is moved into detail_ only afterwards.
OAuthResponseError::OAuthResponseError(uint16_t status, std::optional<std::string> code, std::string detail)
    : ralo_runtime::Error(fmt::format("Quarle OAuth failed (HTTP {}): {}", ralo_runtime::status_text(status), detail)),
      status_(status),
      code_(std::move(code)),
      detail_(std::move(detail)) {}

ralo_runtime::Task<OAuthCredential> token_request(OAuthConfig config, FormFields form,
                                                  ralo_runtime::CancellationToken cancel) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = trim_trailing_slashes(config.gateway) + "/v1/oauth/token";
    request.headers.push_back({"accept", "application/json"});
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.body = form_encode(form);
    // Of the fields refresh sends, only refresh_token is on the list in form_secrets; grant_type
    // and client_id stay readable in errors.
    const ralo_runtime::SecretMask sent = form_secrets(form);
    std::optional<ralo_runtime::Response> response;
    std::optional<std::string> transport;
    try {
        response.emplace(co_await cancellable_send(std::move(request), cancel));
    } catch (const ralo_runtime::Error& e) {
        transport = e.message();
    }
    if (transport) {
        if (*transport == "login cancelled") throw OAuthResponseError(408, std::nullopt, "login cancelled");
        throw OAuthResponseError(500, std::nullopt, *transport);
    }
    const uint16_t status = response->status();
    Json body;
    try {
        // An unreadable or malformed body becomes a null value instead of an error, so the status
        // still decides: a 502 with an HTML page ends as status 502 with "unknown error".
        body = parse_json(co_await read_body(*response)).value_or(Json());
    } catch (const ralo_runtime::Error&) {
        body = Json();
    }
    if (status < 200 || status > 299) {
        auto code = string_member(body, "error");
        // Must run before code is moved below. With {"error":"invalid_grant"} and no description,
        // the detail is "invalid_grant".
        std::string detail = string_member(body, "error_description").value_or(code.value_or("unknown error"));
        // Token endpoints are known to repeat the request in their refusal.
        throw OAuthResponseError(status, std::move(code), sent.apply(detail));
    }
    OAuthCredential c;
    auto access = nonempty_string_member(body, "access_token");
    if (!access) throw OAuthResponseError(status, std::nullopt, "Quarle OAuth response has no access_token");
    auto refresh_token = nonempty_string_member(body, "refresh_token");
    if (!refresh_token) throw OAuthResponseError(status, std::nullopt, "Quarle OAuth response has no refresh_token");
    // A missing or non-integer lifetime counts as one hour.
    const int64_t expires_in = i64_member(body, "expires_in").value_or(3600);
    c.access = std::move(*access);
    c.refresh = std::move(*refresh_token);
    // Sets the expiry 60 seconds early: 3600 gives now + 3600000 - 60000, which is 59 minutes
    // ahead.
    c.expires = saturating_add(saturating_add(now_ms(), saturating_mul(expires_in, 1000)), -60000);
    co_return c;
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    FormFields form;
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("client_id", "vesk-gateway");
    form.emplace_back("refresh_token", stored.refresh);
    co_return co_await token_request(std::move(config), std::move(form), ralo_runtime::CancellationToken{});
}

}  // namespace ralo_ai::auth::quarle
