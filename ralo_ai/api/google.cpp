/*
 * Turns a Google streamed model reply into builder blocks and supplies the adapter that sends the
 * request. run_sse_exchange calls the adapter's hooks: prepare builds the POST, accepted starts
 * the builder and clears the decode state, and on_event passes each event's JSON to handle_chunk,
 * which reads usage, response id, finish reason and parts. The chunk state carries the open text
 * and thinking blocks, the last tool call id and the finish reason from one event to the next.
 * Nothing is concluded while chunks still arrive without error; finish judges the reply once the
 * body has ended.
 */
#include "ralo_ai/api/google.hpp"

#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/api/request.hpp"


#include <fmt/format.h>

#include <chrono>

namespace ralo_ai::api::google {
namespace {

using fields::count;
using fields::member;
using fields::text;
using types::Json;

// Does nothing unless a thinking block is open, so it can be called at each change of block and
// again at the end. The flag is cleared so that the next thought opens a new block.
void end_thinking(PartialBuilder& builder, GoogleChunkState& state) {
    if (!state.thinking_open) return;
    state.thinking_open = false;
    builder.end_thinking(state.thinking_index);
}

void end_text(PartialBuilder& builder, GoogleChunkState& state) {
    if (!state.text_open) return;
    state.text_open = false;
    builder.end_text(state.text_index);
}

// Each report overwrites the earlier counts rather than adding to them. The prompt count is taken
// to include the cached tokens, so they are subtracted: prompt 1000 with cached 800 gives input
// 200 and cache_read 800. A cached count above the prompt gives 0 instead of wrapping round.
// Thoughts are counted in the output as well as on their own.
void apply_usage(const Json& usage, types::AssistantMessage& m) {
    const std::uint64_t prompt = count(member(usage, "promptTokenCount")).value_or(0);
    const std::uint64_t cached = count(member(usage, "cachedContentTokenCount")).value_or(0);
    const std::uint64_t thoughts = count(member(usage, "thoughtsTokenCount")).value_or(0);
    const std::uint64_t candidates = count(member(usage, "candidatesTokenCount")).value_or(0);
    m.usage.input = prompt > cached ? prompt - cached : 0;
    m.usage.cache_read = cached;
    // Tells a reported zero from a count the server did not send, which value_or(0) makes look
    // alike.
    m.usage.cache_read_available = member(usage, "cachedContentTokenCount") != nullptr;
    m.usage.output = types::saturating_add(candidates, thoughts);
    if (thoughts != 0) m.usage.reasoning = thoughts;
}

std::string new_tool_call_id(GoogleChunkState& state) {
    using namespace std::chrono;
    const auto first = system_clock::now().time_since_epoch();
    const auto second = system_clock::now().time_since_epoch();
    const auto micros = static_cast<std::uint64_t>(duration_cast<microseconds>(first).count());
    // Only the part below one second is kept, at most 999999999, which fits the eight hex digits
    // the id gives it.
    const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(second % seconds(1)).count());
    return next_tool_call_id(state, micros, nanos);
}

// A call arrives whole in one part, so its block is begun and ended here. Open thinking and text
// are closed first, so text after the call starts a block of its own.
void function_call(const Json& part, PartialBuilder& builder, GoogleChunkState& state) {
    end_thinking(builder, state);
    end_text(builder, state);
    const Json* call = member(part, "functionCall");
    const auto* name = text(member(call, "name"));
    const std::size_t at = builder.begin_tool_call(new_tool_call_id(state), name ? *name : std::string());
    if (const auto* signature = text(member(part, "thoughtSignature"))) {
        if (auto* block = builder.message().content[at].get_if<types::ToolCall>()) block->thought_signature = *signature;
    }
    const Json* args = member(call, "args");
    // A call of a function without parameters may come without "args".
    builder.end_tool_call(at, args ? *args : Json::object());
}

// Consecutive parts of one kind extend the same block; the index in the state says which. A part
// with neither a call nor text is skipped.
void apply_part(const Json& part, PartialBuilder& builder, GoogleChunkState& state) {
    if (member(part, "functionCall") != nullptr) {
        function_call(part, builder, state);
        return;
    }
    const auto* delta = text(member(part, "text"));
    if (delta == nullptr) return;
    const Json* thought = member(part, "thought");
    // Only a boolean true marks a thought; a missing or differently typed field leaves the part as
    // ordinary text.
    if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
        if (!state.thinking_open) {
            state.thinking_index = builder.begin_thinking();
            state.thinking_open = true;
        }
        builder.append_thinking(state.thinking_index, *delta);
        if (const auto* signature = text(member(part, "thoughtSignature"))) {
            builder.set_thinking_signature(state.thinking_index, *signature);
        }
        return;
    }
    end_thinking(builder, state);
    if (!state.text_open) {
        state.text_index = builder.begin_text();
        state.text_open = true;
    }
    builder.append_text(state.text_index, *delta);
}

