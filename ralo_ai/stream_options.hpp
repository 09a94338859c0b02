#pragma once

// The per-call settings of one model request and the record a model call's
// task owns: the model, the conversation and these options.

#include "ralo_ai/auth/credential.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/secret_mask.hpp"
#include "ralo_runtime/shared_fn.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ralo_ai::stream {

class RequestMemo;  // ralo_ai/request_memo.hpp

// The secret of one model call, as credential resolution gives it.
using auth::ResolvedCredential;

// How the model may call tools.
class ToolChoice {
public:
    struct Auto {};
    struct None {};
    struct Required {};
    struct Function {
        std::string name;
    };
    using Variant = std::variant<Auto, None, Required, Function>;

    ToolChoice() = default;
    ToolChoice(Auto v) : v_(v) {}                  // NOLINT: a choice is its variant
    ToolChoice(None v) : v_(v) {}                  // NOLINT
    ToolChoice(Required v) : v_(v) {}              // NOLINT
    ToolChoice(Function v) : v_(std::move(v)) {}   // NOLINT

    const Variant& variant() const noexcept { return v_; }

    // "auto", "none", "required", or {"type":"function","function":{"name":...}}.
    types::Json openai_chat_value() const;

private:
    Variant v_;
};

// How the OpenAI Responses adapter reaches its server; other adapters ignore it.
class Transport {
public:
    enum Value : std::uint8_t { Auto, Sse, WebSocket, WebSocketCached };

    constexpr Transport() noexcept = default;
    constexpr Transport(Value v) noexcept : v_(v) {}  // NOLINT: a transport is its value
    constexpr operator Value() const noexcept { return v_; }

    // "auto", "sse", "web-socket", "web-socket-cached".
    std::string_view name() const noexcept;
    static const std::array<std::string_view, 4>& names() noexcept;

private:
    Value v_ = Auto;
};

struct StreamOptions {
    std::optional<ResolvedCredential> credential;
    std::optional<double> temperature;
    // Top-level request-body fields written after the model's sampling
    // parameters, in ascending key order.
    std::map<std::string, types::Json> extra_params;
    std::optional<std::uint64_t> max_tokens;
    types::ThinkingLevel thinking_level;
    std::optional<ToolChoice> tool_choice;
    bool fast_mode = false;
    std::optional<std::string> session_id;
    Transport transport;
    // Copies share the token: cancelling through either cancels both.
    ralo_runtime::CancellationToken cancel_token;
    // Kept by the caller across the calls of one conversation so that the
    // messages of earlier calls are not converted and serialised again;
    // none makes every call build its whole request.
    std::shared_ptr<RequestMemo> request_memo;
    // The very context passed with these options, when the caller holds it
    // this way and changes it only once nothing else holds it: the call then
    // shares it instead of copying the whole conversation.
    std::shared_ptr<const types::Context> shared_context;
};

// The context a call reads: its own copy, or the caller's shared one.
class CallContext {
public:
    CallContext() : context_(std::make_shared<const types::Context>()) {}
    CallContext(types::Context context)  // NOLINT: a copy is a call context
        : context_(std::make_shared<const types::Context>(std::move(context))) {}
    // The context passed with `options`: shared when it is theirs, else copied.
    static CallContext of(const types::Context& context, const StreamOptions& options) {
        if (options.shared_context.get() == &context) return CallContext(options.shared_context);
        return CallContext(context);
    }

    operator const types::Context&() const noexcept { return *context_; }  // NOLINT
    const types::Context& get() const noexcept { return *context_; }

private:
    explicit CallContext(std::shared_ptr<const types::Context> context) : context_(std::move(context)) {}
    std::shared_ptr<const types::Context> context_;
};

// What one model call's task owns for its whole life; adapters borrow it.
struct Call {
    model::Model model;
    CallContext context;
    StreamOptions options;
};
using CallRef = std::shared_ptr<const Call>;

// The secret the call sends, when the options carry a credential. The one
// place adapters take the key from, so the source can change in one spot.
std::optional<std::string> call_secret(const StreamOptions& options);

// Every secret a call of `model` with `options` sends: the credential (an
// API key, a token, a stored login, whatever its source) and the values of
// the model's configured headers, the login, query and token-like path
// segments of its base URL. What a server says back passes through it
// before it goes anywhere; an adapter adds what its request sends as it
// leaves.
ralo_runtime::SecretMask call_secrets(const model::Model& model, const StreamOptions& options);

// A stream function: takes a model, a context and options (read only) and
// returns the call's EventStream at once while a task feeds it. Shared and
// callable from any thread; `stream_simple` is one.
using StreamFn = ralo_runtime::SharedFn<event::EventStream(const model::Model&, const types::Context&,
                                                           const StreamOptions&)>;

}  // namespace ralo_ai::stream

namespace ralo_runtime::json {

// One of the four names, or a one-key object {"name": null}; another name
// fails with "unknown variant `x`, expected one of ...", a non-null value of
// such an object with "invalid type: ..., expected unit".
template <>
struct Decode<ralo_ai::stream::Transport> {
    static ralo_ai::stream::Transport read(const Node& n);
};

}  // namespace ralo_runtime::json
