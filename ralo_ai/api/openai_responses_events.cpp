/*
 * Turns the server-sent events of an OpenAI Responses reply into calls on a PartialBuilder, one
 * event at a time. handle_event reads the payload, finds its type and hands it to the matching
 * step; DecodeState carries what must survive between events, mainly which builder block each
 * output_index belongs to and which tool calls are still open. An item has to be added before its
 * deltas or its end can reach a block, and a terminal event turns the gathered state into a stop
 * reason or a failure. The usage and error readers at the end work on plain JSON, without builder
 * or state.
 */
#include "ralo_ai/api/openai_responses.hpp"

#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace ralo_ai::api::openai_responses {
namespace {

using types::Json;

Outcome keep() { return {}; }
Outcome failed(std::string text) { return {Outcome::Kind::Failed, {}, std::move(text)}; }

constexpr std::string_view kUnfinishedToolCall =
    "The Responses server ended the stream with an unfinished tool call. Each call needs output_item.done. Use a "
    "compliant server and retry.";

// Lists the types whose branches in handle_event use the output index. A new branch that looks up
// a block needs its type here too, or it would run with index 0 and write into the first item.
bool is_item_event(std::string_view type) {
    return type == "response.output_item.added" || type == "response.output_item.done" ||
           type == "response.output_text.delta" || type == "response.reasoning_text.delta" ||
           type == "response.reasoning_summary_text.delta" || type == "response.function_call_arguments.delta";
}

// Kinds of finished items kept verbatim in the state's output_items. custom_tool_call is among
// them although item_added opens no block for it.
bool collected_type(const Json& item) {
    const auto t = fields::text_copy(fields::member_or_null(item, "type"));
    return t && (*t == "message" || *t == "reasoning" || *t == "function_call" || *t == "custom_tool_call");
}

// Opens a builder block for a new output item and files it under the output index, so later deltas
// and the done event find it. An item of another type, or without a type, gets no entry, and its
// deltas are then dropped by block_of.
void item_added(const Json& item, std::uint64_t index, PartialBuilder& builder, DecodeState& state) {
    const auto type = fields::text_copy(fields::member_or_null(item, "type"));
    if (!type) return;
    if (*type == "message") {
        const std::size_t block = builder.begin_text();
        if (const auto id = fields::text_copy(fields::member_or_null(item, "id"))) {
            if (const auto phase = fields::text_copy(fields::member_or_null(item, "phase"))) {
                // With a phase the signature has to hold two values, so it becomes a small
                // versioned object; without one the bare id is enough. assistant_items in the
                // request code reads both forms back.
                builder.set_text_signature(
                    block, ralo_runtime::json::to_compact(Json::object({{"v", 1}, {"id", *id}, {"phase", *phase}})));
            } else {
                builder.set_text_signature(block, *id);
            }
        }
        state.items[index] = {block, ItemKind::Text};
    } else if (*type == "reasoning") {
        const std::size_t block = builder.begin_thinking();
        // This id is a placeholder until item_done stores the whole item. A reply cut off before
        // that keeps a plain id, which assistant_items does not send back as reasoning.
        if (const auto id = fields::text_copy(fields::member_or_null(item, "id"))) builder.set_thinking_signature(block, *id);
        state.items[index] = {block, ItemKind::Thinking};
    } else if (*type == "function_call") {
        const std::string call_id = fields::text_copy(fields::member_or_null(item, "call_id")).value_or("");
        const std::string item_id = fields::text_copy(fields::member_or_null(item, "id")).value_or("");
        // The result answers the call id alone: an empty one, or one another
        // call of this reply has, is left to the builder to replace (the
        // item id goes with it, so the call is sent back without one).
        const auto& content = builder.message().content;
        // Compares call ids alone, since stored ids may carry an item id: with "call_1|fc_1"
        // already in the message, a new "call_1" counts as taken even if its item id is "fc_2". A
        // stored id without a bar is compared whole, because find gives npos.
        const bool taken = std::any_of(content.begin(), content.end(), [&](const types::ContentBlock& b) {
            const auto* other = b.get_if<types::ToolCall>();
            return other != nullptr && std::string_view(other->id).substr(0, other->id.find('|')) == call_id;
        });
        // Gives "call_1|fc_1" when both ids are known and "call_1" when the item has none.
        // split_tool_id in the request code undoes this at the first bar.
        std::string id = call_id.empty() || taken ? std::string()
                         : item_id.empty()        ? call_id
                                                  : fmt::format("{}|{}", call_id, item_id);
        const std::size_t block = builder.begin_tool_call(std::move(id), fields::text_copy(fields::member_or_null(item, "name")).value_or(""));
        // Stays in the set until item_done; terminal fails the reply while anything is left in it.
        state.open_tool_calls.insert(block);
        state.items[index] = {block, ItemKind::ToolCall};
    }
}

// Closes the block opened for this index, then keeps the raw item. An index without a block is no
// error: the item may still be collected below.
void item_done(const Json& item, std::uint64_t index, PartialBuilder& builder, DecodeState& state) {
    if (const auto it = state.items.find(index); it != state.items.end()) {
        const auto [block, kind] = it->second;
        switch (kind) {
            case ItemKind::ToolCall: {
                // The whole argument text when the item carries some, else
                // what the deltas brought; both go through the same repair
                // and depth bound.
                const auto text = fields::text_copy(fields::member_or_null(item, "arguments"));
                if (text && !text->empty()) {
                    builder.end_tool_call_from_text(block, *text);
                } else {
                    builder.end_tool_call(block);
                }
                state.open_tool_calls.erase(block);
                break;
            }
            case ItemKind::Thinking:
                // Replaces the id set by item_added with the complete item, which the next request
                // can send back as it is, encrypted content included.
                builder.set_thinking_signature(block, ralo_runtime::json::to_compact(item));
                builder.end_thinking(block);
                break;
            case ItemKind::Text:
                builder.end_text(block);
                break;
        }
    }
    // Runs whether or not a block was found, so output_items holds the finished items in the order
    // their done events came.
    if (collected_type(item)) state.output_items.push_back(item);
}

// Copies the counts field by field into the usage of the message, leaving its other fields alone.
// Reasoning is overwritten just when the server reported it, so a missing count does not erase an
// earlier one.
void record_usage(const Json& usage, PartialBuilder& builder) {
    const types::Usage counts = responses_usage(usage);
    auto& u = builder.message().usage;
    u.input = counts.input;
    u.output = counts.output;
    u.cache_read = counts.cache_read;
    u.cache_write = counts.cache_write;
    u.cache_read_available = counts.cache_read_available;
    if (counts.reasoning) u.reasoning = counts.reasoning;
}

// Ends the reply. Open tool calls are checked before anything is recorded, as a call without its
// done event may have incomplete arguments. Tier, id, usage and raw status are then stored ahead
// of the status check, so a response reported as failed still leaves them on the message.
Outcome terminal(std::string_view type, const Json& event, PartialBuilder& builder, DecodeState& state) {
    if (!state.open_tool_calls.empty()) return failed(std::string(kUnfinishedToolCall));
    const Json& r = fields::member_or_null(event, "response");
    if (const auto tier = fields::text_copy(fields::member_or_null(r, "service_tier"))) builder.set_service_tier(*tier);
    if (const auto id = fields::text_copy(fields::member_or_null(r, "id"))) builder.message().response_id = *id;
    record_usage(fields::member_or_null(r, "usage"), builder);
    const auto status = fields::text_copy(fields::member_or_null(r, "status"));
    // A response without a status is recorded as completed, whatever the event type.
    builder.message().raw_stop_reason = status.value_or("completed");
    // A response the server itself reports as failed or cancelled is not a
    // reply: ending it as a normal stop would hand a partial answer on as
    // complete.
    if (status && (*status == "failed" || *status == "cancelled")) {
        // websocket_event_error accepts error events alone, so the response is wrapped as a
        // response.failed event to get the same wording as a failure sent that way.
        Json as_failed = Json::object({{"type", "response.failed"}, {"response", r}});
        if (fields::member_or_null(r, "error").is_object()) {
            if (auto e = websocket_event_error(as_failed)) return failed(std::move(e->second));
        }
        return failed(fmt::format("response_{}: the response was {}", *status, *status));
    }
    // Needs both the incomplete event and the max_output_tokens reason; each other ending that
    // gets here is reported as Stop.
    const bool length = type == "response.incomplete" &&
                        fields::text_copy(fields::member_or_null(fields::member_or_null(r, "incomplete_details"), "reason")) == std::optional<std::string>(
                                                                                           "max_output_tokens");
    return {Outcome::Kind::Done, length ? types::StopReason::Length : types::StopReason::Stop, {}};
}

}  // namespace