class GoogleAdapter final : public SseAdapter {
public:
    explicit GoogleAdapter(stream::CallRef call) : call_(std::move(call)) {}

    std::string missing_credential_text() const override {
        return fmt::format("no API key for provider {} (set GEMINI_API_KEY)", call_->model.provider);
    }

    // Builds the body, the address and then the headers, which are sent in the order they are
    // pushed. An address or model header error is returned as text, which ends the call before
    // anything is sent.
    std::variant<PreparedRequest, std::string> prepare(const std::string& secret) override {
        const auto& model = call_->model;
        const auto& options = call_->options;
        PreparedRequest r;
        // With a request memo, the run's one body buffer, grown as the
        // conversation grows; the transfer holds it, no copy.
        r.kept_body = request_body(model, call_->context, options);
        GoogleUrl url = google_url(model);
        if (url.error) return std::move(*url.error);
        r.url = std::move(url.url);
        r.headers.push_back({"content-type", "application/json"});
        if (options.fast_mode && model.supports_fast_mode()) {
            r.headers.push_back({"X-Vertex-AI-LLM-Shared-Request-Type", "priority"});
        }
        constexpr std::string_view kVertexToken = "vertex-oauth:";
        // Exactly one credential header is added here. A bearer credential comes first; otherwise
        // a google-vertex secret with the prefix is sent as a bearer token without it, so
        // "vertex-oauth:abc" becomes "Bearer abc"; any other secret goes out as an API key.
        if (options.credential && options.credential->bearer) {
            r.headers.push_back({"authorization", "Bearer " + secret});
        } else if (model.api == "google-vertex" && secret.starts_with(kVertexToken)) {
            r.headers.push_back({"authorization", "Bearer " + secret.substr(kVertexToken.size())});
        } else {
            r.headers.push_back({"x-goog-api-key", secret});
        }
        if (auto bad = append_model_headers(r.headers, model)) return std::move(*bad);
        apply_provider_headers(r.headers, model, call_->context, options);
        return r;
    }

    void accepted(PartialBuilder& builder) override {
        builder.start();
        state_ = GoogleChunkState{};
    }

    // Answers only Fail or Continue: a finish reason is just recorded, so chunks after it, such as
    // one with usage alone, are still read.
    StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) override {
        if (auto error = handle_chunk(event.data, builder, state_)) return StepAnswer::fail(std::move(*error));
        return StepAnswer::next();
    }

    void end_of_body(PartialBuilder builder) override { finish(std::move(builder), std::move(state_), call_->model); }

private:
    stream::CallRef call_;
    GoogleChunkState state_;
};

}  // namespace

// Keeps the pairs of micros and nanos strictly increasing within one state, which makes the ids
// distinct. After (5, 10), a second reading of (5, 10) becomes (5, 11) and gives "call_50000000b".
std::string next_tool_call_id(GoogleChunkState& state, std::uint64_t micros, std::uint64_t nanos) {
    // Two calls in one chunk may read the same clock value (a coarse clock,
    // or simply a fast machine): the later one is moved past the last.
    if (micros < state.last_id_micros || (micros == state.last_id_micros && nanos <= state.last_id_nanos)) {
        micros = state.last_id_micros;
        nanos = state.last_id_nanos + 1;
        // Carries into micros before nanos would need a ninth hex digit; the fixed width keeps
        // different pairs from printing alike.
        if (nanos > 0xFFFFFFFFu) {
            ++micros;
            nanos = 0;
        }
    }
    state.last_id_micros = micros;
    state.last_id_nanos = nanos;
    return fmt::format("call_{:x}{:08x}", micros, nanos);
}

