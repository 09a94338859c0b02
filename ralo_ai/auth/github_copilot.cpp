/*
 * Turns a stored GitHub token into a Copilot credential and fills in the models the account may
 * use. refresh picks the domain and calls copilot_token, which fetches the Copilot token, builds
 * the credential and hands it to sync_account_models. That step derives the API base URL from the
 * new token, reads the model list, has parse_model_catalog split it into usable and
 * still-to-enable ids, and posts a policy change for the latter one at a time. An Error thrown on
 * the way ends the whole refresh, so a credential is returned only once its model list is set.
 */
#include "ralo_ai/auth/github_copilot.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ralo_ai/hosts.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_ai::auth::github_copilot {
namespace {

using ralo_runtime::Error;
using namespace std::chrono_literals;

// Taken off the server's expiry time, so that a credential counts as expired five minutes early.
constexpr int64_t kEarlyMs = 300000;

// A failed read and a failed parse both surface as the caller's message, with the original error
// as the cause.
ralo_runtime::Task<Json> read_json_or(ralo_runtime::Response& response, std::string message) {
    std::string text;
    try {
        text = co_await read_body(response);
    } catch (const Error& e) {
        throw Error(message, e);
    }
    try {
        co_return ralo_runtime::json::parse(text);
    } catch (const Error& e) {
        throw Error(message, e);
    }
}

// A "retry-after" value holding a decimal number of seconds.
std::optional<double> retry_after_seconds(std::string_view value) {
    // Without this test an empty value would pass as 0: strtod would consume nothing and the end
    // check below would hold.
    if (value.empty()) return std::nullopt;
    for (const char c : value) {
        // Visible ASCII only (a tab is allowed in a header but never part of
        // a number); "0x" forms are not decimal.
        if (c < 0x21 || c > 0x7E || c == 'x' || c == 'X') return std::nullopt;
    }
    const std::string text(value);
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Refuses numbers with text after them, such as "5s".
    if (end != text.c_str() + text.size()) return std::nullopt;
    // strtod also accepts "nan" and "-3", which become no wait at all. "inf" is returned as
    // infinity, and the caller has to test for it.
    if (std::isnan(seconds) || seconds < 0) return 0.0;
    return seconds;
}

}  // namespace

OAuthConfig::OAuthConfig() : domain(hosts::GITHUB_PUBLIC_DOMAIN) {}

bool is_bare_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end, so that the last label is checked by the same branch as those
    // before a dot. label counts the characters since the last dot.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // The test for an empty label comes first and keeps host[i - 1] from being read at i =
            // 0. It also refuses "a..b" and a trailing dot.
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
            continue;
        }
        const char c = host[i];
        // A port, path or user part fails here, as in "a:80" or "x@y". The cast is needed because
        // isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        ++label;
    }
    return true;
}

void append_editor_headers(ralo_runtime::Headers& headers) {
    headers.push_back({"user-agent", "GitHubCopilotChat/0.35.0"});
    headers.push_back({"editor-version", "vscode/1.107.0"});
    headers.push_back({"editor-plugin-version", "copilot-chat/0.35.0"});
    headers.push_back({"copilot-integration-id", "vscode-chat"});
}

