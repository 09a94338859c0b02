/*
 * Trades a Meta session token for an API key. refresh hands the stored token to mint, which posts
 * it, reads the answer through response_json and either builds a credential or throws an error
 * with the detail that error_detail finds. An unreadable body becomes null JSON, so the HTTP
 * status can still be reported.
 */
#include "ralo_ai/auth/meta.hpp"

#include <chrono>

#include <fmt/format.h>

#include "ralo_ai/hosts.hpp"
#include "ralo_ai/unicode.hpp"

namespace ralo_ai::auth::meta {
namespace {

using ralo_runtime::Error;
using namespace std::chrono_literals;

}  // namespace

OAuthConfig::OAuthConfig()
    : device_authorization_url(std::string(hosts::META_SIGNIN) + "/oidc/device/authorization/"),
      token_url(std::string(hosts::META_SIGNIN) + "/oidc/device/token/"),
      mint_url(std::string(hosts::META_LLAMA_API) + "/muse-code/key") {}

std::string error_detail(const Json& body) {
    for (const auto key : {"error_description", "detail", "message", "error"}) {
        // A blank text is passed over so that a later key can supply one: a "message" of " " with
        // an "error" of "denied" gives ": denied".
        if (auto value = string_member(body, key); value && !unicode::is_blank(*value)) return ": " + *value;
    }
    return "";
}

ralo_runtime::Task<Json> response_json(ralo_runtime::Response& response) {
    try {
        auto text = co_await read_body(response);
        // Text that does not parse gives an empty optional and so null; the catch below covers a
        // failed read.
        co_return parse_json(text).value_or(Json());
    } catch (const Error&) {
    }
    co_return Json();
}

ralo_runtime::Task<OAuthCredential> mint(OAuthConfig config, std::string session_token,
                                         ralo_runtime::CancellationToken cancel) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = config.mint_url;
    request.headers.push_back({"authorization", "Bearer " + session_token});
    request.headers.push_back({"accept", "application/json"});
    request.headers.push_back({"x-api-version", "1.0.0"});
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::string("{}");
    request.timeout = 30s;
    auto response = co_await cancellable_send(std::move(request), cancel);
    const uint16_t status = response.status();
    const Json body = co_await response_json(response);
    // The server may repeat the session token it was sent.
    ralo_runtime::SecretMask sent;
    // The mask is applied to the detail in both error branches, which would otherwise quote the
    // body as it came.
    sent.add(session_token);
    if (status == 401 || status == 403) {
        throw Error(fmt::format("Meta session expired (HTTP {}). Run `/login meta` to sign in again{}",
                                ralo_runtime::status_text(status), sent.apply(error_detail(body))));
    }
    if (status < 200 || status > 299) {
        throw Error(fmt::format("Meta API key mint failed (HTTP {}){}", ralo_runtime::status_text(status),
                                sent.apply(error_detail(body))));
    }
    if (auto key = nonempty_string_member(body, "api_key")) {
        OAuthCredential c;
        c.access = std::move(*key);
        // The session token is kept as the refresh value, because the next mint needs it again.
        c.refresh = std::move(session_token);
        c.expires = saturating_add(now_ms(), 86400000);
        co_return c;
    }
    std::string suffix;
    // A URL that trusted_verification_url refuses is dropped, and the error is then thrown without
    // the hint.
    if (const auto url = string_member(body, "action_url")) {
        try {
            suffix = " Complete setup at " + trusted_verification_url(*url);
        } catch (const Error&) {
        }
    }
    throw Error(fmt::format("Meta did not issue an API key.{}", suffix));
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    co_return co_await mint(std::move(config), stored.refresh, ralo_runtime::CancellationToken{});
}

}  // namespace ralo_ai::auth::meta
