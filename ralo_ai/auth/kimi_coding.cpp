/*
 * Renews a Kimi Code sign-in by posting the stored refresh token and building a new credential
 * from the answer. refresh drives the work: post_form sends one request and gives back status and
 * JSON, and credential checks and converts a successful body. Judging the status is left to
 * refresh, so post_form returns error answers like any other. An Error thrown by post_form is not
 * retried.
 */
#include "ralo_ai/auth/kimi_coding.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::auth::kimi_coding {
namespace {

using ralo_runtime::Error;

}  // namespace

OAuthConfig::OAuthConfig() {
    if (auto v = env_var("KIMI_CODE_OAUTH_HOST")) host = std::move(*v);
    else if (auto w = env_var("KIMI_OAUTH_HOST")) host = std::move(*w);
    else host = std::string(hosts::KIMI_CODE_OAUTH);
}

ralo_runtime::Task<std::pair<uint16_t, Json>> post_form(std::string url, FormFields form,
                                                        ralo_runtime::CancellationToken cancel,
                                                        std::string invalid_json_message) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"accept", "application/json"});
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.body = form_encode(form);
    auto response = co_await cancellable_send(std::move(request), cancel);
    const uint16_t status = response.status();
    std::string body;
    try {
        body = co_await read_body(response);
    } catch (const Error& e) {
        throw Error(invalid_json_message, e);
    }
    // JSON is required whatever the status, since refresh also looks for an "error" member in
    // failed answers.
    Json value;
    try {
        value = ralo_runtime::json::parse(body);
    } catch (const Error& e) {
        throw Error(invalid_json_message, e);
    }
    co_return std::pair{status, std::move(value)};
}

std::string required(const Json& body, std::string_view key) {
    auto value = nonempty_string_member(body, key);
    if (!value) throw Error(fmt::format("Kimi Code OAuth response has no {}", key));
    return std::move(*value);
}

// Throws unless the lifetime and both tokens are present, so a half-filled credential is not
// returned.
OAuthCredential credential(const Json& body) {
    const auto expires_in = i64_member(body, "expires_in");
    if (!expires_in) throw Error("Kimi Code OAuth response has no expires_in");
    OAuthCredential c;
    c.access = required(body, "access_token");
    c.refresh = required(body, "refresh_token");
    // Turns a span in seconds into a point in time: 3600 adds 3600000 ms to now. Huge values
    // saturate.
    c.expires = saturating_add(now_ms(), saturating_mul(*expires_in, 1000));
    return c;
}

// Makes up to four attempts, with pauses of one, two and four pause units between them.
ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    const std::string client_id = builtin_client_id("KIMI_CODE_OAUTH_CLIENT_ID", hosts::KIMI_CODE_OAUTH_CLIENT_ID, "Kimi Code");
    ralo_runtime::CancellationToken cancel;
    const std::string url = trim_trailing_slashes(config.host) + "/api/oauth/token";
    auto pause = pause_unit();
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            co_await ralo_runtime::sleep_for(pause);
            pause *= 2;
        }
        // Built anew for each attempt, because post_form takes the form over.
        FormFields form;
        form.emplace_back("client_id", client_id);
        form.emplace_back("grant_type", "refresh_token");
        form.emplace_back("refresh_token", stored.refresh);
        auto [status, body] = co_await post_form(url, std::move(form), cancel, "Kimi Code OAuth returned invalid JSON");
        if (status >= 200 && status <= 299) co_return credential(body);
        // Stands before the retry rule, so that "invalid_grant" ends the refresh even when it
        // comes with a 5xx status.
        if (status == 401 || status == 403 || string_member(body, "error") == "invalid_grant")
            throw Error("Kimi Code token refresh is unauthorized");
        // On the fourth attempt this leaves the loop and ends in the error after it.
        if (status == 429 || (status >= 500 && status <= 599)) continue;
        throw Error(fmt::format("Kimi Code token refresh failed (HTTP {})", ralo_runtime::status_text(status)));
    }
    throw Error("Kimi Code token refresh failed after retries");
}

}  // namespace ralo_ai::auth::kimi_coding
