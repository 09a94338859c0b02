/*
 * Answers questions about a provider's credentials from local sources, without refreshing a token.
 * resolve_credential_local tries the stored entry, then environment variables, then Google
 * application credentials, then the configured keys, and the first hit wins; Azure has a resolver
 * of its own. The other queries classify a stored entry or tell whether a given token is an OAuth
 * or bearer token. They keep no state here and go through stored_entry, which calls read_auth_file
 * anew, so two calls may see different file contents.
 */
#include "ralo_ai/auth/queries.hpp"

#include <sys/stat.h>

#include <variant>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/auth/azure.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_runtime/fs.hpp"

namespace ralo_ai::auth {
namespace {

std::optional<AuthEntry> stored_entry(std::string_view provider) {
    AuthFile file = read_auth_file();
    auto it = file.find(std::string(provider));
    if (it == file.end()) return std::nullopt;
    return std::move(it->second);
}

ResolvedCredential keyed(std::string_view provider, std::string text) {
    return ResolvedCredential{std::move(text), is_bearer_provider(provider)};
}

}  // namespace

bool is_bearer_provider(std::string_view provider) {
    return provider == "snowflake-cortex" || provider == "databricks-unity-gateway";
}

// Treats a variable that is set but empty as unset, so that lookups go on to the next source.
std::optional<std::string> credential_var(std::string_view name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<ResolvedCredential> resolve_credential_local(std::string_view provider,
                                                           const ConfiguredKeys& configured_keys) {
    if (provider == "azure-openai-responses") return azure::resolve_local(configured_keys);
    // A stored entry ends the search whatever it holds, so an environment variable cannot override
    // it. The entry is a local copy, which is why its strings can be moved out.
    if (auto entry = stored_entry(provider)) {
        if (auto* key = std::get_if<AuthEntry::ApiKey>(&entry->value)) return keyed(provider, std::move(key->key));
        if (auto* detailed = std::get_if<AuthEntry::Detailed>(&entry->value))
            return keyed(provider, std::move(detailed->key));
        // The access token is returned without a look at its expiry.
        return ResolvedCredential{std::move(std::get<AuthEntry::OAuth>(entry->value).access), true};
    }
    for (const auto name : env_var_names(provider)) {
        if (auto value = credential_var(name)) return keyed(provider, std::move(*value));
    }
    // The marker is no key; it tells the caller that application credentials are present.
    if (provider == "google-vertex" && has_google_application_credentials())
        return ResolvedCredential{std::string(kGoogleAdcMarker), false};
    const auto it = configured_keys.find(std::string(provider));
    if (it == configured_keys.end()) return std::nullopt;
    // A configured "$MY_KEY" names the variable MY_KEY. If that is unset or empty the result is
    // none, not the literal text.
    if (it->second.starts_with('$')) {
        auto value = credential_var(std::string_view(it->second).substr(1));
        if (!value) return std::nullopt;
        return keyed(provider, std::move(*value));
    }
    return keyed(provider, it->second);
}

std::optional<StoredAuthKind> stored_auth_kind(std::string_view provider) {
    const auto entry = stored_entry(provider);
    if (!entry) return std::nullopt;
    if (std::holds_alternative<AuthEntry::OAuth>(entry->value)) return StoredAuthKind::OAuth;
    const auto* detailed = std::get_if<AuthEntry::Detailed>(&entry->value);
    // Only a Detailed entry can report Entra ID; the same marker in a plain ApiKey entry counts as
    // an API key.
    if (provider == "azure-openai-responses" && detailed && detailed->key == kAzureEntraMarker)
        return StoredAuthKind::AzureEntraId;
    return StoredAuthKind::ApiKey;
}

std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider) {
    const auto entry = stored_entry(provider);
    if (!entry) return std::nullopt;
    if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&entry->value)) return oauth->available_model_ids;
    return std::nullopt;
}

bool is_oauth_access_token(std::string_view provider, std::string_view token) {
    if (const auto entry = stored_entry(provider)) {
        if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&entry->value); oauth && oauth->access == token)
            return true;
    }
    // An unset variable gives an empty optional, which equals no token, not even an empty one.
    if (provider == "cursor") return credential_var("CURSOR_ACCESS_TOKEN") == token;
    if (provider == "anthropic") return credential_var("ANTHROPIC_OAUTH_TOKEN") == token;
    return false;
}

bool is_bearer_access_token(std::string_view provider, std::string_view token) {
    // For anthropic this answer is final: a stored OAuth access token gives false here, although
    // is_oauth_access_token accepts it.
    if (provider == "anthropic") return credential_var("ANTHROPIC_AUTH_TOKEN") == token;
    if (is_bearer_provider(provider)) return true;
    return is_oauth_access_token(provider, token);
}

bool has_google_application_credentials() {
    auto project = provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT");
    if (!project) project = provider_env("google-vertex", "GCLOUD_PROJECT");
    const auto location = provider_env("google-vertex", "GOOGLE_CLOUD_LOCATION");
    if (!project || !location) return false;
    std::filesystem::path file;
    if (auto explicit_path = env_var("GOOGLE_APPLICATION_CREDENTIALS")) {
        // An explicit path replaces the default location entirely; if it names no regular file,
        // the gcloud file is not tried.
        file = *explicit_path;
    } else {
        const auto home = ralo_runtime::home_dir();
        if (!home) return false;
        file = *home / ".config" / "gcloud" / "application_default_credentials.json";
    }
    if (file.empty()) return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes while a directory does not.
    // The contents are not checked.
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ralo_ai::auth
