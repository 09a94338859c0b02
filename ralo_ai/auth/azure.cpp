/*
 * Picks the credential for Azure OpenAI calls. A stored entry wins outright, and only when there
 * is none do the environment variables and then the configured key count. The local path turns an
 * entry straight into a key or bearer token and gives nothing for the Entra marker, while the
 * async path answers the marker by asking a process-wide credential chain for a token. That chain
 * is created on first use and shared behind a mutex.
 */
#include "ralo_ai/auth/azure.hpp"

#include <atomic>
#include <mutex>
#include <variant>

#include "ralo_ai/auth/azure_identity.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_runtime/error.hpp"

namespace ralo_ai::auth::azure {
namespace {

constexpr std::string_view kProvider = "azure-openai-responses";

// Moving the entry out of the map is fine because `file` is this call's own copy.
std::optional<AuthEntry> stored() {
    AuthFile file = read_auth_file();
    auto it = file.find(std::string(kProvider));
    if (it == file.end()) return std::nullopt;
    return std::move(it->second);
}

// Only the detailed form can be the marker; a plain key with the same text is treated as an
// ordinary API key.
bool is_entra_marker(const AuthEntry& entry) {
    const auto* detailed = std::get_if<AuthEntry::Detailed>(&entry.value);
    return detailed && detailed->key == kAzureEntraMarker;
}

// The process-wide chain: empty until the first successful creation.
struct CredentialCell {
    // Guards the pointer only. It is held neither while the chain is created nor across a
    // co_await.
    std::mutex mutex;
    std::shared_ptr<DefaultCredential> credential;
};

// Lives to the end of the process: pool threads may still use it while
// static objects are destroyed at exit.
CredentialCell& credential_cell() {
    static CredentialCell* cell = new CredentialCell();
    return *cell;
}

std::optional<ResolvedCredential> without_entry(const ConfiguredKeys& configured_keys) {
    if (auto key = credential_var("AZURE_OPENAI_API_KEY")) return ResolvedCredential{std::move(*key), false};
    if (auto token = credential_var("AZURE_OPENAI_AUTH_TOKEN")) return ResolvedCredential{std::move(*token), true};
    const auto it = configured_keys.find(std::string(kProvider));
    if (it == configured_keys.end()) return std::nullopt;
    // A configured text without "$" is itself the key. "$MY_KEY" looks up MY_KEY, and if that
    // gives nothing there is no credential, so the literal text is not sent.
    if (!it->second.starts_with('$')) return ResolvedCredential{it->second, false};
    auto value = credential_var(std::string_view(it->second).substr(1));
    if (!value) return std::nullopt;
    return ResolvedCredential{std::move(*value), false};
}

}  // namespace

std::optional<ResolvedCredential> resolve_entry_local(const AuthEntry& entry) {
    // This test must come first: the marker is a Detailed entry, so the last line would otherwise
    // send the marker text as an API key.
    if (is_entra_marker(entry)) return std::nullopt;
    if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&entry.value)) return ResolvedCredential{oauth->access, true};
    if (const auto* key = std::get_if<AuthEntry::ApiKey>(&entry.value)) return ResolvedCredential{key->key, false};
    return ResolvedCredential{std::get<AuthEntry::Detailed>(entry.value).key, false};
}

std::optional<ResolvedCredential> resolve_local(const ConfiguredKeys& configured_keys) {
    // A stored marker gives nullopt here without trying the environment or the configured keys.
    if (const auto entry = stored()) return resolve_entry_local(*entry);
    return without_entry(configured_keys);
}

ralo_runtime::Task<std::optional<ResolvedCredential>> resolve_async(ConfiguredKeys configured_keys) {
    const auto entry = stored();
    if (!entry) co_return without_entry(configured_keys);
    if (is_entra_marker(*entry)) {
        std::string token = co_await access_token();
        co_return ResolvedCredential{std::move(token), true};
    }
    co_return resolve_entry_local(*entry);
}

ralo_runtime::Task<std::string> access_token() {
    std::shared_ptr<DefaultCredential> credential;
    {
        auto& cell = credential_cell();
        std::lock_guard lock(cell.mutex);
        credential = cell.credential;
    }
    // A failed creation throws and leaves the cell empty, so the next call tries again.
    if (!credential) {
        std::shared_ptr<DefaultCredential> created;
        try {
            created = DefaultCredential::create();
        } catch (const ralo_runtime::Error& e) {
            throw ralo_runtime::Error("create Microsoft Entra default credential", e);
        }
        auto& cell = credential_cell();
        std::lock_guard lock(cell.mutex);
        // Two tasks can both get here with a new chain. The first one stored is kept and the other
        // task adopts it, so both share one token cache.
        if (!cell.credential) cell.credential = std::move(created);
        credential = cell.credential;
    }
    std::string token;
    try {
        token = co_await credential->get_token(std::string(hosts::AZURE_AI_SCOPE));
    } catch (const ralo_runtime::Error& e) {
        throw ralo_runtime::Error("get Microsoft Entra token for Azure OpenAI", e);
    }
    if (token.empty()) throw ralo_runtime::Error("Microsoft Entra returned an empty Azure OpenAI token");
    co_return token;
}

}  // namespace ralo_ai::auth::azure
