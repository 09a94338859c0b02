/*
 * Turns streamed chat-completions chunks into builder calls and closes the message at the end.
 * handle_chunk first collects the wanted values as slices of text and applies them only once the
 * whole chunk has been read; error chunks and text the strict reader refuses go to
 * handle_chunk_document instead. DecodeState carries the open blocks, the reasoning details and
 * the tool-call indexes from chunk to chunk, and finish uses it to close what is still open. Both
 * readers call finish_thinking before text or tool calls are added.
 */
#include "ralo_ai/api/openai_completions.hpp"

#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/pull.hpp"
#include "ralo_runtime/json/write.hpp"

#include <algorithm>
#include <array>

namespace ralo_ai::api::openai_completions {
namespace {

using types::Json;
using fields::count;
using fields::member;
using fields::text;

// Stops at zero, because an unsigned difference below zero would wrap to a huge token count.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Overwrites the counts with those of the latest usage object instead of adding to them, so
// running totals sent repeatedly are not counted twice. Reasoning is the exception: it keeps its
// earlier value when the new object has none.
void apply_usage(const Json& usage, types::AssistantMessage& m) {
    const Json* details = member(usage, "prompt_tokens_details");
    const std::uint64_t cached = count(details ? member(*details, "cached_tokens") : nullptr).value_or(0);
    const std::uint64_t written = count(details ? member(*details, "cache_write_tokens") : nullptr).value_or(0);
    const std::uint64_t prompt = count(member(usage, "prompt_tokens")).value_or(0);
    // The prompt count is taken to include cached and written tokens, so both come off: 1000
    // prompt, 600 cached and 100 written leave 300 as input; 900 cached and 200 written leave 0.
    m.usage.input = minus(minus(prompt, cached), written);
    m.usage.cache_read = cached;
    m.usage.cache_write = written;
    m.usage.cache_read_available = details != nullptr && details->is_object() &&
                                   (details->contains("cached_tokens") || details->contains("cache_write_tokens"));
    m.usage.output = count(member(usage, "completion_tokens")).value_or(0);
    const Json* out_details = member(usage, "completion_tokens_details");
    if (const auto r = count(out_details ? member(*out_details, "reasoning_tokens") : nullptr)) m.usage.reasoning = r;
}

// Merges streamed details into the state: a text or summary entry joins the last stored one when
// both have the same type, and other entries are appended. Texts "ab" and "c" followed by summary
// "d" become text "abc" and summary "d". The thinking block may be opened here but gets no text;
// the details reach it as its signature in finish_thinking.
void apply_reasoning_details(const Json& list, PartialBuilder& builder, DecodeState& state) {
    bool any = false;
    // Looks for a usable entry first, so that a list without one does not open a thinking block.
    for (const auto& e : list) any = any || is_reasoning_detail(e);
    if (!any) return;
    if (!state.thinking_block) state.thinking_block = builder.begin_thinking();
    for (const auto& e : list) {
        if (!is_reasoning_detail(e)) continue;
        const std::string& type = *text(member(e, "type"));
        // Fetched anew for each entry, since push_back may move the stored elements and leave an
        // older pointer dangling.
        Json* last = state.reasoning_details.empty() ? nullptr : &state.reasoning_details.back();
        const Json* last_type = last ? member(*last, "type") : nullptr;
        const bool same = last_type != nullptr && last_type->is_string() && last_type->get_ref<const std::string&>() == type;
        if (same && (type == "reasoning.text" || type == "reasoning.summary")) {
            const char* key = type == "reasoning.text" ? "text" : "summary";
            std::string joined;
            if (const auto* old = text(member(*last, key))) joined = *old;
            if (const auto* add = text(member(e, key))) joined += *add;
            (*last)[key] = std::move(joined);
            if (type == "reasoning.text") {
                const Json* sig = member(*last, "signature");
                // A signature with content stays; only a missing, null or empty one gives way to
                // the incoming value.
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
        // An empty string counts as missing for "format" only; an empty "id" is kept.
        const bool missing = have == nullptr || have->is_null() ||
                             (std::string_view(key) == "format" && have->is_string() && have->get_ref<const std::string&>().empty());
        if (missing) target[key] = *from;
    }
}

// Does nothing when no block is open, so callers need not check first. The details stay in the
// state after the block is closed, so the signature of a later block contains them too.
void finish_thinking(PartialBuilder& builder, DecodeState& state) {
    if (!state.thinking_block) return;
    const std::size_t index = *state.thinking_block;
    state.thinking_block.reset();
    if (!state.reasoning_details.empty()) {
        // Takes the place of the field name that the chunk readers set as signature, and comes
        // before end_thinking closes the block.
        builder.set_thinking_signature(index, ralo_runtime::json::to_compact(Json(state.reasoning_details)));
    }
    builder.end_thinking(index);
}

// A change in what is applied here, or in which order, has to be made in handle_chunk as well, or
// the two readings give different events.
std::optional<std::string> handle_chunk_document(std::string_view data, PartialBuilder& builder, DecodeState& state) {
    const fields::EventJson read = fields::parse_event(data);
    if (read.too_deep) return fields::too_deep_event_text();
    if (!read.value || !read.value->is_object()) return std::nullopt;
    const Json& chunk = *read.value;

    if (const Json* error = member(chunk, "error")) {
        builder.message().transient_failure = fields::passing_stream_error(error);
        if (const auto* message = text(member(*error, "message"))) return *message;
        return std::string("provider error");
    }
    types::AssistantMessage& m = builder.message();
    if (const auto* tier = text(member(chunk, "service_tier"))) builder.set_service_tier(*tier);
    // Usage, id and model are applied before choices is looked at, because the chunk that carries
    // the usage can have an empty choices array.
    if (const Json* usage = member(chunk, "usage"); usage != nullptr && !usage->is_null()) apply_usage(*usage, m);
    if (const auto* id = text(member(chunk, "id"))) m.response_id = *id;
    if (const auto* model = text(member(chunk, "model")); model != nullptr && *model != m.model) m.response_model = *model;

    const Json* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& choice = (*choices)[0];
    // Read before the delta check, so that a closing chunk without a delta still leaves its
    // reason; a later text replaces an earlier one.
    if (const auto* reason = text(member(choice, "finish_reason"))) state.finish_reason = *reason;
    const Json* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) return std::nullopt;

    // Takes the first non-empty field and stops, so text sent under two of these names is not
    // appended twice. The field's name serves as the block's signature unless details replace it
    // at closing.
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
    // Empty content does not end the thinking. The text block stays open until finish, so text
    // after more reasoning continues the same block.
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
            // Only the first entry for an index opens a call and supplies id and name; later ones
            // add arguments to it. An entry without a usable index belongs to index 0.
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

namespace openai_completions_chunk {

using ralo_runtime::json::PullReader;
using ralo_runtime::json::ValueKind;

// Reads the object at `r` member by member: for a key named in `names`,
// on_member(its index) with the reader at its value, which it must read or
// skip; the other members are checked and skipped.
template <std::size_t N, class F>
void members(PullReader& r, const std::array<std::string_view, N>& names, F&& on_member) {
    std::string scratch;
    r.begin_object();
    while (const auto key = r.next_key(scratch)) {
        // Most keys are none of the names: their first byte tells.
        std::size_t k = 0;
        while (k < N && !(names[k].size() == key->size() && !key->empty() && names[k][0] == key->front() &&
                          names[k] == *key)) {
            ++k;
        }
        if (k == N) {
            r.skip();
        } else {
            on_member(k);
        }
    }
}

// The text of each member of the object at `r` named in `names`, the last
// occurrence winning as in the document; empty for a member not there (a
// value's text is never empty).
template <std::size_t N>
std::array<std::string_view, N> pick(PullReader& r, const std::array<std::string_view, N>& names) {
    std::array<std::string_view, N> found{};
    members(r, names, [&](std::size_t k) { found[k] = r.skip(); });
    return found;
}

template <std::size_t N>
std::array<std::string_view, N> pick(std::string_view object, const std::array<std::string_view, N>& names) {
    // Anything but an object gives empty texts, so a tool call without "function" needs no case of
    // its own.
    if (object.empty() || object.front() != '{') return {};
    PullReader r(object);
    return pick(r, names);
}

// The string that a value's text holds (a view of it, or of `scratch` when
// it has escapes); nothing for a value of another kind or none.
std::optional<std::string_view> text_of(std::string_view value, std::string& scratch) {
    // The first byte settles the kind, which relies on value texts starting without white space.
    // The result may point into scratch, so it holds only until scratch is used again.
    if (value.empty() || value.front() != '"') return std::nullopt;
    return PullReader(value).string(scratch);
}

// As fields::count: a non-negative integer without fraction or exponent.
std::optional<std::uint64_t> count_of(std::string_view value) {
    if (value.empty() || (value.front() != '-' && (value.front() < '0' || value.front() > '9'))) return std::nullopt;
    const auto n = PullReader(value).number();
    using Kind = ralo_runtime::json::Number::Kind;
    if (n.kind == Kind::Unsigned) return n.u;
    if (n.kind == Kind::Signed && n.i >= 0) return static_cast<std::uint64_t>(n.i);
    return std::nullopt;
}

// Order matters: the first five match Chunk::top by position, and "choices" must stay last,
// because handle_chunk sends an index past the end of top to read_choices.
constexpr std::array<std::string_view, 6> kTop = {"error", "service_tier", "usage", "id", "model", "choices"};
constexpr std::array<std::string_view, 2> kChoice = {"finish_reason", "delta"};
// handle_chunk uses these positions as numbers: 0 to 2 are the reasoning names in order of
// preference, 3 the details, 4 the content and 5 the tool calls.
constexpr std::array<std::string_view, 6> kDelta = {"reasoning_content", "reasoning", "reasoning_text",
                                                    "reasoning_details", "content", "tool_calls"};
constexpr std::array<std::string_view, 3> kEntry = {"index", "id", "function"};
constexpr std::array<std::string_view, 2> kFunction = {"name", "arguments"};

// What a chunk holds for the decoder, as texts of values (empty: absent).
// A member met again replaces what its earlier occurrence gave, nested
// members included, as the document's reading does.
struct Chunk {
    std::array<std::string_view, 5> top{};  // error, service_tier, usage, id, model
    // "choices" is an array whose first element is an object.
    bool has_choice = false;
    std::string_view finish_reason;
    bool has_delta = false;  // the first choice's "delta" is an object
    std::array<std::string_view, 6> delta{};
};

// At the value of "choices": keeps what its first element holds.
void read_choices(PullReader& r, Chunk& c) {
    // Clears what an earlier "choices" left, so a repeated key cannot mix two occurrences, even
    // when the later one is empty or not an array.
    c.has_choice = false;
    c.finish_reason = {};
    c.has_delta = false;
    c.delta = {};
    if (r.peek_kind() != ValueKind::Array) {
        r.skip();
        return;
    }
    // Elements after the first are still read, which checks their syntax and leaves the reader
    // behind the array, where members goes on with the next key.
    r.begin_array();
    if (!r.next_element()) return;
    if (r.peek_kind() == ValueKind::Object) {
        c.has_choice = true;
        members(r, kChoice, [&](std::size_t k) {
            if (k == 0) {
                c.finish_reason = r.skip();
                return;
            }
            c.has_delta = r.peek_kind() == ValueKind::Object;
            c.delta = {};
            if (c.has_delta) {
                c.delta = pick(r, kDelta);
            } else {
                r.skip();
            }
        });
    } else {
        r.skip();
    }
    while (r.next_element()) r.skip();
}

// Reads the array a second time, now to apply it. For example,
// {"index":1,"id":"a","function":{"name":"ls"}} opens a call and maps 1 to its content index;
// {"index":1,"function":{"arguments":"{}"}} then finds that mapping and only appends "{}".
void apply_tool_calls(std::string_view calls, PartialBuilder& builder, DecodeState& state) {
    finish_thinking(builder, state);
    PullReader r(calls);
    r.begin_array();
    while (r.next_element()) {
        std::array<std::string_view, 3> entry{};
        if (r.peek_kind() == ValueKind::Object) {
            entry = pick(r, kEntry);
        } else {
            r.skip();
        }
        const std::uint64_t index = count_of(entry[0]).value_or(0);
        const auto fn = pick(entry[2], kFunction);
        std::size_t content_index = 0;
        if (const auto it = state.tool_calls.find(index); it != state.tool_calls.end()) {
            content_index = it->second;
        } else {
            // Two buffers, because both views are in use at once and the second read could
            // overwrite a shared one.
            std::string id_scratch, name_scratch;
            const auto id = text_of(entry[1], id_scratch);
            const auto name = text_of(fn[0], name_scratch);
            content_index = builder.begin_tool_call(std::string(id.value_or("")), std::string(name.value_or("")));
            state.tool_calls.emplace(index, content_index);
        }
        std::string scratch;
        if (const auto args = text_of(fn[1], scratch); args && !args->empty()) {
            builder.append_tool_args(content_index, *args);
        }
    }
}

}  // namespace openai_completions_chunk

std::optional<std::string> handle_chunk(std::string_view data, PartialBuilder& builder, DecodeState& state) {
    using namespace openai_completions_chunk;
    // The whole text is checked before anything is applied: a chunk that is
    // not JSON changes nothing.
    Chunk c;
    try {
        PullReader r(data);
        if (r.peek_kind() != ValueKind::Object) return std::nullopt;
        members(r, kTop, [&](std::size_t k) {
            if (k < c.top.size()) {
                c.top[k] = r.skip();
            } else {
                read_choices(r, c);
            }
        });
        r.finish();
    } catch (const ralo_runtime::json::ReadError& e) {
        if (e.too_deep()) return fields::too_deep_event_text();
        // Text the strict reader refuses may still be an event that reads
        // once its bad code units are replaced (a lone surrogate escape).
        return handle_chunk_document(data, builder, state);
    }
    const auto [error, tier_text, usage, id_text, model_text] = c.top;
    // Nothing has been applied yet, so reading the chunk again as a document cannot apply anything
    // twice.
    if (!error.empty()) return handle_chunk_document(data, builder, state);

    std::string scratch;
    types::AssistantMessage& m = builder.message();
    if (const auto tier = text_of(tier_text, scratch)) builder.set_service_tier(*tier);
    if (!usage.empty() && usage != "null") apply_usage(ralo_runtime::json::parse(usage), m);
    if (const auto id = text_of(id_text, scratch)) m.response_id = *id;
    if (const auto model = text_of(model_text, scratch); model && *model != m.model) m.response_model = *model;

    if (!c.has_choice) return std::nullopt;
    if (const auto reason = text_of(c.finish_reason, scratch)) state.finish_reason = std::string(*reason);
    if (!c.has_delta) return std::nullopt;
    const auto& delta = c.delta;
    for (std::size_t k = 0; k < 3; ++k) {
        const auto reasoning = text_of(delta[k], scratch);
        if (!reasoning || reasoning->empty()) continue;
        if (!state.thinking_block) state.thinking_block = builder.begin_thinking();
        builder.set_thinking_signature(*state.thinking_block, std::string(kDelta[k]));
        builder.append_thinking(*state.thinking_block, *reasoning);
        break;
    }
    if (!delta[3].empty() && delta[3].front() == '[') {
        apply_reasoning_details(ralo_runtime::json::parse(delta[3]), builder, state);
    }
    if (const auto content = text_of(delta[4], scratch); content && !content->empty()) {
        finish_thinking(builder, state);
        if (!state.text_block) state.text_block = builder.begin_text();
        builder.append_text(*state.text_block, *content);
    }
    if (!delta[5].empty() && delta[5].front() == '[') apply_tool_calls(delta[5], builder, state);
    return std::nullopt;
}

// Takes builder and state by value because the call ends here: either exit consumes the builder.
// Open blocks are closed before the finish reason is examined, so they are ended on the failing
// path too.
void finish(PartialBuilder builder, DecodeState state, const model::Model& model, bool require_finish_reason) {
    if (state.text_block) builder.end_text(*state.text_block);
    finish_thinking(builder, state);
    std::vector<std::size_t> calls;
    for (const auto& [index, content_index] : state.tool_calls) calls.push_back(content_index);
    // The map is ordered by stream index, but calls are to end in content order. If stream index 5
    // opened content block 1 and index 0 opened block 2, the map yields 2, 1 and the sort makes it
    // 1, 2.
    std::sort(calls.begin(), calls.end());
    for (std::size_t index : calls) builder.end_tool_call(index);
    builder.message().raw_stop_reason = state.finish_reason;
    if (require_finish_reason && !state.finish_reason) {
        std::move(builder).fail_transient("Stream ended without finish_reason", model);
        return;
    }
    // Without a reason, which gets this far only when none is required, recorded tool calls imply
    // ToolUse. A given reason wins over that: "stop" stays Stop even with tool calls, as does any
    // text other than "length" and "tool_calls".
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