// Walks the ";"-separated fields of the token up to the first "proxy-ep=". A value of
// "proxy.eu.test" gives the host "api.eu.test". Without a usable field the domain decides, and
// without a usable domain the individual API host is returned.
std::string copilot_base_url(std::string_view token, const std::optional<std::string>& domain) {
    std::string_view rest = token;
    while (true) {
        const auto semi = rest.find(';');
        const std::string_view field = rest.substr(0, semi);
        // The size test guards field[8], and 9 is the length of "proxy-ep=".
        if (field.size() >= 9 && field.starts_with("proxy-ep") && field[8] == '=') {
            std::string host(field.substr(9));
            if (const auto at = host.find("proxy."); at != std::string::npos) host.replace(at, 6, "api.");
            // A host received inside a token is trusted only as a bare name.
            if (is_bare_host(host)) return "https://" + host;
            // The first such field settles the search: when its host is unfit, later fields are
            // not tried and the domain is next.
            break;
        }
        // Has to come before the next line: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    if (domain && is_bare_host(*domain)) return "https://copilot-api." + *domain;
    return std::string(hosts::GITHUB_COPILOT_INDIVIDUAL_API);
}

std::string required(const Json& value, std::string_view key) {
    auto text = nonempty_string_member(value, key);
    if (!text) throw Error(fmt::format("GitHub OAuth response has no {}", key));
    return std::move(*text);
}

// Collects the usable entries first and sorts them into the two lists afterwards, because the
// fallback depends on whether the picker selected anything. Take one known model outside the
// picker with state "unconfigured": for an individual account nothing is selected, so fallback is
// set and the model goes to to_enable; for other accounts both lists stay empty.
Catalog parse_model_catalog(const Json& response, bool individual, const std::set<std::string>& known) {
    const Json* data = member(response, "data");
    if (!data || !data->is_array()) throw Error("Copilot models response has no data array");
    struct Entry {
        std::string id;
        bool picker;
        std::optional<std::string> state;
    };
    std::vector<Entry> entries;
    for (const auto& model : *data) {
        auto id = string_member(model, "id");
        if (!id) continue;
        const Json* caps = member(model, "capabilities");
        const Json* supports = caps ? member(*caps, "supports") : nullptr;
        const Json* tools = supports ? member(*supports, "tool_calls") : nullptr;
        // Only an explicit false drops a model; a missing or non-boolean tool_calls keeps it.
        if (tools && tools->is_boolean() && !tools->get<bool>()) continue;
        const Json* picker = member(model, "model_picker_enabled");
        const Json* policy = member(model, "policy");
        entries.push_back(Entry{std::move(*id), picker && picker->is_boolean() && picker->get<bool>(),
                                policy ? string_member(*policy, "state") : std::nullopt});
    }
    std::vector<std::string> selected;
    for (const auto& e : entries) {
        // A model without a state passes, since an empty optional differs from "disabled". An
        // "unconfigured" model in the picker passes too and can so end up in both lists;
        // sync_account_models removes the duplicate.
        if (e.picker && e.state != "disabled") selected.push_back(e.id);
    }
    Catalog out;
    bool fallback = false;
    if (individual) {
        fallback = selected.empty();
        if (!fallback) out.available = selected;
        else {
            for (const auto& e : entries) {
                if (e.state == "enabled") out.available.push_back(e.id);
            }
        }
    } else {
        out.available = selected;
    }
    for (const auto& e : entries) {
        if (e.state == "unconfigured" && known.contains(e.id) && (e.picker || fallback)) out.to_enable.push_back(e.id);
    }
    return out;
}

// Tries up to three times, but only a 429 leads to another try; other statuses settle the outcome
// at once. The strings are taken by value so that they live in the coroutine across its
// suspensions.
ralo_runtime::Task<PolicyOutcome> enable_account_model(std::string base_url, std::string access, std::string model_id,
                                                       ralo_runtime::CancellationToken cancel) {
    const std::string url = base_url + "/models/" + form_encode_component(model_id) + "/policy";
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        ralo_runtime::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({"authorization", "Bearer " + access});
        request.headers.push_back({"openai-intent", "chat-policy"});
        request.headers.push_back({"x-interaction-type", "chat-policy"});
        request.headers.push_back({"content-type", "application/json"});
        request.headers.push_back({"accept", "application/json"});
        append_editor_headers(request.headers);
        request.body = std::string(R"({"state":"enabled"})");
        auto response = co_await cancellable_send(std::move(request), cancel);
        const uint16_t status = response.status();
        if (status != 429) co_return (status >= 200 && status <= 299) ? PolicyOutcome::enabled : PolicyOutcome::not_enabled;
        if (attempt == 2) co_return PolicyOutcome::rate_limited;
        // Waits 0.5 s after the first 429 and 1 s after the second, unless the server names a
        // readable number of seconds.
        double delay_s = 0.5 * std::pow(2.0, attempt);
        if (const auto header = response.header("retry-after")) {
            if (const auto parsed = retry_after_seconds(*header)) delay_s = *parsed;
        }
        const double elapsed =
            std::chrono::duration_cast<std::chrono::duration<double>>(std::chrono::steady_clock::now() - start).count();
        // The five seconds cover the requests as well as the waits. With 1.2 s gone, a retry-after
        // of 4 would reach 5.2 and gives up, while 3 reaches 4.2 and is waited out. The finite
        // test must precede the cast below, as converting infinity to an integer is undefined.
        if (!std::isfinite(delay_s) || elapsed + delay_s >= 5.0) co_return PolicyOutcome::rate_limited;
        const auto pause = std::chrono::milliseconds(static_cast<int64_t>(delay_s * 1000.0));
        // The pause is scaled by pause_unit over 1000 in integer arithmetic: a unit of 1000 leaves
        // 500 ms as it is, a unit of 10 makes it 5 ms.
        const auto unit = pause_unit();
        const auto scaled = std::chrono::milliseconds(pause.count() * unit.count() / 1000);
        // A false result is taken as cancellation and ends the whole sync, not just this model.
        if (!co_await ralo_runtime::sleep_for(scaled, cancel)) throw Error("login cancelled");
    }
    co_return PolicyOutcome::rate_limited;
}

