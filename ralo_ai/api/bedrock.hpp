#pragma once

// The Amazon Bedrock adapter: one streamed ConverseStream call. The
// conversation becomes the request's messages, tool configuration and
// documents; the region and endpoint follow the model id, the environment
// and the catalog base URL; the binary event stream of the reply drives the
// partial-message builder.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::api::bedrock {

// A Bedrock document: any JSON value; numbers keep their representation
// (unsigned, signed or float).
using Document = types::Json;

// ------------------------------------------------------------ conversion

// The messages of the request in their wire form
// ({"role": "user"|"assistant", "content": [...]}), neighbours of one role
// merged. Fails ("decode Bedrock image" over the decoder's message) only for
// image data that is not padded standard base64.
std::vector<types::Json> convert_messages(const types::Context& context);
std::vector<types::Json> convert_messages(std::span<const types::Message> messages);

// The role of the request message a message goes into: "user" for user
// messages and tool results, "assistant" for a reply with anything to send
// back, none for a reply with nothing (it is left out).
std::optional<std::string_view> request_role(const types::Message& message);

// {"tools": [{"toolSpec": {"name", "description", "inputSchema": {"json"}}}]},
// or none when the context has no tools.
std::optional<types::Json> convert_tools(const types::Context& context);

Document value_to_document(const types::Json& value);

// ------------------------------------------------------ region, endpoint

std::string bedrock_region(const model::Model& model);
std::optional<std::string> endpoint_region(std::string_view base_url);
bool should_use_catalog_endpoint(const model::Model& model);
// The Bedrock Runtime endpoint of a region.
std::string regional_endpoint(std::string_view region);

// --------------------------------------------------------------- request

// One prepared ConverseStream request: where it goes, how it authenticates
// and its JSON body.
struct PreparedRequest {
    std::string url;
    std::string region;
    std::string body;
    // Set when the call carries a credential: sent as a bearer token.
    std::optional<std::string> bearer;
    // Otherwise the request is signed with these (none when the AWS chain
    // gave no credentials; sending then fails).
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
};

// The request body alone, from the conversation and the options; throws a
// ralo_runtime::Error chain on a setup failure.
types::Json request_body(const model::Model& model, const types::Context& context,
                         const stream::StreamOptions& options);

// The same body as compact JSON. With the options' request memo, the text
// of the messages of earlier calls is reused (the bytes are the same).
std::shared_ptr<const std::string> request_text(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options);

// Loads the AWS configuration (not raced against the token) and builds the
// request; throws a ralo_runtime::Error chain on a setup failure.
ralo_runtime::Task<PreparedRequest> build_request(stream::CallRef call);

// -------------------------------------------------------------- streaming

enum class BlockKind { Text, Thinking, ToolCall };

// What one call keeps while its event stream is read.
struct StreamState {
    std::unordered_map<std::int32_t, std::pair<std::size_t, BlockKind>> open;
    std::optional<types::StopReason> stop;
};

// Applies one event of type `event_type` with its JSON payload. Returns an
// error text when the payload cannot be read as that event.
std::optional<std::string> handle_event(std::string_view event_type, std::string_view payload,
                                        PartialBuilder& builder, StreamState& state);

// The mapping of a raw stop reason.
types::StopReason map_stop_reason(std::string_view raw);

// The end of the stream: done, or the stop-reason error.
void end_of_stream(PartialBuilder builder, const StreamState& state, const model::Model& model);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

}  // namespace ralo_ai::api::bedrock