// Splits the server's input count into uncached input, cache reads and cache writes, which
// input_tokens includes. With 1000 input tokens, 600 cached and 100 written, input becomes 300.
// Missing or unusable counts are taken as 0, except reasoning, which stays unset.
types::Usage responses_usage(const Json& usage) {
    const Json& details = fields::member_or_null(usage, "input_tokens_details");
    types::Usage u;
    u.cache_read = fields::count(fields::member_or_null(details, "cached_tokens")).value_or(0);
    u.cache_write = fields::count(fields::member_or_null(details, "cache_write_tokens")).value_or(0);
    std::uint64_t input = fields::count(fields::member_or_null(usage, "input_tokens")).value_or(0);
    // The counts are unsigned, so each subtraction is guarded: a cached count above the total
    // gives 0 instead of wrapping to a huge number.
    input = input > u.cache_read ? input - u.cache_read : 0;
    u.input = input > u.cache_write ? input - u.cache_write : 0;
    u.output = fields::count(fields::member_or_null(usage, "output_tokens")).value_or(0);
    // Tells a reported zero from no report at all: the presence of either key is enough, whatever
    // its value.
    u.cache_read_available =
        details.is_object() && (details.contains("cached_tokens") || cache_write_tokens(usage).has_value());
    u.reasoning = fields::count(fields::member_or_null(fields::member_or_null(usage, "output_tokens_details"), "reasoning_tokens"));
    return u;
}

