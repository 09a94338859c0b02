/*
 * Decodes a streamed chat completion, one JSON chunk at a time, into the message held by a
 * PartialBuilder. DecodeState carries what must last between chunks: the open thinking and text
 * blocks, the tool calls by stream index, the gathered reasoning details and the finish reason.
 * handle_chunk runs for each chunk, and finish runs once after the last, closing open blocks and
 * choosing the stop reason. Thinking is closed as soon as text or tool calls arrive, while text
 * and tool calls stay open until finish.
 */
#include "ralo_ai/api/openai_completions.hpp"

#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <algorithm>

namespace ralo_ai::api::openai_completions {
namespace {

using types::Json;
using fields::count;
using fields::member;
using fields::text;

// Stops at 0 instead of wrapping around, for counts that do not add up: 100 less 150 gives 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void apply_usage(const Json& usage, types::AssistantMessage& m) {
    const Json* details = member(usage, "prompt_tokens_details");
    const std::uint64_t cached = count(details ? member(*details, "cached_tokens") : nullptr).value_or(0);
    const std::uint64_t written = count(details ? member(*details, "cache_write_tokens") : nullptr).value_or(0);
    const std::uint64_t prompt = count(member(usage, "prompt_tokens")).value_or(0);
    // The prompt count is taken to include cached and written tokens, so both come off: 1000 with
    // 600 cached and 100 written leaves 300 as input.
    m.usage.input = minus(minus(prompt, cached), written);
    m.usage.cache_read = cached;
    m.usage.cache_write = written;
    // Tells a reported zero from no report at all, as both leave the counts at 0.
    m.usage.cache_read_available = details != nullptr && details->is_object() &&
                                   (details->contains("cached_tokens") || details->contains("cache_write_tokens"));
    m.usage.output = count(member(usage, "completion_tokens")).value_or(0);
    const Json* out_details = member(usage, "completion_tokens_details");
    if (const auto r = count(out_details ? member(*out_details, "reasoning_tokens") : nullptr)) m.usage.reasoning = r;
}

void apply_reasoning_details(const Json& list, PartialBuilder& builder, DecodeState& state) {
    bool any = false;
    for (const auto& e : list) any = any || is_reasoning_detail(e);
    // Without a recognised entry no thinking block is opened. With one, a block opens even if no
    // visible reasoning came, because the details are later stored as its signature.
    if (!any) return;
    if (!state.thinking_block) state.thinking_block = builder.begin_thinking();
    for (const auto& e : list) {
        if (!is_reasoning_detail(e)) continue;
        const std::string& type = *text(member(e, "type"));
        // Taken anew for each entry, since the push_back below changes which element is last.
        Json* last = state.reasoning_details.empty() ? nullptr : &state.reasoning_details.back();
        const Json* last_type = last ? member(*last, "type") : nullptr;
        const bool same = last_type != nullptr && last_type->is_string() && last_type->get_ref<const std::string&>() == type;
        // Streamed pieces of one type in a row become one entry, while encrypted ones stay
        // separate: text "ab", text "cd", encrypted, text "e" ends as "abcd", encrypted, "e".
        if (same && (type == "reasoning.text" || type == "reasoning.summary")) {
            const char* key = type == "reasoning.text" ? "text" : "summary";
            std::string joined;
            if (const auto* old = text(member(*last, key))) joined = *old;
            if (const auto* add = text(member(e, key))) joined += *add;
            (*last)[key] = std::move(joined);
            // A signature that is not empty is kept; a missing, null or empty one is replaced by
            // what this piece brings.
            if (type == "reasoning.text") {
                const Json* sig = member(*last, "signature");
                const bool empty = sig == nullptr || sig->is_null() || (sig->is_string() && sig->get_ref<const std::string&>().empty());
                if (const Json* incoming = member(e, "signature"); empty && incoming != nullptr) (*last)["signature"] = *incoming;
            }
            fill_missing_reasoning_fields(*last, e);
        } else {
            state.reasoning_details.push_back(e);
        }
    }
}

}  // namespace

// An entry counts only when the string field belonging to its type is present, so callers may
// dereference its type without a check.
bool is_reasoning_detail(const Json& value) {
    const std::string* type = text(member(value, "type"));
    if (type == nullptr) return false;
    if (*type == "reasoning.text") return text(member(value, "text")) != nullptr;
    if (*type == "reasoning.summary") return text(member(value, "summary")) != nullptr;
    if (*type == "reasoning.encrypted") return text(member(value, "data")) != nullptr;
    return false;
}

void fill_missing_reasoning_fields(Json& target, const Json& source) {
    for (const char* key : {"id", "format", "index"}) {
        const Json* from = member(source, key);
        if (from == nullptr) continue;
        const Json* have = member(target, key);
        // An empty string counts as missing for "format" alone; an empty "id" is kept.
        const bool missing = have == nullptr || have->is_null() ||
                             (std::string_view(key) == "format" && have->is_string() && have->get_ref<const std::string&>().empty());
        if (missing) target[key] = *from;
    }
}

