#pragma once

// What an MCP server or an OAuth token endpoint said in the body of an HTTP
// answer that is not a success, for the error the user sees: the JSON-RPC
// error's message, an OAuth error code with its description, or the first
// piece of any other text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ralo_mcp/expand.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::client {

// Bytes of an error body that are read at most; the rest is not waited for.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// Characters of a plain text body that are shown at most.
inline constexpr std::size_t kMaxErrorTextBytes = 300;

// The error text of `body`: the "message" of a JSON "error" object, or an
// "error" string with its "error_description"; otherwise the body's text with
// white space runs made single spaces, cut at kMaxErrorTextBytes ("…" marks a
// cut). Empty when the body says nothing. A server may echo what it was
// sent: `shown` puts the server's settings back as written and hides the
// credentials sent before the cut, so that no cut-off piece of one is left
// to show.
std::string error_body_text(std::string_view body, const manager::AsWritten& shown = {});

// Reads the start of a response body (at most kMaxErrorBodyBytes) and gives
// its error text; a body that cannot be read says nothing. `next_chunk`
// gives the body piece by piece (nullopt when cancelled).
ralo_runtime::Task<std::string> read_error_text(
    const std::function<ralo_runtime::Task<std::optional<ralo_runtime::BodyChunk>>()>& next_chunk,
    manager::AsWritten shown = {});
ralo_runtime::Task<std::string> read_error_text(ralo_runtime::Response& response, manager::AsWritten shown = {});

// "{what} HTTP {status} {reason}", followed by ": {text}" when there is text.
std::string http_failure(std::string_view what, std::uint16_t status, std::string_view text);

}  // namespace ralo_mcp::client
