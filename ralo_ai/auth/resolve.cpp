#include "ralo_ai/auth/resolve.hpp"

#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/auth/azure.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/external.hpp"
#include "ralo_ai/auth/google.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/auth/refresh.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_ai::auth {
namespace {

std::optional<AuthEntry> stored(const std::string& provider) {
    AuthFile file = read_auth_file();
    auto it = file.find(provider);
    if (it == file.end()) return std::nullopt;
    return std::move(it->second);
}

bool serves(const std::vector<external::ExternalCredentialSource>& sources, std::string_view provider) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const external::ExternalCredentialSource& s) { return s.provider == provider; });
}

}  // namespace

ralo_runtime::Task<std::optional<std::string>> resolve_api_key_async_generic(std::string provider,
                                                                             ConfiguredKeys configured_keys) {
    if (auto entry = stored(provider)) {
        if (auto* key = std::get_if<AuthEntry::ApiKey>(&entry->value)) co_return std::move(key->key);
        if (auto* detailed = std::get_if<AuthEntry::Detailed>(&entry->value)) {
            if (provider == "google-vertex" && detailed->key == kGoogleAdcMarker)
                co_return co_await google_application_access_token();
            co_return std::move(detailed->key);
        }
        auto& oauth = std::get<AuthEntry::OAuth>(entry->value);
        if (is_refreshed_provider(provider) && oauth.is_expired())
            co_return co_await refresh_stored(provider, std::move(oauth));
        co_return std::move(oauth.access);
    }
    for (const auto name : env_var_names(provider)) {
        if (auto value = credential_var(name)) co_return std::move(*value);
    }
    // Discovery reads other agents' files and may ask the keychain program:
    // blocking work, which runs on the blocking pool with the import (which
    // reads again, may wait for the file lock and writes). Only a provider
    // other agents' credentials can be imported for is looked up at all.
    std::optional<std::string> imported;
    if (external::is_importable_provider(provider)) {
        auto import = [provider]() -> std::optional<std::string> {
            const auto sources = external::discover();
            if (!serves(sources, provider)) return std::nullopt;
            return external::auto_import_unique_from_sources(provider, sources);
        };
        imported = co_await ralo_runtime::spawn_blocking(std::move(import));
    }
    if (imported) {
        if (auto entry = stored(provider)) {
            if (auto* key = std::get_if<AuthEntry::ApiKey>(&entry->value)) co_return std::move(key->key);
            if (auto* detailed = std::get_if<AuthEntry::Detailed>(&entry->value)) co_return std::move(detailed->key);
            co_return std::move(std::get<AuthEntry::OAuth>(entry->value).access);
        }
    }
    if (provider == "google-vertex" && has_google_application_credentials())
        co_return co_await google_application_access_token();
    if (const auto it = configured_keys.find(provider); it != configured_keys.end()) co_return it->second;
    co_return std::nullopt;
}

ralo_runtime::Task<std::optional<ResolvedCredential>> resolve_credential_async(std::string provider,
                                                                               ConfiguredKeys configured_keys) {
    if (provider == "azure-openai-responses") co_return co_await azure::resolve_async(std::move(configured_keys));
    auto text = co_await resolve_api_key_async_generic(provider, std::move(configured_keys));
    if (!text) co_return std::nullopt;
    const bool bearer = is_bearer_access_token(provider, *text);
    co_return ResolvedCredential{std::move(*text), bearer};
}

ralo_runtime::Task<std::optional<std::string>> resolve_api_key_async(std::string provider,
                                                                     ConfiguredKeys configured_keys) {
    auto credential = co_await resolve_credential_async(std::move(provider), std::move(configured_keys));
    if (!credential) co_return std::nullopt;
    co_return std::move(credential->secret);
}

}  // namespace ralo_ai::auth
