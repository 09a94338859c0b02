#pragma once

// The per-call options of a model call, the stream function type that every
// caller of a model goes through, and the record a model call's task owns.
// Kept apart from the stream entry point so that callers (the agent loop)
// depend only on these plain types.

#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/shared_fn.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ralo_ai::auth {

// The secret of one model call and whether it is sent as a bearer token.
struct ResolvedCredential {
    std::string secret;
    bool bearer = false;
    friend bool operator==(const ResolvedCredential&, const ResolvedCredential&) = default;
};

}  // namespace ralo_ai::auth

namespace ralo_ai::stream {

using auth::ResolvedCredential;

// How the model may call tools: freely, not at all, at least once, or one
// named function.
struct ToolChoice {
    enum Kind : std::uint8_t { Auto, None, Required, Function };
    Kind kind = Auto;
    std::string function_name;  // for Function only

    static ToolChoice function(std::string name) { return ToolChoice{Function, std::move(name)}; }
    friend bool operator==(const ToolChoice&, const ToolChoice&) = default;

    // "auto", "none", "required", or {"type":"function","function":{"name":...}}.
    types::Json openai_chat_value() const;
};

// How the OpenAI Responses adapter reaches its server; other adapters ignore it.
enum class Transport : std::uint8_t { Auto, Sse, WebSocket, WebSocketCached };

// Everything about one call that is neither the model nor the conversation.
// Copies share the cancellation token.
struct StreamOptions {
    std::optional<auth::ResolvedCredential> credential;
    std::optional<double> temperature;
    // Top-level request-body fields written after the model's sampling
    // parameters, in ascending key order.
    std::map<std::string, ralo_runtime::json::Value> extra_params;
    std::optional<std::uint64_t> max_tokens;
    types::ThinkingLevel thinking_level;
    std::optional<ToolChoice> tool_choice;
    bool fast_mode = false;
    std::optional<std::string> session_id;
    Transport transport = Transport::Auto;
    ralo_runtime::CancellationToken cancel_token;
};

// One model call: returns the call's event stream at once while a task of
// its own feeds it; the stream ends with exactly one done or error event.
using StreamFn = ralo_runtime::SharedFn<event::EventStream(const model::Model&, const types::Context&,
                                                           const StreamOptions&)>;

// What one model call's task owns for its whole life; adapters borrow it.
struct Call {
    model::Model model;
    types::Context context;
    StreamOptions options;
};
using CallRef = std::shared_ptr<const Call>;

// The secret the call sends, when the options carry a credential. The one
// place adapters take the key from, so the source can change in one spot.
std::optional<std::string> call_secret(const StreamOptions& options);

}  // namespace ralo_ai::stream
