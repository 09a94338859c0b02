#pragma once

// GitHub Copilot: the stored GitHub token is exchanged for a short-lived
// Copilot API token, and the account's model list is synchronised with it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_runtime/http_headers.hpp"

namespace ralo_ai::auth::github_copilot {

struct OAuthConfig {
    std::string domain;
    OAuthConfig();
};

ralo_runtime::Task<OAuthCredential> refresh(OAuthCredential credential);

// Exchanges `github_token` at `domain`'s API host; the returned credential
// carries the synchronised model list.
ralo_runtime::Task<OAuthCredential> copilot_token(std::string github_token, std::string domain,
                                                  ralo_runtime::CancellationToken cancel);

// A copy of the non-empty text member `key`; "GitHub OAuth response has no
// {key}" otherwise.
std::string required(const Json& value, std::string_view key);

// The Copilot API base URL of a token ("proxy-ep" field) or a domain. Hosts
// taken from the token or the domain are used only when they are bare host
// names.
std::string copilot_base_url(std::string_view token, const std::optional<std::string>& domain);

// The editor identification headers every Copilot request carries.
void append_editor_headers(ralo_runtime::Headers& headers);

enum class PolicyOutcome { enabled, not_enabled, rate_limited };

struct Catalog {
    std::vector<std::string> available;
    std::vector<std::string> to_enable;
};

ralo_runtime::Task<void> sync_account_models(OAuthCredential& credential, ralo_runtime::CancellationToken cancel);
Catalog parse_model_catalog(const Json& response, bool individual, const std::set<std::string>& known);
ralo_runtime::Task<PolicyOutcome> enable_account_model(std::string base_url, std::string access, std::string model_id,
                                                       ralo_runtime::CancellationToken cancel);

// Whether `host` is a bare DNS host name (letters, digits, "-" and ".").
bool is_bare_host(std::string_view host);

}  // namespace ralo_ai::auth::github_copilot