// Needs access and account_id to be set already. The model list is assigned in the last step, so a
// throw leaves the credential's earlier list in place.
ralo_runtime::Task<void> sync_account_models(OAuthCredential& credential, ralo_runtime::CancellationToken cancel) {
    // An empty account_id means the public GitHub domain. It is passed on as no domain, so that
    // the fallback is the individual API host and not one built from the domain.
    const std::optional<std::string> domain =
        credential.account_id.empty() ? std::nullopt : std::optional<std::string>(credential.account_id);
    const std::string base_url = copilot_base_url(credential.access, domain);
    ralo_runtime::Request request;
    request.method = "GET";
    request.url = base_url + "/models";
    request.headers.push_back({"authorization", "Bearer " + credential.access});
    request.headers.push_back({"x-github-api-version", "2026-06-01"});
    request.headers.push_back({"accept", "application/json"});
    append_editor_headers(request.headers);
    auto response = co_await cancellable_send(std::move(request), cancel);
    // The body is parsed before the status is looked at, so an answer that is not JSON is reported
    // as such whatever its status.
    const Json body = co_await read_json_or(response, "Copilot models response has invalid JSON");
    const uint16_t status = response.status();
    if (status < 200 || status > 299)
        throw Error(fmt::format("Copilot models request failed (HTTP {})", ralo_runtime::status_text(status)));
    std::set<std::string> known;
    {
        // The block drops the registry before the requests that follow; only this provider's ids
        // are kept. They limit which models may be switched on for the account.
        const auto registry = registry::Registry::from_builtin();
        for (const auto& model : registry.models()) {
            if (model.provider == "github-copilot") known.insert(model.id);
        }
    }
    // Compares the final URL, so a token field that names this same host counts as individual too.
    const bool individual = base_url == hosts::GITHUB_COPILOT_INDIVIDUAL_API;
    Catalog catalog = parse_model_catalog(body, individual, known);
    for (const auto& id : catalog.to_enable) {
        const PolicyOutcome outcome = co_await enable_account_model(base_url, credential.access, id, cancel);
        // After one rate-limited model the remaining ones are left alone, and the ids gathered so
        // far are still stored.
        if (outcome == PolicyOutcome::rate_limited) break;
        if (outcome == PolicyOutcome::enabled) catalog.available.push_back(id);
    }
    std::sort(catalog.available.begin(), catalog.available.end());
    // unique only drops neighbouring equals, so the sort has to come first.
    catalog.available.erase(std::unique(catalog.available.begin(), catalog.available.end()), catalog.available.end());
    credential.available_model_ids = std::move(catalog.available);
}

ralo_runtime::Task<OAuthCredential> copilot_token(std::string github_token, std::string domain,
                                                  ralo_runtime::CancellationToken cancel) {
    // The domain comes from the stored credential: it picks the host the
    // GitHub token is sent to, so only a bare host name over https is used.
    if (!is_bare_host(domain)) throw Error("GitHub Copilot account domain is not a host name");
    ralo_runtime::Request request;
    request.method = "GET";
    request.url = "https://api." + domain + "/copilot_internal/v2/token";
    request.headers.push_back({"authorization", "Bearer " + github_token});
    request.headers.push_back({"accept", "application/json"});
    append_editor_headers(request.headers);
    auto response = co_await cancellable_send(std::move(request), cancel);
    const Json body = co_await read_json_or(response, "Copilot token response has invalid JSON");
    const uint16_t status = response.status();
    if (status < 200 || status > 299)
        throw Error(fmt::format("Copilot token request failed (HTTP {})", ralo_runtime::status_text(status)));
    const auto expires_at = i64_member(body, "expires_at");
    if (!expires_at) throw Error("Copilot token response has no expires_at");
    OAuthCredential credential;
    credential.access = required(body, "token");
    // The GitHub token itself serves as the refresh value, because refresh exchanges it again.
    credential.refresh = std::move(github_token);
    // Converts seconds to milliseconds and takes off the margin: 1000 becomes 1000000 - 300000 =
    // 700000. Saturating arithmetic keeps a huge value from wrapping round.
    credential.expires = saturating_add(saturating_mul(*expires_at, 1000), -kEarlyMs);
    // Stored as empty for the public domain; refresh turns empty back into the default.
    credential.account_id = domain == hosts::GITHUB_PUBLIC_DOMAIN ? std::string() : domain;
    // Comes last because the base URL is derived from the access token and account_id set above.
    co_await sync_account_models(credential, cancel);
    co_return credential;
}

ralo_runtime::Task<OAuthCredential> refresh(OAuthCredential stored) {
    const OAuthConfig config;
    std::string domain = stored.account_id.empty() ? config.domain : stored.account_id;
    co_return co_await copilot_token(stored.refresh, std::move(domain), ralo_runtime::CancellationToken{});
}

}  // namespace ralo_ai::auth::github_copilot
