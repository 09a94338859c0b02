#pragma once

// The adapter of the vesk-messages gateway: it accepts the engine's own
// conversation JSON and streams back events in the engine's own
// vocabulary, which are replayed into the call's builder.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/sse.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/task.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ralo_ai::api::vesk_messages {

// {"model", "context": {"systemPrompt", "messages", "tools"}, "options":
// {"temperature", "maxTokens", "reasoning", "sessionId"}}; absent values
// are null, the tool choice is not sent.
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options);

// The body as sent, build_request's compact text. With the call's request
// memo, the memo's body buffer: the messages an earlier request of the memo
// had are not converted again.
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options);

// How a terminal event ends the call.
struct VeskTerminal {
    struct Done {
        types::StopReason reason;
    };
    struct Error {
        std::string text;
        bool aborted = false;
    };
    std::variant<Done, Error> outcome;
};

// Copies a terminal event's usage (when it reads as a whole Usage; its cost
// is recomputed when the call ends), "responseId" and
// "providerThinkingLevel" (when texts) into the message.
void apply_terminal_fields(const types::Json& event, types::AssistantMessage& message);

// Ends the call: finish for done, fail for error.
void finish_terminal(VeskTerminal terminal, PartialBuilder builder, const model::Model& model);

// Applies one event's data; the outcome of a "done" or "error" event (its
// terminal fields already applied), else nothing.
std::optional<VeskTerminal> handle_event(const sse::SseEvent& event, PartialBuilder& builder);

// The whole model call; ends it with exactly one terminal event.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink);

// The hooks `stream` runs the shared exchange with.
std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call);

}  // namespace ralo_ai::api::vesk_messages
