#pragma once

// Opening one MCP session to one configured server: a child process over its
// standard streams, or streamable HTTP with an optional bearer token or
// stored OAuth credentials; then the initialize handshake.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ralo_mcp/client.hpp"
#include "ralo_mcp/entry.hpp"
#include "ralo_mcp/expand.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::manager {

// A leading "~" component becomes the home directory; anything else stays.
std::filesystem::path expand_home(std::string_view text);

// The streamable-HTTP settings of an HTTP server: its expanded URL, its
// headers (expanded values), the bearer token it sends and how its settings
// are shown in what the server answers. Errors:
// "invalid HTTP header name", "failed to parse header value",
// "MCP bearer token is not configured".
client::HttpSettings http_transport_config(const config::ServerEntry& entry, std::string url);

// Whether the entry is reached with OAuth: auth "oauth", or no auth mode and
// an oauth object.
bool uses_oauth(const config::ServerEntry& entry);

// Prepares the process-wide TLS library once, before the first HTTP
// connection of the MCP client.
void ensure_tls_crypto_provider();

// A running session to the server, handshake done. Errors: "MCP URL is
// missing", "start MCP server `{name}`" over the OS error (under "working
// directory {cwd}", the folder as the configuration writes it, when the
// child could not enter it), the errors above, those of OAuth
// authorisation, or the client's handshake error.
ralo_runtime::Task<std::unique_ptr<client::Session>> connect(std::optional<std::filesystem::path> oauth_path,
                                                             std::string name, config::ServerEntry entry);

}  // namespace ralo_mcp::manager
