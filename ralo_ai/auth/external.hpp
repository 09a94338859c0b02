#pragma once

// Credentials of other coding agents installed for the same user: where
// they are found, how each store is read, and the import of the one
// credential that serves a provider into `auth.json`. Everything here only
// reads the other agents' stores.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_runtime/json/value.hpp"

namespace ralo_ai::auth::external {

using Json = ralo_runtime::json::Value;

// How a source's credential is stored and read again.
enum class SourceFormat : uint8_t { Codex, ClaudeFile, ClaudeKeychain, OpenCode, Vesk, OpenClaw, Hermes };

// One credential found in another agent's store. It carries no secret.
struct ExternalCredentialSource {
    std::string id;
    std::string agent;
    std::string provider;
    std::string label;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> key;
    bool oauth = false;
    SourceFormat format = SourceFormat::Codex;

    bool operator==(const ExternalCredentialSource&) const = default;
};

ExternalCredentialSource source(std::string_view agent, std::string_view provider, bool oauth, std::string label,
                                SourceFormat format, std::optional<std::filesystem::path> path,
                                std::optional<std::string> key);

// The sources under the home directory and the Keychain item.
std::vector<ExternalCredentialSource> discover();
// The file sources under `home`, in discovery order.
std::vector<ExternalCredentialSource> discover_at(const std::filesystem::path& home);

// Imports the credential of the one source that serves `provider` when
// nothing is stored for it yet. Returns the source's agent when an entry was
// inserted, none when nothing was imported; throws on failure.
std::optional<std::string> auto_import_unique_from_sources(std::string_view provider,
                                                           const std::vector<ExternalCredentialSource>& sources);

// Far beyond any real store; a larger one is refused unread.
inline constexpr std::uint64_t kMaxStoreBytes = std::uint64_t{16} << 20;

// Readers. A file is read only when it is a regular file (not a symbolic
// link) owned by the current user, of at most `kMaxStoreBytes`.
Json read_json(const std::filesystem::path& path);
// As read_json, with none when nothing is there (a missing file or a missing
// directory on its path), which is no failure.
std::optional<Json> read_json_if_present(const std::filesystem::path& path);
OAuthCredential read_codex(const std::filesystem::path& path);
// The Codex credential of a parsed `auth.json` of Codex.
OAuthCredential codex_credential(const Json& value);
OAuthCredential parse_claude_value(const Json& value);
int64_t expiry_millis(const Json* value);
std::optional<std::string> claude_keychain_secret(bool with_secret);
std::map<std::string, Json> read_shared_map(const std::filesystem::path& path, SourceFormat format);
// The entries of a parsed shared store of `format` (one of the shared formats).
std::map<std::string, Json> shared_map(const Json& value, SourceFormat format);
std::optional<OAuthCredential> shared_oauth(SourceFormat format, const Json& value);
// An API-key entry. A key text that names an environment variable is
// replaced by the variable's value only when the variable is one of
// `provider`'s own credential variables.
std::optional<std::string> shared_api_key(SourceFormat format, const Json& value, std::string_view provider);

// The provider id an entry named `name` serves.
std::string provider_alias(std::string_view name, bool oauth);
bool is_importable_provider(std::string_view provider);

}  // namespace ralo_ai::auth::external