// Returns the raw value, even a null one, so a caller can tell a present key from an absent one.
std::optional<Json> cache_write_tokens(const Json& usage) {
    const Json& details = fields::member_or_null(usage, "input_tokens_details");
    if (!details.is_object()) return std::nullopt;
    const auto it = details.find("cache_write_tokens");
    if (it == details.end()) return std::nullopt;
    return *it;
}

// Applies one event. A payload nested too deeply fails the reply, while one that yields no value,
// has no type or has an unhandled type is passed over. Deltas without text, or for an unknown
// item, are dropped too.
Outcome handle_event(const sse::SseEvent& event, PartialBuilder& builder, DecodeState& state) {
    fields::EventJson read = fields::parse_event(event.data);
    if (read.too_deep) return failed(fields::too_deep_event_text());
    if (!read.value) return keep();
    const Json data = std::move(*read.value);
    std::string type;
    // The SSE event name wins over the type inside the payload, which is the fallback for streams
    // that send data lines alone.
    if (event.event) {
        type = *event.event;
    } else if (auto t = fields::text_copy(fields::member_or_null(data, "type"))) {
        type = std::move(*t);
    } else {
        return keep();
    }

    std::uint64_t index = 0;
    if (is_item_event(type)) {
        const auto i = fields::count(fields::member_or_null(data, "output_index"));
        // Item events cannot be placed without an index, and guessing one could mix the text of
        // two items, so the reply fails here.
        if (!i) {
            return failed(fmt::format("The Responses server sent `{}` without a valid output_index. Each item event "
                                      "needs a non-negative integer index. Use a compliant server and retry.",
                                      type));
        }
        index = *i;
    }
    // Finds the block for the current index, provided it was opened as the wanted kind. A text
    // delta aimed at a function call's index thus finds nothing instead of reaching the wrong
    // builder call.
    const auto block_of = [&](ItemKind kind) -> std::optional<std::size_t> {
        const auto it = state.items.find(index);
        if (it == state.items.end() || it->second.second != kind) return std::nullopt;
        return it->second.first;
    };

    if (type == "response.created") {
        builder.start();
        if (auto id = fields::text_copy(fields::member_or_null(fields::member_or_null(data, "response"), "id"))) builder.message().response_id = std::move(*id);
    } else if (type == "response.output_item.added") {
        item_added(fields::member_or_null(data, "item"), index, builder, state);
    } else if (type == "response.output_text.delta") {
        const auto delta = fields::text_copy(fields::member_or_null(data, "delta"));
        if (const auto b = block_of(ItemKind::Text); b && delta) builder.append_text(*b, *delta);
    } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
        const auto delta = fields::text_copy(fields::member_or_null(data, "delta"));
        if (const auto b = block_of(ItemKind::Thinking); b && delta) builder.append_thinking(*b, *delta);
    } else if (type == "response.function_call_arguments.delta") {
        const auto delta = fields::text_copy(fields::member_or_null(data, "delta"));
        if (const auto b = block_of(ItemKind::ToolCall); b && delta) builder.append_tool_args(*b, *delta);
    } else if (type == "response.output_item.done") {
        item_done(fields::member_or_null(data, "item"), index, builder, state);
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.done") {
        return terminal(type, data, builder, state);
    } else if (type == "error" || type == "response.failed") {
        // The outcome carries just the error text, so whether the failure may pass is noted on the
        // message first. Both helpers read the type from the payload: an event named as an error
        // by its SSE line alone gets the default text.
        builder.message().transient_failure = passing_event_error(data);
        if (auto e = websocket_event_error(data)) return failed(std::move(e->second));
        return failed(std::string(kDefaultErrorText));
    }
    return keep();
}

