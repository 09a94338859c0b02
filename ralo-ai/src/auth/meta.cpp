/*
 * Exchanges a Meta session token for an API key over HTTP and builds the messages shown when that
 * fails. mint sends the request, reads the body leniently through response_json, and then lets the
 * status choose between an error and the key. refresh is the same exchange, with the stored
 * session token as its input. Server text enters the error messages through error_detail, and a
 * setup link does so only after trusted_verification_url has accepted and normalised it.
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

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

OAuthConfig::OAuthConfig()
    : device_authorization_url(std::string(hosts::META_SIGNIN) + "/oidc/device/authorization/"),
      token_url(std::string(hosts::META_SIGNIN) + "/oidc/device/token/"),
      mint_url(std::string(hosts::META_LLAMA_API) + "/muse-code/key") {}

// Takes the first member, in the order listed, that is a string and not blank; a blank
// "error_description" therefore does not hide a useful "detail". The result carries its own ": ",
// so callers can append it directly, and an empty result leaves their message unchanged.
std::string error_detail(const Json& body) {
    for (const auto key : {"error_description", "detail", "message", "error"}) {
        if (auto value = string_member(body, key); value && !unicode::is_blank(*value)) return ": " + *value;
    }
    return "";
}

// An absolute URL: a scheme, "://", an authority without white space or
// control characters. The scheme and host are lower-cased and an empty path
// becomes "/".
std::string trusted_verification_url(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) throw Error("Meta returned an invalid verification URL");
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) throw Error("Meta returned an invalid verification URL");
    }
    for (const char c : text) {
        // The cast matters: where char is signed, bytes from 0x80 up would be negative and would
        // be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw Error("Meta returned an invalid verification URL");
    }
    const std::string scheme = ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The host begins after the last '@' of the authority. What stands before it keeps its case,
    // since only the host and port are lower-cased.
    const auto at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty() || host_port.starts_with(':')) throw Error("Meta returned an invalid verification URL");
    if (scheme != "http" && scheme != "https") throw Error("Meta returned an untrusted verification URL");
    std::string out = scheme + "://";
    if (at != std::string_view::npos) out.append(authority.substr(0, at + 1));
    out += ascii_lower(host_port);
    // A query or fragment straight after the host gets a slash in front: with host "Host:80" and
    // tail "?x=1" the output ends in "host:80/?x=1".
    if (tail.empty() || tail.front() != '/') out += '/';
    out.append(tail);
    return out;
}

// A body that cannot be read or parsed becomes a default Json instead of an error, so that mint
// can still report the HTTP status.
ralo_runtime::Task<Json> response_json(ralo_runtime::Response& response) {
    try {
        auto text = co_await read_body(response);
        co_return parse_json(text).value_or(Json());
    } catch (const Error&) {
    }
    co_return Json();
}

// The parameters are taken by value because the coroutine uses them after it has been suspended,
// when a caller's temporaries may be gone.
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
    // These two statuses are tested before the general failure because signing in again is the
    // remedy for them.
    if (status == 401 || status == 403) {
        throw Error(fmt::format("Meta session expired (HTTP {}). Run `/login meta` to sign in again{}",
                                ralo_runtime::status_text(status), error_detail(body)));
    }
    if (status < 200 || status > 299) {
        throw Error(fmt::format("Meta API key mint failed (HTTP {}){}", ralo_runtime::status_text(status),
                                error_detail(body)));
    }
    if (auto key = nonempty_string_member(body, "api_key")) {
        OAuthCredential c;
        c.access = std::move(*key);
        // The session token is kept as the refresh value, which is what refresh later passes back
        // to mint.
        c.refresh = std::move(session_token);
        // The lifetime is set here, not read from the reply: 24 * 60 * 60 * 1000 = 86400000
        // milliseconds from now.
        c.expires = saturating_add(now_ms(), 86400000);
        co_return c;
    }
    std::string suffix;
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
