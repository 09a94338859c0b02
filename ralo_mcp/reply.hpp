#pragma once

// Reading what an MCP server sends: one line of a stdio server, one event of
// an HTTP event stream or one HTTP body, judged against the request that
// waits for its answer. Pure functions of the text, so that a fuzz target can
// call them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ralo_runtime/json/value.hpp"

namespace ralo_mcp::client {

using Json = ralo_runtime::json::Value;

// Where the text came from. A stdio line refuses JSON-RPC batches (arrays of
// messages); HTTP takes them apart. A stdio line or an event that is not JSON
// is passed over (the answer may still follow); an HTTP body is the whole
// answer, so it fails the request.
enum class Source { stdio_line, http_event, http_body };

// One line or event for the request `pending`:
// - a message: returned (an array only where batches are taken apart);
// - text that is not meant as a message (it does not start with "{" or "["),
//   a line or event that is not JSON at all, or a message the client cannot
//   read that names something else (another id, a notification or a server
//   request): none, the caller reads on;
// - a message the client cannot read (not UTF-8, nested too deeply, a batch
//   on stdio) that carries `pending` as its id, or names nothing at all:
//   throws Error saying what was wrong, so the request fails at once instead
//   of waiting for an answer that has already come. An HTTP body that is not
//   JSON throws as well.
std::optional<Json> read_message(std::string_view text, std::int64_t pending, Source source);

// The response to `id` in an HTTP body or event: a message, or a batch
// searched for it (server requests and notifications are passed over).
// Throws where read_message throws.
std::optional<Json> find_reply(std::string_view text, std::int64_t id, Source source);

bool id_matches(const Json& message, std::int64_t id);
bool is_response(const Json& message);
bool is_server_request(const Json& message);

}  // namespace ralo_mcp::client
