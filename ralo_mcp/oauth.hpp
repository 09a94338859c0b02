#pragma once

// OAuth authorisation of a streamable-HTTP server connection from credentials
// that a login outside the engine stored in the MCP credential file. The
// engine never runs an interactive flow: without usable stored tokens the
// connection fails with a message saying where the tokens are to be stored.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ralo_mcp/client.hpp"
#include "ralo_mcp/credential_store.hpp"
#include "ralo_mcp/entry.hpp"
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/secret_mask.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::oauth {

// Authorisation-server metadata, as far as the connection uses it.
struct AuthServerMetadata {
    std::optional<std::string> issuer;
    std::string token_endpoint;
};

// The OAuth state of one connection: its store, the discovered metadata and
// the current tokens. Shared by the connection's transport, which asks it for
// the access token of each request.
class AuthorizationManager {
public:
    AuthorizationManager(std::string server_url, FileCredentialStore store, bool skip_issuer_metadata_validation);

    // Loads the stored credentials and decides: true when authorised, false
    // when a login is needed (no record, no tokens, or the issuer changed).
    ralo_runtime::Task<bool> initialize_from_store();

    // The current access token, refreshed first when it expires within a
    // short margin (a tenth of its lifetime, at most a minute) and a refresh
    // token is stored. Requests that find it due at the same time share one
    // refresh.
    ralo_runtime::Task<std::string> access_token();

    // The server refused `rejected`: refreshes unless another request has
    // done so since. Throws the login_needed error when there is no refresh
    // token or the token endpoint refuses it.
    ralo_runtime::Task<void> refresh_rejected(std::string rejected);

    // "MCP server `{name}` needs OAuth login", why (when given), and how
    // tokens are provided: stored in the credential file, or a bearer token
    // configured instead.
    std::string login_needed(std::string_view why) const;

    const FileCredentialStore& store() const noexcept { return store_; }
    // Every token this connection has held (access, refresh and ID tokens),
    // to be hidden in whatever a server says back. Safe from any thread.
    ralo_runtime::SecretMask secrets() const;

private:
    ralo_runtime::Task<AuthServerMetadata> discover_metadata();
    ralo_runtime::Task<void> refresh();
    bool refresh_due() const;
    // Adds the tokens of `credentials` to those secrets().
    void learn(const StoredCredentials& credentials);

    std::string server_url_;
    FileCredentialStore store_;
    bool skip_issuer_check_;
    std::optional<AuthServerMetadata> metadata_;
    std::optional<StoredCredentials> credentials_;
    // Held while a refresh is decided and made.
    ralo_runtime::AsyncMutex refreshing_;
    mutable std::mutex secrets_lock_;
    ralo_runtime::SecretMask secrets_;
};

// A manager for the server at `url`; fails with "create MCP OAuth manager"
// when the URL is not absolute with a host, or "no home directory".
std::shared_ptr<AuthorizationManager> new_manager(const std::string& name, const std::string& url,
                                                  const config::OAuthConfig& config,
                                                  const std::optional<std::filesystem::path>& credential_path);

// The token source of an authorised connection; fails with the manager's
// login_needed message when the stored credentials cannot be used.
ralo_runtime::Task<client::TokenSource> authorize(
    std::optional<std::filesystem::path> credential_path, std::string name, std::string url,
    config::OAuthConfig config);

}  // namespace ralo_mcp::oauth