// Does nothing when no block is open, so it can be called before each text or tool call piece and
// again at the end.
void finish_thinking(PartialBuilder& builder, DecodeState& state) {
    if (!state.thinking_block) return;
    const std::size_t index = *state.thinking_block;
    // Cleared so that reasoning arriving later opens a new block instead of adding to an ended
    // one.
    state.thinking_block.reset();
    if (!state.reasoning_details.empty()) {
        // Replaces the field name that handle_chunk stored as the signature, so gathered details
        // win over it.
        builder.set_thinking_signature(index, ralo_runtime::json::to_compact(Json(state.reasoning_details)));
    }
    builder.end_thinking(index);
}

// Returns the provider's error text, and nothing in all other cases. Data that is not valid JSON
// or not an object is skipped, and the stream goes on.
std::optional<std::string> handle_chunk(std::string_view data, PartialBuilder& builder, DecodeState& state) {
    Json chunk;
    try {
        chunk = ralo_runtime::json::parse(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!chunk.is_object()) return std::nullopt;

    if (const Json* error = member(chunk, "error")) {
        if (const auto* message = text(member(*error, "message"))) return *message;
        return std::string("provider error");
    }
    types::AssistantMessage& m = builder.message();
    if (const auto* tier = text(member(chunk, "service_tier"))) builder.set_service_tier(*tier);
    if (const Json* usage = member(chunk, "usage"); usage != nullptr && !usage->is_null()) apply_usage(*usage, m);
    if (const auto* id = text(member(chunk, "id"))) m.response_id = *id;
    if (const auto* model = text(member(chunk, "model")); model != nullptr && *model != m.model) m.response_model = *model;

    const Json* choices = member(chunk, "choices");
    // Comes after the usage step because a chunk with an empty choices list can still carry the
    // token counts.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& choice = (*choices)[0];
    // Read before the delta is checked, so a closing chunk without a delta still gives its reason.
    if (const auto* reason = text(member(choice, "finish_reason"))) state.finish_reason = *reason;
    const Json* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) return std::nullopt;

    // Only the first non-empty field is used, so a chunk repeating the same reasoning under two
    // names adds it once.
    for (const char* field : {"reasoning_content", "reasoning", "reasoning_text"}) {
        const auto* reasoning = text(member(*delta, field));
        if (reasoning == nullptr || reasoning->empty()) continue;
        if (!state.thinking_block) state.thinking_block = builder.begin_thinking();
        builder.set_thinking_signature(*state.thinking_block, field);
        builder.append_thinking(*state.thinking_block, *reasoning);
        break;
    }
    if (const Json* details = member(*delta, "reasoning_details"); details != nullptr && details->is_array()) {
        apply_reasoning_details(*details, builder, state);
    }
    // Empty content is ignored; otherwise a chunk with reasoning beside "content": "" would close
    // the thinking block at every step.
    if (const auto* content = text(member(*delta, "content")); content != nullptr && !content->empty()) {
        finish_thinking(builder, state);
        if (!state.text_block) state.text_block = builder.begin_text();
        builder.append_text(*state.text_block, *content);
    }
    if (const Json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
        finish_thinking(builder, state);
        for (const auto& entry : *calls) {
            const std::uint64_t index = count(member(entry, "index")).value_or(0);
            const Json* fn = member(entry, "function");
            std::size_t content_index = 0;
            // The first piece for an index opens the call with its id and name. Later pieces find
            // it here and add only their arguments, so an id or name in them has no effect.
            if (const auto it = state.tool_calls.find(index); it != state.tool_calls.end()) {
                content_index = it->second;
            } else {
                const auto* id = text(member(entry, "id"));
                const auto* name = text(fn ? member(*fn, "name") : nullptr);
                content_index = builder.begin_tool_call(id ? *id : std::string(), name ? *name : std::string());
                state.tool_calls.emplace(index, content_index);
            }
            if (const auto* args = text(fn ? member(*fn, "arguments") : nullptr); args != nullptr && !args->empty()) {
                builder.append_tool_args(content_index, *args);
            }
        }
    }
    return std::nullopt;
}

void finish(PartialBuilder builder, DecodeState state, const model::Model& model, bool require_finish_reason) {
    if (state.text_block) builder.end_text(*state.text_block);
    finish_thinking(builder, state);
    // Calls are ended in the order of their content positions, not of their stream indexes: if
    // call 1 began at position 2 and call 0 at position 3, position 2 ends first.
    std::vector<std::size_t> calls;
    for (const auto& [index, content_index] : state.tool_calls) calls.push_back(content_index);
    std::sort(calls.begin(), calls.end());
    for (std::size_t index : calls) builder.end_tool_call(index);
    // Set before either ending below, as both give the builder away.
    builder.message().raw_stop_reason = state.finish_reason;
    if (require_finish_reason && !state.finish_reason) {
        std::move(builder).fail("Stream ended without finish_reason", false, model);
        return;
    }
    // Stop covers "stop" and every reason not named below. When no reason came and none is
    // required, the presence of tool calls decides.
    types::StopReason reason = types::StopReason::Stop;
    if (!state.finish_reason) {
        if (!state.tool_calls.empty()) reason = types::StopReason::ToolUse;
    } else if (*state.finish_reason == "length") {
        reason = types::StopReason::Length;
    } else if (*state.finish_reason == "tool_calls") {
        reason = types::StopReason::ToolUse;
    }
    std::move(builder).finish(reason, model);
}

}  // namespace ralo_ai::api::openai_completions
