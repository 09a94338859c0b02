#pragma once

// The adapter of the Anthropic Messages API: the request body and its beta
// names, the effort label of a thinking level, the mapping of streamed
// events onto the builder, and the model call itself.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/api/item_kind.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/sse.hpp"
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
#include <utility>
#include <vector>

namespace ralo_ai::api::anthropic {

// The request body (keys in sending order). The options' thinking level is
// the one already mapped to the model. The tool choice is never sent.
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options);

// The same body as compact JSON. With the options' request memo, the text
// of the messages of earlier calls is reused (the bytes are the same).
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options);

// One block of a user message or tool result: text and image blocks; none
// for thinking and tool-call blocks.
std::optional<types::Json> user_block(const types::ContentBlock& block);

// The beta names the request announces, in order: the two mid-conversation
// effort names when the model has that compat flag, then the fast-mode name
// when `fast` is set and the model supports fast mode.
std::vector<std::string> beta_features(const model::Model& model, bool fast);

// The beta name that a stored OAuth access token needs.
inline constexpr std::string_view kOAuthBeta = "oauth-2025-04-20";

// The effort label of a level: the model's thinkingLevelMap text for the
// level's name (an empty text included), else the level's default.
std::string adaptive_effort(const model::Model& model, types::ThinkingLevel level);

// Per-call state of the event mapping.
struct DecodeState {
    // provider block index -> (content index, kind); never shrinks.
    std::map<std::uint64_t, std::pair<std::size_t, ItemKind>> blocks;
    types::StopReason stop_reason = types::StopReason::Stop;
    // A message_delta brought the stop reason: the reply is whole, with or
    // without the message_stop after it.
    bool stop_received = false;
};

// Applies one event (its name, else the data's "type"): continue, finish
// with the recorded stop reason at message_stop, or fail with the text of an
// error event ("{type}: {message}"). Anything not understood is skipped.
StepAnswer handle_event(const sse::SseEvent& event, PartialBuilder& builder, DecodeState& state);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

// The hooks `stream` runs the shared exchange with.
std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call);

}  // namespace ralo_ai::api::anthropic
