/*
 * Exchanges a refresh token for new credentials with a JSON POST. refresh builds the body,
 * token_request sends it and checks the status, decode reads the answer, and credential_from_token
 * turns the lifetime into an absolute expiry. Nothing is stored here: the caller gets the new
 * credential and has to save it.
 */
#include "ralo_ai/auth/anthropic.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_ai::auth::anthropic {
namespace {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

// All three are required, so an answer without a new refresh token is an error and the old token
// is not reused.
const rj::Field<TokenResponse> kFields[] = {
    {"access_token", rj::Required, rj::bind<&TokenResponse::access_token>},
    {"refresh_token", rj::Required, rj::bind<&TokenResponse::refresh_token>},
    {"expires_in", rj::Required, rj::bind<&TokenResponse::expires_in>},
};

TokenResponse decode(std::string_view body) {
    return rj::read_text(body, [](const rj::Node& node) {
        TokenResponse response;
        rj::read_fields(node, response, kFields, "struct TokenResponse");
        return response;
    });
}

}  // namespace

// The environment is read at each construction, and only for the callback host; redirect_uri keeps
// its own default and does not follow it.
OAuthConfig::OAuthConfig()
    : authorize_url(std::string(hosts::ANTHROPIC_CLAUDE_WEB) + "/oauth/authorize"),
      token_url(std::string(hosts::ANTHROPIC_CONSOLE) + "/v1/oauth/token") {
    callback_host = env_var("RALO_OAUTH_CALLBACK_HOST").value_or("127.0.0.1");
}

// Decodes on each call and throws if the text is not standard base64 with its padding.
std::string client_id() {
    const std::string encoded =
        builtin_client_id("ANTHROPIC_OAUTH_CLIENT_ID_BASE64", hosts::ANTHROPIC_OAUTH_CLIENT_ID_BASE64, "Anthropic");
    auto decoded = base64_decode(encoded, Base64Alphabet::standard, Base64Padding::required);
    if (!decoded) throw Error("Anthropic OAuth client ID is not valid base64");
    return std::move(*decoded);
}

OAuthCredential credential_from_token(const TokenResponse& response) {
    OAuthCredential c;
    c.access = response.access_token;
    c.refresh = response.refresh_token;
    // With now at 1000000 ms and a lifetime of 3600 s this gives 4300000. A lifetime under 300 s
    // yields a time already past. The saturating steps keep an extreme lifetime from wrapping
    // around.
    c.expires = saturating_add(saturating_add(now_ms(), saturating_mul(response.expires_in, 1000)), -300000);
    return c;
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended.
ralo_runtime::Task<OAuthCredential> token_request(OAuthConfig config, std::string operation, Json body,
                                                  ralo_runtime::CancellationToken cancel) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = config.token_url;
    request.headers.push_back({"accept", "application/json"});
    request.headers.push_back({"content-type", "application/json"});
    request.body = rj::to_compact(body);
    auto response = co_await cancellable_send(std::move(request), cancel);
    const uint16_t status = response.status();
    // Checked before the body is read, so a failure reports the status alone.
    if (status < 200 || status > 299)
        throw Error(fmt::format("Anthropic token {} failed ({})", operation, ralo_runtime::status_text(status)));
    // Shared by a body that cannot be read and one that does not decode; the cause beneath tells
    // them apart.
    const std::string invalid = fmt::format("Anthropic token {} response has invalid fields", operation);
    std::string text;
    try {
        text = co_await read_body(response);
    } catch (const Error& e) {
        throw Error(invalid, e);
    }
    TokenResponse decoded;
    try {
        decoded = decode(text);
    } catch (const Error& e) {
        throw Error(invalid, e);
    }
    co_return credential_from_token(decoded);
}

// Passes a fresh token that nobody else holds, so a caller cannot cancel a refresh. Only the
// refresh token of `stored` is used, and its other fields are not carried into the result.
ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    Json body = Json::object();
    body["grant_type"] = "refresh_token";
    body["client_id"] = client_id();
    body["refresh_token"] = stored.refresh;
    co_return co_await token_request(std::move(config), "refresh", std::move(body), ralo_runtime::CancellationToken{});
}

}  // namespace ralo_ai::auth::anthropic