// Returns the text of an error that ends the call, or nothing to go on. Data that does not parse
// to an object is skipped without failing the call.
std::optional<std::string> handle_chunk(std::string_view data, PartialBuilder& builder, GoogleChunkState& state) {
    const fields::EventJson read = fields::parse_event(data);
    if (read.too_deep) return fields::too_deep_event_text();
    const std::optional<Json>& chunk = read.value;
    if (!chunk || !chunk->is_object()) return std::nullopt;
    if (const Json* error = member(*chunk, "error")) {
        // Set on the message before returning, because the answer made from this text carries no
        // such flag.
        builder.message().transient_failure = fields::passing_stream_error(error);
        if (const auto* message = text(member(error, "message"))) return *message;
        return std::string("provider error");
    }
    types::AssistantMessage& m = builder.message();
    // Read before the candidates are checked, so a chunk without any still updates the usage and
    // the response id.
    if (const Json* usage = member(*chunk, "usageMetadata")) apply_usage(*usage, m);
    if (const auto* id = text(member(*chunk, "responseId"))) m.response_id = *id;
    const Json* candidates = member(*chunk, "candidates");
    if (candidates == nullptr || !candidates->is_array() || candidates->empty()) {
        // A prompt refused as a whole gets no candidate at all, only its
        // reason: say it rather than that the stream ended early.
        if (const auto* blocked = text(member(member(*chunk, "promptFeedback"), "blockReason"))) {
            return fmt::format("prompt blocked: {}", *blocked);
        }
        return std::nullopt;
    }
    const Json& candidate = (*candidates)[0];
    // Recorded before the parts are looked at, since a chunk may carry a reason and no parts. A
    // later chunk without a reason leaves it standing.
    if (const auto* reason = text(member(candidate, "finishReason"))) state.finish_reason = *reason;
    const Json* parts = member(member(candidate, "content"), "parts");
    if (parts == nullptr || !parts->is_array()) return std::nullopt;
    for (const auto& part : *parts) apply_part(part, builder, state);
    return std::nullopt;
}

void finish(PartialBuilder builder, GoogleChunkState state, const model::Model& model) {
    // Open blocks are closed before the outcome is decided, so failed replies have them ended too.
    end_text(builder, state);
    end_thinking(builder, state);
    builder.message().raw_stop_reason = state.finish_reason;
    // The last chunk of a whole reply carries its finish reason: a body that
    // ends without one was cut short, perhaps before a call of the reply
    // arrived whole, so nothing of the reply may run.
    if (!state.finish_reason) {
        std::move(builder).fail_transient("Google stream ended without finishReason", model);
        return;
    }
    types::StopReason reason = types::StopReason::Stop;
    // "STOP" keeps the default and "MAX_TOKENS" ends as Length. Any other reason fails the call
    // with its name, as in "generation stopped: SAFETY".
    if (*state.finish_reason == "MAX_TOKENS") {
        reason = types::StopReason::Length;
    } else if (*state.finish_reason != "STOP") {
        std::move(builder).fail(fmt::format("generation stopped: {}", *state.finish_reason), false, model);
        return;
    }
    std::move(builder).finish(reason, model);
}

std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call) {
    return std::make_shared<GoogleAdapter>(std::move(call));
}

ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    // Made in a statement of its own, from a copy of the call: within the one below, the order of
    // evaluating arguments is not fixed, and the call could already have been moved from.
    auto adapter = make_adapter(call);
    co_await run_sse_exchange(std::move(call), std::move(sink), std::move(adapter));
}

}  // namespace ralo_ai::api::google
