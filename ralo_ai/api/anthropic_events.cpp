/*
 * Turns each streamed Messages event into calls on the PartialBuilder and updates of the
 * DecodeState, and answers whether the exchange goes on, finishes or fails. handle_event parses
 * the data, picks the event's name and hands the JSON to the helper for it. A block start records
 * which content index the provider's block index stands for; the deltas and the stop of that block
 * look it up, so without that start they have no effect. The stop reason is recorded at
 * message_delta and used at message_stop.
 */
#include "ralo_ai/api/anthropic.hpp"

#include "ralo_ai/api/json_fields.hpp"

namespace ralo_ai::api::anthropic {
namespace {

using fields::count;
using fields::member;
using fields::text;
using types::Json;

void message_start(const Json& data, PartialBuilder& builder) {
    builder.start();
    types::AssistantMessage& m = builder.message();
    const Json* message = member(data, "message");
    const Json* usage = member(message, "usage");
    // Each count is assigned even when it cannot be read, and is then 0; message_delta may replace
    // it later.
    m.usage.input = count(member(usage, "input_tokens")).value_or(0);
    m.usage.cache_read = count(member(usage, "cache_read_input_tokens")).value_or(0);
    m.usage.cache_write = count(member(usage, "cache_creation_input_tokens")).value_or(0);
    m.usage.cache_write_1h =
        count(member(member(usage, "cache_creation"), "ephemeral_1h_input_tokens")).value_or(0);
    // Tells a reported zero from no report at all, since the counts above are 0 in both cases. One
    // of the two keys is enough.
    m.usage.cache_read_available = member(usage, "cache_read_input_tokens") != nullptr ||
                                   member(usage, "cache_creation_input_tokens") != nullptr;
    if (const auto* id = text(member(message, "id"))) m.response_id = *id;
    // Set only when the reply names another model than the message already holds.
    if (const auto* model = text(member(message, "model")); model != nullptr && *model != m.model) {
        m.response_model = *model;
    }
}

// Replaces only the counts this event carries, and assigns rather than adds: after an input of
// 1200 at the start, a delta with just output_tokens 45 leaves input at 1200 and sets output to
// 45.
void message_delta(const Json& data, PartialBuilder& builder, DecodeState& state) {
    types::AssistantMessage& m = builder.message();
    if (const auto* reason = text(member(member(data, "delta"), "stop_reason"))) {
        m.raw_stop_reason = *reason;
        state.stop_received = true;
        if (*reason == "max_tokens") {
            state.stop_reason = types::StopReason::Length;
        } else if (*reason == "tool_use") {
            state.stop_reason = types::StopReason::ToolUse;
        } else {
            // Other reasons, such as end_turn and stop_sequence, all become Stop; raw_stop_reason
            // still tells them apart.
            state.stop_reason = types::StopReason::Stop;
        }
    }
    const Json* usage = member(data, "usage");
    if (const auto n = count(member(usage, "output_tokens"))) m.usage.output = *n;
    if (const auto n = count(member(usage, "input_tokens"))) m.usage.input = *n;
    if (const auto n = count(member(usage, "cache_read_input_tokens"))) {
        m.usage.cache_read = *n;
        m.usage.cache_read_available = true;
    }
    if (const auto n = count(member(usage, "cache_creation_input_tokens"))) {
        m.usage.cache_write = *n;
        m.usage.cache_read_available = true;
    }
    if (const auto n = count(member(member(usage, "cache_creation"), "ephemeral_1h_input_tokens"))) {
        m.usage.cache_write_1h = *n;
    }
}

void block_start(const Json& data, PartialBuilder& builder, DecodeState& state) {
    // A missing index counts as 0 here and in the delta and stop lookups, so the three still agree
    // on the block.
    const std::uint64_t index = count(member(data, "index")).value_or(0);
    const Json* block = member(data, "content_block");
    const auto* type = text(member(block, "type"));
    // A block without a type, or of a type not listed below, gets no map entry, so its later
    // events are skipped. Content indexes can therefore differ from the provider's.
    if (type == nullptr) return;
    if (*type == "text") {
        state.blocks[index] = {builder.begin_text(), ItemKind::Text};
    } else if (*type == "thinking") {
        state.blocks[index] = {builder.begin_thinking(), ItemKind::Thinking};
    } else if (*type == "redacted_thinking") {
        const std::size_t at = builder.begin_thinking();
        // The opaque data is kept as the signature, from where assistant_blocks sends it back as
        // "data". The redacted flag makes it choose that form; a redacted block without a
        // signature is left out of the request.
        if (const auto* opaque = text(member(block, "data"))) builder.set_thinking_signature(at, *opaque);
        if (auto* thinking = builder.message().content[at].get_if<types::ContentBlock::Thinking>()) {
            thinking->redacted = true;
        }
        state.blocks[index] = {at, ItemKind::Thinking};
    } else if (*type == "tool_use") {
        const auto* id = text(member(block, "id"));
        const auto* name = text(member(block, "name"));
        // A missing id or name becomes an empty string, so the call still has an entry for its
        // arguments to reach.
        state.blocks[index] = {builder.begin_tool_call(id ? *id : std::string(), name ? *name : std::string()),
                               ItemKind::ToolCall};
    }
}

void block_delta(const Json& data, PartialBuilder& builder, const DecodeState& state) {
    const auto it = state.blocks.find(count(member(data, "index")).value_or(0));
    if (it == state.blocks.end()) return;
    const std::size_t at = it->second.first;
    const Json* delta = member(data, "delta");
    const auto* type = text(member(delta, "type"));
    if (type == nullptr) return;
    if (*type == "text_delta") {
        if (const auto* s = text(member(delta, "text"))) builder.append_text(at, *s);
    } else if (*type == "thinking_delta") {
        if (const auto* s = text(member(delta, "thinking"))) builder.append_thinking(at, *s);
    } else if (*type == "signature_delta") {
        if (const auto* s = text(member(delta, "signature"))) builder.set_thinking_signature(at, *s);
    } else if (*type == "input_json_delta") {
        // A piece of the arguments need not be valid JSON by itself, so it is passed on as text,
        // unparsed.
        if (const auto* s = text(member(delta, "partial_json"))) builder.append_tool_args(at, *s);
    }
}

void block_stop(const Json& data, PartialBuilder& builder, const DecodeState& state) {
    const auto it = state.blocks.find(count(member(data, "index")).value_or(0));
    if (it == state.blocks.end()) return;
    // The kind comes from the entry made at the start, as only the index is read from the stop
    // event.
    const auto [at, kind] = it->second;
    switch (kind) {
        case ItemKind::ToolCall: builder.end_tool_call(at); break;
        case ItemKind::Thinking: builder.end_thinking(at); break;
        case ItemKind::Text: builder.end_text(at); break;
    }
}

std::string error_text(const Json& data) {
    const Json* error = member(data, "error");
    const auto* message = text(member(error, "message"));
    // With type "overloaded_error" and message "Overloaded" the text is "overloaded_error:
    // Overloaded"; without a type it is the message alone.
    std::string out = message ? *message : std::string("provider error");
    if (const auto* type = text(member(error, "type"))) out = *type + ": " + out;
    return out;
}

}  // namespace

StepAnswer handle_event(const sse::SseEvent& event, PartialBuilder& builder, DecodeState& state) {
    const fields::EventJson read = fields::parse_event(event.data);
    // Tested before the missing value below, which would skip the event instead of ending the
    // call.
    if (read.too_deep) return StepAnswer::fail(fields::too_deep_event_text());
    const std::optional<Json>& data = read.value;
    if (!data) return StepAnswer::next();
    std::string type;
    if (event.event) {
        type = *event.event;
    } else if (const auto* t = text(member(*data, "type"))) {
        type = *t;
    } else {
        return StepAnswer::next();
    }
    if (type == "message_start") {
        message_start(*data, builder);
    } else if (type == "message_delta") {
        message_delta(*data, builder, state);
    } else if (type == "message_stop") {
        // Without an earlier stop reason this is Stop, the value DecodeState begins with.
        return StepAnswer::finish(state.stop_reason);
    } else if (type == "content_block_start") {
        block_start(*data, builder, state);
    } else if (type == "content_block_delta") {
        block_delta(*data, builder, state);
    } else if (type == "content_block_stop") {
        block_stop(*data, builder, state);
    } else if (type == "error") {
        // The fail answer is given only the text, so whether the error is a passing one is noted
        // on the message first.
        builder.message().transient_failure = fields::passing_stream_error(member(*data, "error"));
        return StepAnswer::fail(error_text(*data));
    }
    // Unknown events, such as ping, also end here, with the builder and state untouched.
    return StepAnswer::next();
}

}  // namespace ralo_ai::api::anthropic
