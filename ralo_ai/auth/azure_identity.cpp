/*
 * Gets Microsoft Entra tokens from one of two sources chosen at creation: a client secret posted
 * to the authority's token endpoint, or the "az" program. Creation reads the environment once and
 * fails when neither source is there. Each token request first looks at a single cached token
 * under the mutex, then asks the source without holding the lock, and stores the result if its
 * expiry is known. Both sources return a token with its expiry in epoch milliseconds, where 0
 * means unknown.
 */
#include "ralo_ai/auth/azure_identity.hpp"

#include <fmt/format.h>

#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/auth/subprocess.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_runtime/error.hpp"

namespace ralo_ai::auth::azure {
namespace {

using ralo_runtime::Error;

// A cached token is reused only while more than 300000 ms (five minutes) remain, so one expiring
// at 1000000 is last used just before 700000.
constexpr int64_t kEarlyMs = 300000;

// A tenant goes into the token URL's path: letters, digits, "-" and "."
// only.
bool is_tenant(std::string_view tenant) {
    if (tenant.empty() || tenant.size() > 128) return false;
    for (const char c : tenant) {
        // The cast matters because std::isalnum is undefined for negative char values. Refusing
        // "/", "?" and "%" keeps the tenant to one path segment of the URL.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<DefaultCredential> DefaultCredential::create() {
    auto tenant = credential_var("AZURE_TENANT_ID");
    auto client = credential_var("AZURE_CLIENT_ID");
    auto secret = credential_var("AZURE_CLIENT_SECRET");
    std::shared_ptr<DefaultCredential> credential(new DefaultCredential());
    // All three variables are needed; a partial set is ignored and leaves only the CLI.
    if (tenant && client && secret) {
        // A malformed tenant or authority stops creation even if "az" could have been used.
        if (!is_tenant(*tenant)) throw Error("AZURE_TENANT_ID is not a tenant id or domain");
        std::string authority(hosts::AZURE_AUTHORITY);
        if (auto host = credential_var("AZURE_AUTHORITY_HOST")) {
            if (!host->starts_with("https://")) throw Error("AZURE_AUTHORITY_HOST must be an https URL");
            // The token URL puts its own "/" after the authority, so trailing ones are dropped.
            authority = trim_trailing_slashes(*host);
        }
        credential->client_secret_ = ClientSecret{std::move(authority), std::move(*tenant), std::move(*client),
                                                  std::move(*secret)};
    }
    // Recorded even when a client secret exists, but get_token then uses the secret alone and does
    // not fall back to the CLI if that request fails.
    credential->cli_ = on_path("az");
    if (!credential->client_secret_ && !credential->cli_) {
        throw Error(
            "no Microsoft Entra identity is available: set AZURE_TENANT_ID, AZURE_CLIENT_ID and "
            "AZURE_CLIENT_SECRET, or sign in with the Azure CLI (az)");
    }
    return credential;
}

ralo_runtime::Task<std::string> DefaultCredential::get_token(std::string scope) {
    {
        std::lock_guard lock(mutex_);
        // There is one slot, so a token for another scope replaces this one. The lock ends with
        // the block, before any co_await, so tasks that miss together each fetch a token and the
        // last to finish is kept.
        if (cached_ && cached_->scope == scope && cached_->expires_ms > now_ms() + kEarlyMs) co_return cached_->token;
    }
    std::pair<std::string, int64_t> fresh;
    if (client_secret_) {
        fresh = co_await client_secret_token(*client_secret_, scope);
    } else {
        fresh = co_await cli_token(scope);
    }
    // With an unknown expiry the token is still returned, but it is not cached, so the next call
    // fetches again.
    if (fresh.second > 0) {
        std::lock_guard lock(mutex_);
        cached_ = Cached{scope, fresh.first, fresh.second};
    }
    co_return std::move(fresh.first);
}

ralo_runtime::Task<std::pair<std::string, int64_t>> DefaultCredential::client_secret_token(ClientSecret source,
                                                                                           std::string scope) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/{}/oauth2/v2.0/token", source.authority, source.tenant);
    request.headers.push_back({"accept", "application/json"});
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    FormFields form;
    form.emplace_back("grant_type", "client_credentials");
    form.emplace_back("client_id", source.client_id);
    form.emplace_back("client_secret", source.secret);
    form.emplace_back("scope", scope);
    request.body = form_encode(form);
    request.timeout = refresh_deadline();
    auto response = co_await cancellable_send(std::move(request), {});
    const std::string body = co_await read_body(response);
    const uint16_t status = response.status();
    if (status < 200 || status > 299)
        throw Error(fmt::format("Microsoft Entra token request failed (HTTP {})", ralo_runtime::status_text(status)));
    const auto json = parse_json(body);
    if (!json) throw Error("Microsoft Entra token response has invalid JSON");
    auto token = string_member(*json, "access_token");
    if (!token) throw Error("Microsoft Entra token response has no access_token");
    const int64_t expires_in = i64_member(*json, "expires_in").value_or(0);
    // "expires_in" counts seconds from now: 3600 becomes now_ms() + 3600000. The saturating
    // helpers keep a huge value from overflowing.
    co_return std::pair{std::move(*token), expires_in > 0 ? saturating_add(now_ms(), saturating_mul(expires_in, 1000)) : 0};
}

ralo_runtime::Task<std::pair<std::string, int64_t>> DefaultCredential::cli_token(std::string scope) {
    std::vector<std::string> args;
    for (const char* a : {"account", "get-access-token", "--scope"}) args.emplace_back(a);
    args.push_back(scope);
    args.emplace_back("--output");
    args.emplace_back("json");
    auto output = co_await run_program(std::string("az"), std::move(args), refresh_deadline());
    if (!output.status.success()) throw Error("the Azure CLI could not get a token; run `az login`");
    const auto json = parse_json(output.out);
    if (!json) throw Error("the Azure CLI printed invalid JSON");
    auto token = string_member(*json, "accessToken");
    if (!token) throw Error("the Azure CLI gave no accessToken");
    const int64_t expires_on = i64_member(*json, "expires_on").value_or(0);
    // "expires_on" is already an absolute time in epoch seconds, so it is only scaled: 1700000000
    // becomes 1700000000000.
    co_return std::pair{std::move(*token), expires_on > 0 ? saturating_mul(expires_on, 1000) : 0};
}

}  // namespace ralo_ai::auth::azure