bool passing_event_error(const Json& event) {
    if (!event.is_object()) return false;
    const auto type = fields::text_copy(fields::member_or_null(event, "type"));
    if (type == "error") {
        const Json& error = fields::member_or_null(event, "error");
        // The error fields may sit in a nested error object or directly on the event;
        // websocket_event_error makes the same choice.
        return fields::passing_stream_error(error.is_object() ? &error : &event);
    }
    if (type == "response.failed") {
        return fields::passing_stream_error(&fields::member_or_null(fields::member_or_null(event, "response"), "error"));
    }
    return false;
}

// Builds the error code and a full text from an error or response.failed event, and gives nothing
// for other events. Status 429, code "rate_limit_exceeded", message "Slow down" and a reset in 20
// seconds read "HTTP 429 rate_limit_exceeded: Slow down (retry-after: 20s)".
std::optional<std::pair<std::string, std::string>> websocket_event_error(const Json& event) {
    if (!event.is_object()) return std::nullopt;
    const auto type = fields::text_copy(fields::member_or_null(event, "type"));
    if (!type || (*type != "error" && *type != "response.failed")) return std::nullopt;
    const bool is_error = *type == "error";
    Json o;
    if (is_error) {
        o = fields::member_or_null(event, "error").is_object() ? fields::member_or_null(event, "error") : event;
    } else {
        o = fields::member_or_null(fields::member_or_null(event, "response"), "error");
    }
    std::string code;
    if (auto c = fields::text_copy(fields::member_or_null(o, "code"))) {
        code = std::move(*c);
    } else if (auto t = fields::text_copy(fields::member_or_null(o, "type"))) {
        // In a flat error event `o` is the event itself, so without a code its type, "error",
        // becomes the code.
        code = std::move(*t);
    } else if (auto ec = fields::text_copy(fields::member_or_null(event, "code"))) {
        code = std::move(*ec);
    } else {
        code = is_error ? "provider_error" : "response_failed";
    }
    std::string message;
    if (auto m = fields::text_copy(fields::member_or_null(o, "message"))) {
        message = std::move(*m);
    } else if (auto em = fields::text_copy(fields::member_or_null(event, "message"))) {
        message = std::move(*em);
    } else {
        // The code stands in for a missing message, so the text then shows it twice.
        message = code;
    }
    std::string status;
    if (auto s = fields::count(fields::member_or_null(event, "status"))) {
        status = fmt::format("HTTP {} ", *s);
    } else if (auto sc = fields::count(fields::member_or_null(event, "status_code"))) {
        status = fmt::format("HTTP {} ", *sc);
    }
    std::string retry;
    // The reset time in the error body is preferred; the header is read when the body has no
    // usable count.
    if (auto secs = fields::count(fields::member_or_null(o, "resets_in_seconds"))) {
        retry = fmt::format(" (retry-after: {}s)", *secs);
    } else if (auto header = fields::text_copy(fields::member_or_null(fields::member_or_null(event, "headers"), "retry-after"))) {
        std::string_view h = *header;
        while (!h.empty() && (h.front() == ' ' || h.front() == '\t' || h.front() == '\n' || h.front() == '\r')) {
            h.remove_prefix(1);
        }
        while (!h.empty() && (h.back() == ' ' || h.back() == '\t' || h.back() == '\n' || h.back() == '\r')) {
            h.remove_suffix(1);
        }
        // One leading plus is accepted, so "+30" reads as 30. A minus, a date or a fraction fails
        // the digit test below, and no retry suffix is added.
        if (!h.empty() && h.front() == '+') h.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !h.empty();
        for (char c : h) {
            // The bound is tested before multiplying, so n * 10 + digit cannot overflow. At n =
            // 1844674407370955161 a 5 still fits, giving UINT64_MAX, and a 6 is refused.
            if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) retry = fmt::format(" (retry-after: {}s)", n);
    }
    // Formatted before `code` is moved into the pair below.
    std::string text = fmt::format("{}{}: {}{}", status, code, message, retry);
    return std::make_pair(std::move(code), std::move(text));
}

}  // namespace ralo_ai::api::openai_responses
