#pragma once

// The adapter of the OpenAI Responses API (plain, Azure and ChatGPT
// endpoints): the endpoint and request body, the mapping of streamed events
// onto the builder, and the pure pieces of the WebSocket exchange. The
// socket itself lives in openai_responses_ws.cpp so that no Beast header
// reaches the files that include this one.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/item_kind.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/sse.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/task.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::api::openai_responses {

// ------------------------------------------------------------ request

// The POST endpoint of the model, or the error text (Azure without a root).
struct UrlResult {
    std::optional<std::string> url;
    std::string error;
};
UrlResult response_url(const model::Model& model);

// The complete request body (keys in sending order).
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options);

// The "input" array: the context's replacement history, then the messages.
std::vector<types::Json> response_input(const types::Context& context);

// The body as sent, build_request's compact text. With the call's request
// memo, the memo's body buffer: the items of messages an earlier request
// of the memo had are not converted again.
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options);

// ------------------------------------------------------------ events

struct DecodeState {
    std::vector<types::Json> output_items;
    std::map<std::uint64_t, std::pair<std::size_t, ItemKind>> items;
    std::set<std::size_t> open_tool_calls;
};

struct Outcome {
    enum class Kind { Continue, Done, Failed };
    Kind kind = Kind::Continue;
    types::StopReason reason;
    std::string text;
};

// Applies one streamed event to the builder and the state.
Outcome handle_event(const sse::SseEvent& event, PartialBuilder& builder, DecodeState& state);

// The token counts of a Responses "usage" object (input net of cache reads
// and writes; a count that is not a non-negative integer reads as 0),
// unpriced.
types::Usage responses_usage(const types::Json& usage);

// usage.input_tokens_details.cache_write_tokens when that key exists.
std::optional<types::Json> cache_write_tokens(const types::Json& usage);

// The text of an error event that names no error of its own.
inline constexpr std::string_view kDefaultErrorText = "provider_error: provider error";

// ------------------------------------------------------------ WebSocket pieces

struct WsError {
    std::string message;
    bool fallback = false;
};

struct SocketCacheKey {
    std::string session_id;
    std::string url;
    std::array<unsigned char, 32> secret_digest{};
    friend bool operator==(const SocketCacheKey&, const SocketCacheKey&) = default;
    friend auto operator<=>(const SocketCacheKey&, const SocketCacheKey&) = default;
};

// What a socket's last request was made from when its builder vouched for
// the messages: their lineage and count, and the replacement history items
// that opened the input.
struct InputOrigin {
    std::uint64_t lineage = 0;
    std::size_t messages = 0;
    std::vector<types::Json> replacement;
};

struct Continuation {
    std::string response_id;
    std::vector<types::Json> output;
    // The last request without its input (request_without_input).
    types::Json frame;
    // Set when the builder vouched for the request's messages: the next
    // request of the same lineage is checked from it and its new messages
    // alone.
    std::optional<InputOrigin> origin;
    // The whole last request, for requests that come without a ledger. Not
    // kept with an origin (outside debug builds, which check against it):
    // a request that cannot be followed from the origin is sent whole.
    types::Json request;
};

// One call's request as the socket reads it: the whole body is built only
// when a continuation cannot be followed from the builder's ledger.
class SocketRequest {
public:
    SocketRequest(const model::Model& model, const types::Context& context, const stream::StreamOptions& options);

    // build_request's body, made on first use.
    const types::Json& whole();
    // The body without input and previous_response_id.
    const types::Json& frame() const noexcept { return frame_; }
    // The ledger when it vouches for the messages and the input is the
    // messages' (no setting replaces it).
    const types::MessageLedger* ledger() const noexcept { return ledger_; }
    const types::Context& context() const noexcept { return context_; }
    // The input items of the messages from `from` on.
    std::vector<types::Json> items_from(std::size_t from) const;
    // The body with `input` as its input, keys in build_request's order.
    types::Json with_input(types::Json input) const;

private:
    const model::Model& model_;
    const types::Context& context_;
    const stream::StreamOptions& options_;
    const types::MessageLedger* ledger_ = nullptr;
    types::Json frame_;
    std::optional<types::Json> whole_;
};

// The ws:// or wss:// URL of a Responses URL.
std::variant<std::string, WsError> websocket_url(std::string_view responses_url, const model::Model& model);

// Validates and sets one handshake header, replacing earlier values.
std::optional<WsError> insert_websocket_header(std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view name, std::string_view value);

SocketCacheKey socket_cache_key(std::string_view session_id, std::string_view url, std::string_view secret);

// Removes `key` from an object the way the servers' own bodies are edited:
// the then-last key moves into its place, the others keep their order.
void swap_remove_key(types::Json& object, std::string_view key);

// The "response.create" text frame of a request body.
std::variant<std::string, WsError> websocket_frame(const types::Json& body);

// A received message: its kind and payload.
struct WsMessage {
    enum class Kind { Text, Binary, Ping, Pong, Close, Raw };
    Kind kind = Kind::Text;
    std::string payload;
    std::optional<std::pair<std::uint16_t, std::string>> close_frame;
};
// The event, nothing to skip the message, or an error.
std::variant<std::monostate, types::Json, WsError> websocket_json(const WsMessage& message);

types::Json request_without_input(const types::Json& body);

// The continuation body when `body` extends what the socket last sent and
// received, else nothing.
std::optional<types::Json> cached_request_body(const types::Json& body, const Continuation& continuation);

// The same answer as cached_request_body(request.whole(), continuation),
// reading only the new messages where the request's ledger continues the
// continuation's origin. A continuation made with an origin is not followed
// by a request of another lineage or without a ledger (nothing of its whole
// request is kept to compare with).
std::optional<types::Json> continued_request(SocketRequest& request, const Continuation& continuation);

// The continuation a request leaves once its response `response_id` came
// with `output`.
Continuation next_continuation(SocketRequest& request, std::string response_id, std::vector<types::Json> output);

// (code, text) of an "error" or "response.failed" event.
std::optional<std::pair<std::string, std::string>> websocket_event_error(const types::Json& event);
// Whether an "error" or "response.failed" event reports a failure that may
// pass when the call is made again (fields::passing_stream_error of its
// error object).
bool passing_event_error(const types::Json& event);

// ------------------------------------------------------------ the call

enum class Dialect { OpenAi, Codex, Azure, Compatible };
Dialect dialect_of(const model::Model& model);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

}  // namespace ralo_ai::api::openai_responses
