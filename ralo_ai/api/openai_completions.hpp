#pragma once

// The adapter of OpenAI-compatible chat-completions endpoints: the dialect
// of the server, the request body, the mapping of streamed chunks onto the
// builder and the closing step.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api::openai_completions {

// The effective dialect settings of one call.
struct DetectedCompat {
    std::optional<std::int64_t> vllm_priority;
    std::optional<std::string> thinking_format;
    std::string max_tokens_field;
    bool supports_developer_role = false;
    bool supports_reasoning_effort = false;
    bool supports_usage_in_streaming = true;
    bool supports_finish_reason = true;
    bool requires_reasoning_content_on_assistant_messages = false;
};

// From the model's compat record, defaults by host where it is silent.
DetectedCompat detect_compat(const model::Model& model);

// The JSON request body (an object, keys in sending order).
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options, const DetectedCompat& compat);

// The request body as sent: the compact text of build_request, with the
// entries of earlier messages taken from the options' request memo, in the
// memo's own buffer when there is one (see RequestMemo::compose).
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options, const DetectedCompat& compat);
// The same text, as a string of its own.
std::string request_text(const model::Model& model, const types::Context& context,
                         const stream::StreamOptions& options, const DetectedCompat& compat);

// Per-call state of the chunk mapping.
struct DecodeState {
    std::optional<std::size_t> text_block;
    std::optional<std::size_t> thinking_block;
    std::vector<types::Json> reasoning_details;
    std::optional<std::string> finish_reason;
    std::map<std::uint64_t, std::size_t> tool_calls;  // stream index -> content index
};

// Applies one chunk's data; the error text of an error chunk, else nothing.
// Data that is not JSON, or not an object, changes nothing. The chunk is
// read with the pull reader, only the fields applied being decoded; an error
// chunk goes to handle_chunk_document.
std::optional<std::string> handle_chunk(std::string_view data, PartialBuilder& builder, DecodeState& state);

// The same, reading the chunk as a whole document: the reference the pull
// reading gives the same events as.
std::optional<std::string> handle_chunk_document(std::string_view data, PartialBuilder& builder, DecodeState& state);

// Ends the call: closes the open blocks, stores the last finish_reason as
// the raw stop reason and finishes, or fails with "Stream ended without
// finish_reason" when one is required and none came (a reply cut short:
// transient).
void finish(PartialBuilder builder, DecodeState state, const model::Model& model, bool require_finish_reason);

// Closes the open thinking block, giving it the reasoning details so far as
// its signature.
void finish_thinking(PartialBuilder& builder, DecodeState& state);

// {"type":"reasoning.text","text":s}, {"type":"reasoning.summary",
// "summary":s} or {"type":"reasoning.encrypted","data":s}.
bool is_reasoning_detail(const types::Json& value);

// Copies "id", "format" and "index" from `source` where `target` lacks them.
void fill_missing_reasoning_fields(types::Json& target, const types::Json& source);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

// The hooks `stream` runs the shared exchange with (also used to decode a
// recorded body without a server).
std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call);

}  // namespace ralo_ai::api::openai_completions
