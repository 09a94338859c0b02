#pragma once

// The adapter of Google's Gemini API and of Vertex AI: the streaming URL,
// the request body with cleaned tool schemas, the mapping of streamed chunks
// onto the builder, and the model call itself.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api::google {

// The streaming URL of a call. For "google-vertex" it needs a project and a
// location (the error text otherwise); every other api uses the baseUrl.
struct GoogleUrl {
    std::string url;
    std::optional<std::string> error;  // set when there is no URL
};
GoogleUrl google_url(const model::Model& model);

// The request body (keys in sending order). Tool choice, session id, extra
// parameters and the model's sampling parameters are never sent.
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options);

// The body as sent, build_request's compact text. With the call's request
// memo, the memo's body buffer: the contents of messages an earlier
// request of the memo had are not converted again.
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options);

// A copy without the keys "$schema", "default" and "additionalProperties",
// at every depth.
types::Json sanitize_schema(const types::Json& schema);

// Per-call state of the chunk mapping.
struct GoogleChunkState {
    bool text_open = false;
    std::size_t text_index = 0;
    bool thinking_open = false;
    std::size_t thinking_index = 0;
    std::optional<std::string> finish_reason;
    // The clock reading of the last tool-call id given out, so that ids
    // stay unique within a reply even when the clock does not move.
    std::uint64_t last_id_micros = 0;
    std::uint64_t last_id_nanos = 0;
};

// Applies one event's data; the error text of a chunk carrying "error",
// else nothing. Data that is not a JSON object changes nothing.
std::optional<std::string> handle_chunk(std::string_view data, PartialBuilder& builder, GoogleChunkState& state);

// "call_" + the clock in microseconds (hex) + its sub-second nanoseconds
// (8 hex digits); a reading not later than the state's last one is moved
// one nanosecond past it.
std::string next_tool_call_id(GoogleChunkState& state, std::uint64_t micros, std::uint64_t nanos);

// The end of the reply: open text, then thinking block ended, the finish
// reason kept as the raw stop reason and mapped ("STOP": stop, "MAX_TOKENS":
// length, any other: "generation stopped: {}"). None means the body was cut
// short: the transient failure "Google stream ended without finishReason".
void finish(PartialBuilder builder, GoogleChunkState state, const model::Model& model);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

// The hooks `stream` runs the shared exchange with.
std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call);

}  // namespace ralo_ai::api::google
