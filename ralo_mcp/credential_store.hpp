#pragma once

// The MCP OAuth credential file `~/.ralo/agent/mcp-oauth.json`: one entry per
// configured server name, holding the stored credentials and the URL they
// were saved for. Every operation reads the whole file; a change replaces it
// atomically (mode 0600) under an exclusive lock on `mcp-oauth.json.lock`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ralo_runtime/json/value.hpp"

namespace ralo_mcp::oauth {

// An OAuth 2.0 access token response as the token endpoint gave it.
struct TokenResponse {
    std::string access_token;
    // "bearer", "mac", or the type as received.
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::vector<std::string>> scopes;
    // Every further member of the response, as received.
    std::map<std::string, ralo_runtime::json::Value> extra;
};

struct StoredCredentials {
    std::string client_id;
    std::optional<TokenResponse> token_response;
    std::vector<std::string> granted_scopes;
    std::optional<std::uint64_t> token_received_at;
    std::optional<std::string> issuer;
};

struct CredentialEnvelope {
    std::string server_url;
    StoredCredentials credentials;
};

struct CredentialFile {
    std::map<std::string, CredentialEnvelope> servers;
};

ralo_runtime::json::Value to_json(const TokenResponse& response);
ralo_runtime::json::Value to_json(const StoredCredentials& credentials);
ralo_runtime::json::Value to_json(const CredentialFile& file);
// Reads the file's text; throws the reader's error (string values that were
// found in the wrong place are not repeated in it).
CredentialFile read_credential_text(std::string_view text);
// Reads a token response by the rules of a token endpoint's reply.
TokenResponse read_token_response(const ralo_runtime::json::Value& value);

// The credentials of one server, bound to the URL they are used for.
class FileCredentialStore {
public:
    FileCredentialStore(std::filesystem::path path, std::string server_name, std::string server_url);
    // At `~/.ralo/agent/mcp-oauth.json`; throws "no home directory".
    static FileCredentialStore discover(std::string server_name, std::string server_url);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& server_name() const noexcept { return server_name_; }
    const std::string& server_url() const noexcept { return server_url_; }

    // The whole file; a missing file has no entries. Errors: "read {path}"
    // over the OS error, "parse {path}" over the reader's message.
    CredentialFile read() const;
    // Replaces the whole file. Errors: "credential path has no parent", or
    // the failure of creating the directory, locking or the atomic write.
    void write(const CredentialFile& file) const;

    // This server's record; none when there is none or it was saved for
    // another URL (that entry is left as it is). Writes nothing.
    std::optional<StoredCredentials> load() const;
    void save(StoredCredentials credentials) const;
    // Removes this server's entry whatever its URL; writes nothing when there
    // is none.
    void clear() const;

private:
    std::filesystem::path path_;
    std::string server_name_;
    std::string server_url_;
};

}  // namespace ralo_mcp::oauth
