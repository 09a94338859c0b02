/*
 * Exchanges a stored Cursor key for a new access token and builds the replacement credential. The
 * key goes as a bearer token with an empty JSON object as body, and the expiry is worked out from
 * the returned access token itself.
 */
#include "ralo_ai/auth/cursor.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/hosts.hpp"

namespace ralo_ai::auth::cursor {

using ralo_runtime::Error;

OAuthConfig::OAuthConfig()
    : login_url(std::string(hosts::CURSOR_WEB) + "/loginDeepControl"),
      poll_url(std::string(hosts::CURSOR_API) + "/auth/poll"),
      exchange_url(std::string(hosts::CURSOR_API) + "/auth/exchange_user_api_key") {}

int64_t token_expiry(std::string_view token) {
    if (const auto exp = jwt_expiry_seconds(token, false)) {
        int64_t ms = 0;
        // An "exp" of 1700000000 gives 1699999700000. One too large to scale falls through to the
        // default below.
        if (!__builtin_mul_overflow(*exp, int64_t{1000}, &ms)) return saturating_add(ms, -300000);
    }
    return saturating_add(now_ms(), 3600000 - 300000);
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential stored) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = config.exchange_url;
    request.headers.push_back({"authorization", "Bearer " + stored.refresh});
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::string("{}");
    auto response = co_await cancellable_send(std::move(request), ralo_runtime::CancellationToken{});
    const uint16_t status = response.status();
    Json body;
    try {
        body = parse_json(co_await read_body(response)).value_or(Json());
    } catch (const Error&) {
        // A body that cannot be read counts as empty, so an HTTP failure is still reported by its
        // status.
        body = Json();
    }
    if (status < 200 || status > 299)
        throw Error(fmt::format("Cursor token refresh returned HTTP {}", ralo_runtime::status_text(status)));
    auto access = nonempty_string_member(body, "accessToken");
    if (!access) throw Error("Cursor token refresh returned no access token");
    OAuthCredential c;
    // Must run before the move on the next line empties `access`.
    c.expires = token_expiry(*access);
    c.access = std::move(*access);
    // A reply without a new refresh token keeps the stored one, so the next refresh still has a
    // key.
    c.refresh = nonempty_string_member(body, "refreshToken").value_or(stored.refresh);
    c.account_id = stored.account_id;
    c.available_model_ids = stored.available_model_ids;
    co_return c;
}

}  // namespace ralo_ai::auth::cursor
