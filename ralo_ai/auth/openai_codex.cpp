/*
 * Trades a stored refresh token for a new credential on one of two paths, Codex or ChatGPT.
 * refresh picks the client id and endpoint by config.chatgpt and posts the form,
 * read_token_response checks the status before it parses the body, and credential_from_token
 * validates the tokens and works out the expiry. That last step knows the path only by whether it
 * is handed a client id. The Codex path must find an account id inside the access token, the
 * ChatGPT path a certain scope; a failed check ends the refresh with an Error.
 */
#include "ralo_ai/auth/openai_codex.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth::openai_codex {
namespace {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

// Three minutes, taken off the expiry on the ChatGPT path so that the credential counts as expired
// before the server drops it.
constexpr int64_t kChatGptEarlyMs = 180000;
constexpr std::string_view kDirectUseScope = "chatgpt.tokens.use.direct";

// The result is one member name inside the token payload, not an address that gets fetched.
std::string auth_claim() { return std::string(hosts::OPENAI_API) + "/auth"; }

// A response without a new refresh token is refused here; the old one is not carried over. scope
// may be missing at this stage, though credential_from_token insists on it for ChatGPT.
const rj::Field<TokenResponse> kTokenFields[] = {
    {"access_token", rj::Required, rj::bind<&TokenResponse::access_token>},
    {"refresh_token", rj::Required, rj::bind<&TokenResponse::refresh_token>},
    {"expires_in", rj::Required, rj::bind<&TokenResponse::expires_in>},
    {"scope", rj::Optional, rj::bind<&TokenResponse::scope>},
    {"id_token", rj::Optional, rj::bind<&TokenResponse::id_token>},
};

// Whether `word` is one of the words of `text` split at Unicode white space.
bool has_word(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    std::size_t i = 0;
    // The loop also runs at i == text.size(), where the end acts as a boundary; otherwise the last
    // word would not be compared. Words must match whole: "chatgpt.tokens.use.directory" does not
    // satisfy "chatgpt.tokens.use.direct".
    while (i <= text.size()) {
        std::size_t n = i < text.size() ? ralo_runtime::json::utf8_sequence_length(text, i) : 0;
        const bool boundary = i == text.size() || (n > 0 && unicode::is_blank(text.substr(i, n)));
        if (boundary) {
            if (text.substr(start, i - start) == word) return true;
            if (i == text.size()) break;
            start = i + n;
        }
        // A length of 0 still moves one byte on, or the loop would not end; such a byte counts as
        // part of the word around it.
        i += n == 0 ? 1 : n;
    }
    return false;
}

}  // namespace

OAuthConfig::OAuthConfig()
    : issuer(hosts::OPENAI_AUTH),
      redirect_uri("http://localhost:1455/auth/callback"),
      device_callback_uri(std::string(hosts::OPENAI_AUTH) + "/deviceauth/callback") {
    client_id = std::string(hosts::OPENAI_CODEX_OAUTH_CLIENT_ID);
}

// Starts from the Codex defaults, so the issuer, device callback and time settings stay the same.
// refresh does not send either client id set here; on this path it uses the one in the stored
// credential.
OAuthConfig OAuthConfig::chatgpt_config(std::optional<std::string> issued_client_id) {
    OAuthConfig config;
    config.client_id = "dynamic_agent_client";
    config.redirect_uri = "http://127.0.0.1:1455/auth/callback";
    config.issued_client_id = std::move(issued_client_id);
    config.chatgpt = true;
    return config;
}

std::optional<std::string> decode_jwt_account_id(std::string_view access_token) {
    const auto payload = jwt_payload(access_token, true);
    if (!payload) return std::nullopt;
    const Json* claim = member(*payload, auth_claim());
    if (!claim) return std::nullopt;
    return nonempty_string_member(*claim, "chatgpt_account_id");
}

ralo_runtime::Task<TokenResponse> read_token_response(ralo_runtime::Response& response, std::string operation) {
    const uint16_t status = response.status();
    // A refusal is reported by status and operation alone, as its body is not read.
    if (status < 200 || status > 299)
        throw Error(fmt::format("OpenAI Codex token {} failed ({})", operation, ralo_runtime::status_text(status)));
    const std::string invalid = fmt::format("OpenAI Codex token {} response has invalid fields", operation);
    std::string body;
    try {
        body = co_await read_body(response);
    } catch (const Error& e) {
        throw Error(invalid, e);
    }
    try {
        co_return rj::read_text(body, [](const rj::Node& node) {
            TokenResponse token;
            rj::read_fields(node, token, kTokenFields, "struct TokenResponse");
            return token;
        });
    } catch (const Error& e) {
        throw Error(invalid, e);
    }
}

OAuthCredential credential_from_token(const TokenResponse& token, const std::optional<std::string>& client_id) {
    if (unicode::is_blank(token.access_token) || unicode::is_blank(token.refresh_token) || token.expires_in <= 0) {
        throw Error(
            "OpenAI login returned an invalid token. Non-empty access and refresh tokens and a positive expiry are "
            "required. Run login again.");
    }
    std::string account_id;
    if (client_id) {
        if (!token.scope || !has_word(*token.scope, kDirectUseScope)) {
            throw Error(
                "ChatGPT login did not grant direct token use. The chatgpt.tokens.use.direct scope is required. Run "
                "`ralo login openai` and approve this scope.");
        }
    } else {
        auto id = decode_jwt_account_id(token.access_token);
        if (!id) throw Error("OpenAI Codex token has no ChatGPT account ID");
        account_id = std::move(*id);
    }
    // With now at 1700000000000 and expires_in 3600 this gives 1700003600000; the ChatGPT margin
    // then makes it 1700003420000. On that path a lifetime under 180 seconds therefore yields an
    // expiry already past.
    int64_t expires = saturating_add(now_ms(), saturating_mul(token.expires_in, 1000));
    if (client_id) expires = saturating_add(expires, -kChatGptEarlyMs);
    OAuthCredential credential;
    credential.access = token.access_token;
    credential.refresh = token.refresh_token;
    credential.expires = expires;
    credential.account_id = std::move(account_id);
    credential.client_id = client_id;
    return credential;
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthConfig config, OAuthCredential credential) {
    // Stays unset on the Codex path, which is what makes credential_from_token look for an account
    // id instead of the scope.
    std::optional<std::string> issued;
    std::string client_id;
    if (config.chatgpt) {
        if (!credential.client_id || unicode::is_blank(*credential.client_id)) {
            throw Error(
                "Stored ChatGPT login has no issued client ID. A valid client ID is required. Run `ralo login openai` "
                "again.");
        }
        issued = credential.client_id;
        client_id = *credential.client_id;
    } else {
        // Throws before anything is sent when the id is a placeholder.
        client_id = builtin_client_id("OPENAI_CODEX_OAUTH_CLIENT_ID", config.client_id, "OpenAI Codex");
    }
    FormFields form;
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("refresh_token", credential.refresh);
    form.emplace_back("client_id", client_id);
    if (config.chatgpt) form.emplace_back("resource", std::string(hosts::OPENAI_API) + "/v1");
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = trim_trailing_slashes(config.issuer) + (config.chatgpt ? "/api/accounts/oauth/token" : "/oauth/token");
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.body = form_encode(form);
    // Nothing here fires this token, so a time limit has to come from the caller, for example
    // through within_refresh_deadline.
    ralo_runtime::CancellationToken cancel;
    auto response = co_await cancellable_send(std::move(request), cancel);
    const TokenResponse token = co_await read_token_response(response, "refresh");
    co_return credential_from_token(token, issued);
}

}  // namespace ralo_ai::auth::openai_codex
