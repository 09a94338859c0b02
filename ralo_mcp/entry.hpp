#pragma once

// One configured MCP server: the JSON object of one "mcpServers" entry read
// into a `ServerEntry`, and the checks every entry passes before a session
// may start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/value.hpp"

namespace ralo_mcp::config {

using StringMap = std::map<std::string, std::string>;
// Keys no operation interprets, kept with their values (sorted by key).
using ExtraKeys = std::map<std::string, ralo_runtime::json::Value>;

enum class AuthMode { OAuth, Bearer };
// "auth": a mode, or a boolean (false selects no mode; true is refused by
// validation).
using AuthSetting = std::variant<AuthMode, bool>;

enum class OAuthGrantType { AuthorizationCode, ClientCredentials };

std::string_view auth_mode_name(AuthMode mode) noexcept;
std::string_view grant_type_name(OAuthGrantType grant) noexcept;

struct OAuthConfig {
    OAuthGrantType grant_type = OAuthGrantType::AuthorizationCode;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> scope;
    StringMap authorization_params;
    std::optional<std::string> redirect_uri;
    std::optional<std::string> client_name;
    std::optional<std::string> client_uri;
    std::optional<std::string> logo_uri;
    bool skip_issuer_metadata_validation = false;
    ExtraKeys extra;
};

struct ServerEntry {
    std::optional<std::string> command;
    std::vector<std::string> args;
    StringMap env;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    StringMap headers;
    std::optional<AuthSetting> auth;
    std::optional<std::string> bearer_token;
    std::optional<std::string> bearer_token_env;
    std::optional<OAuthConfig> oauth;
    std::optional<std::string> lifecycle;
    std::optional<std::uint64_t> idle_timeout;        // minutes
    std::optional<std::uint64_t> request_timeout_ms;  // milliseconds
    std::vector<std::string> include_tools;
    std::vector<std::string> exclude_tools;
    bool disabled = false;
    ExtraKeys extra;

    // Reads one entry; throws the reader's `ReadError` ("struct ServerEntry"
    // expected for a value that is not an object, and so on).
    static ServerEntry read(const ralo_runtime::json::Node& node);

    // The checks of one configured entry under its name; throws the first
    // failure. The URL is checked with its environment references expanded
    // as a connection expands them.
    void validate(std::string_view name) const;
};

// Letters, digits, ".", "_" and "-", at least one; throws otherwise.
void validate_server_name(std::string_view name);

}  // namespace ralo_mcp::config
