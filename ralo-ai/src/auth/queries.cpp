/*
 * Answers questions about credentials from the auth file and from environment variables. Each
 * query that needs stored data reads the auth file anew, so it sees changes made since the last
 * call. is_bearer_access_token builds on is_oauth_access_token, which in turn falls back to
 * credential_var for two providers.
 */
#include "ralo_ai/auth/queries.hpp"

#include <variant>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/auth/env.hpp"

namespace ralo_ai::auth {

std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider) {
    const AuthFile file = read_auth_file();
    const auto it = file.find(std::string(provider));
    if (it == file.end()) return std::nullopt;
    if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&it->second.value)) return oauth->available_model_ids;
    return std::nullopt;
}

bool is_bearer_provider(std::string_view provider) {
    return provider == "snowflake-cortex" || provider == "databricks-unity-gateway";
}

std::optional<std::string> credential_var(std::string_view name) {
    auto value = env_var(name);
    // Set but empty counts as unset. Callers that compare the result with a token rely on this:
    // none equals no token, not even an empty one.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool is_oauth_access_token(std::string_view provider, std::string_view token) {
    const AuthFile file = read_auth_file();
    if (const auto it = file.find(std::string(provider)); it != file.end()) {
        if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&it->second.value); oauth && oauth->access == token)
            return true;
    }
    if (provider == "cursor") return credential_var("CURSOR_ACCESS_TOKEN") == token;
    if (provider == "anthropic") return credential_var("ANTHROPIC_OAUTH_TOKEN") == token;
    return false;
}

bool is_bearer_access_token(std::string_view provider, std::string_view token) {
    // Returns at once, so for this provider a stored OAuth token does not count as a bearer token
    // here.
    if (provider == "anthropic") return credential_var("ANTHROPIC_AUTH_TOKEN") == token;
    if (is_bearer_provider(provider)) return true;
    return is_oauth_access_token(provider, token);
}

}  // namespace ralo_ai::auth
