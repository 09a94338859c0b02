/*
 * Streams one model reply from the Bedrock service into the caller's event sink. `stream` owns a
 * PartialBuilder and lends it to `exchange`, which has `build_request` settle region, credentials
 * and body, sends the request, and feeds the answer's chunks to an event decoder. Decoded events
 * go through `handle_event`, which fills the builder and keeps the open blocks and the stop reason
 * in StreamState; `end_of_stream` turns that state into success or failure once the body ends. The
 * body text is written whole by `request_body` or, with a request memo, joined by `request_text`
 * from pieces that must give the same bytes.
 */
#include "ralo_ai/api/bedrock.hpp"

#include "ralo_ai/api/bedrock_errors.hpp"
#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/stream_answer.hpp"
#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/aws/config.hpp"
#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_ai/aws/sigv4.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

namespace ralo_ai::api::bedrock {
namespace {

using fields::member;
using fields::text;
using types::Json;

constexpr std::string_view kAborted = "Request aborted";
// Shared bound: block_index rejects a larger index, and request_frame throws for a larger reply
// limit.
constexpr std::uint64_t kMaxInt32 = 2147483647;
constexpr std::string_view kEventStreamType = "application/vnd.amazon.eventstream";

// The kinds of client failure that the call's error text names (the
// service's refusals are named by their exception, see bedrock_errors).
constexpr std::string_view kConstructFailure = "failed to construct request";
constexpr std::string_view kTimeout = "request has timed out";
constexpr std::string_view kDispatchFailure = "dispatch failure";
// Stands for an answer that arrived but could not be read: a bad payload, a missing block index, a
// decoder error or a body that ends inside an event.
constexpr std::string_view kResponseError = "response error";

// A count of the service (a signed 32-bit field), negative as 0.
std::uint64_t service_count(const Json* v) {
    // Absent, fractional and non-numeric values count as 0 as well, so an odd usage field does not
    // fail the reply: -5 gives 0, 12.5 gives 0, 300 gives 300.
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(v->get<std::int64_t>(), 0));
    return 0;
}

// Gives none for a missing, fractional or out-of-range index, which handle_event turns into a
// response error. Negative indexes within 32 bits are accepted, since the index serves only as a
// map key.
std::optional<std::int32_t> block_index(const Json& payload) {
    const Json* v = member(payload, "contentBlockIndex");
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    // Unsigned values also pass the integer test above, so they are checked first in their own
    // type; reading a huge one as int64 could wrap into range. 2147483648 gives none here,
    // 2147483647 passes.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > kMaxInt32) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(i);
}

// Assigns rather than adds, so a second metadata event replaces the counts of the first.
void apply_usage(const Json& usage, types::Usage& u) {
    u.input = service_count(member(usage, "inputTokens"));
    u.output = service_count(member(usage, "outputTokens"));
    const Json* read = member(usage, "cacheReadInputTokens");
    const Json* write = member(usage, "cacheWriteInputTokens");
    u.cache_read = service_count(read);
    u.cache_write = service_count(write);
    std::uint64_t hour = 0;
    if (const Json* details = member(usage, "cacheDetails"); details != nullptr && details->is_array()) {
        for (const auto& d : *details) {
            const std::string* ttl = text(member(d, "ttl"));
            // Sums the one-hour entries and skips other lifetimes: 5m with 100, 1h with 40 and 1h
            // with 10 give 50. The sum saturates instead of wrapping.
            if (ttl != nullptr && *ttl == "1h") hour = types::saturating_add(hour, service_count(member(d, "inputTokens")));
        }
    }
    u.cache_write_1h = hour;
    // Tells a reported zero from no report: a cacheReadInputTokens of 0 still sets this to true,
    // while both fields absent or null leave it false.
    u.cache_read_available = (read != nullptr && !read->is_null()) || (write != nullptr && !write->is_null());
}

// Returns the builder position of the block at a service index, opening one on first use. Text and
// thinking blocks begin here, at their first delta, because handle_event ignores a
// contentBlockStart without a tool call. `kind` matters only when a block is opened; it must be
// Text or Thinking, as anything but Text begins a thinking block.
std::size_t open_block(PartialBuilder& builder, StreamState& state, std::int32_t index, BlockKind kind) {
    if (const auto it = state.open.find(index); it != state.open.end()) return it->second.first;
    const std::size_t at = kind == BlockKind::Text ? builder.begin_text() : builder.begin_thinking();
    state.open[index] = {at, kind};
    return at;
}

// Applies the first kind of content found, in the order text, reasoning, tool input, and ignores
// the rest of that delta. A delta with none of them changes nothing.
void content_delta(const Json& payload, PartialBuilder& builder, StreamState& state, std::int32_t index) {
    const Json* delta = member(payload, "delta");
    if (delta == nullptr) return;
    if (const std::string* t = text(member(delta, "text"))) {
        const std::size_t at = open_block(builder, state, index, BlockKind::Text);
        builder.append_text(at, *t);
        return;
    }
    if (const Json* reasoning = member(delta, "reasoningContent")) {
        // The block is opened before the fields are looked at, so a delta carrying only a
        // signature or redacted bytes still gets its own thinking block.
        const std::size_t at = open_block(builder, state, index, BlockKind::Thinking);
        if (const std::string* t = text(member(reasoning, "text"))) {
            builder.append_thinking(at, *t);
        } else if (const std::string* s = text(member(reasoning, "signature"))) {
            builder.set_thinking_signature(at, *s);
        } else if (const std::string* r = text(member(reasoning, "redactedContent"))) {
            // Bytes travel as base64 on the wire; the signature carries the
            // canonical base64 of exactly those bytes. The block is marked
            // redacted so that it goes back as redacted content, in its
            // place: the model refuses a tool-loop turn whose reply does not
            // begin with its reasoning.
            auto bytes = ralo_ai::auth::base64_decode(*r, auth::Base64Alphabet::standard, auth::Base64Padding::required);
            // If the wire text does not decode, its characters are encoded as they stand, so the
            // signature holds base64 either way. The prefix tells it apart from a plain signature.
            builder.set_thinking_signature(at, "redacted:" + ralo_runtime::base64_encode(bytes ? *bytes : *r));
            if (auto* thinking = builder.message().content[at].get_if<types::ContentBlock::Thinking>()) {
                thinking->redacted = true;
            }
        }
        return;
    }
    if (const Json* use = member(delta, "toolUse")) {
        // Tool input needs the block that contentBlockStart opened, since the id and name arrive
        // there. Input for an unopened index, or for one opened as text or thinking, is dropped.
        const auto it = state.open.find(index);
        if (it == state.open.end() || it->second.second != BlockKind::ToolCall) return;
        if (const std::string* input = text(member(use, "input"))) builder.append_tool_args(it->second.first, *input);
    }
}

}  // namespace

// ------------------------------------------------------------ request

namespace {

// Classifies a request block for thinking_allowed by the key it holds. Blocks with none of these
// keys have no kind.
std::optional<ItemKind> block_kind(const Json& block) {
    if (block.contains("reasoningContent")) return ItemKind::Thinking;
    if (block.contains("toolUse")) return ItemKind::ToolCall;
    if (block.contains("text")) return ItemKind::Text;
    return std::nullopt;
}

}  // namespace

namespace {

// The body with `messages` first; `thinking_ok` is what thinking_allowed
// says of them.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   Json messages, bool thinking_ok) {
    // `messages` must be the first key written: request_text splices the conversation in right
    // after the opening of that list and checks for it there.
    Json body = Json::object();
    body["messages"] = std::move(messages);
    if (context.system_prompt && !unicode::is_blank(*context.system_prompt)) {
        Json system = Json::array();
        Json block = Json::object();
        block["text"] = *context.system_prompt;
        system.push_back(std::move(block));
        body["system"] = std::move(system);
    }
    const std::uint64_t max_tokens = request_reply_limit(model, context, options);
    // In request_text this is thrown while the frame is built, which falls back to the whole body
    // and throws again; build_request then reports it as a setup failure.
    if (max_tokens > kMaxInt32) throw ralo_runtime::Error("number too large to fit in target type");
    Json inference = Json::object();
    inference["maxTokens"] = max_tokens;
    if (options.temperature) {
        // Sent as the service's 32-bit float, written in its shortest form.
        const auto narrowed = static_cast<float>(*options.temperature);
        // Going through text avoids the digits that widening a float brings: 0.7 narrows to a
        // float, prints as "0.7" and is read back as 0.7, where a direct cast would send
        // 0.699999988079071.
        inference["temperature"] = std::stod(fmt::format("{}", narrowed));
    }
    body["inferenceConfig"] = std::move(inference);
    if (auto tools = convert_tools(context)) body["toolConfig"] = std::move(*tools);
    // Below the reply limit as sent; none when that cannot hold a budget
    // and an answer.
    const auto budget = thinking_budget(options.thinking_level, max_tokens);
    // Thinking is left out, not refused, when the reply limit has no room for a budget or the
    // conversation does not allow it; the request still goes out.
    if (budget && thinking_ok) {
        Json thinking = Json::object();
        thinking["type"] = "enabled";
        thinking["budget_tokens"] = *budget;
        Json fields = Json::object();
        fields["thinking"] = std::move(thinking);
        body["additionalModelRequestFields"] = value_to_document(fields);
    }
    if (options.fast_mode) {
        Json tier = Json::object();
        tier["type"] = "priority";
        body["serviceTier"] = std::move(tier);
    }
    return body;
}

// Starts from an explicit array so that an empty conversation is written as [] and not as null.
Json as_list(std::vector<Json> messages) {
    Json out = Json::array();
    for (auto& m : messages) out.push_back(std::move(m));
    return out;
}

// The start of the run of messages before `end` that goes into one request
// message of `role` (replies left out are part of any run).
std::size_t run_start(std::span<const types::Message> messages, std::size_t end, std::string_view role) {
    // With roles user, assistant, assistant and end 3, the walk passes both assistant messages,
    // stops at the user message and returns 1. Messages without a role never stop it, so the run
    // may begin with some of them.
    while (end > 0) {
        const auto r = request_role(messages[end - 1]);
        if (r && *r != role) break;
        --end;
    }
    return end;
}

// The index of the last message with a request role, or of `role` when
// given; none when there is none.
std::optional<std::size_t> last_with_role(std::span<const types::Message> messages,
                                          std::optional<std::string_view> role = std::nullopt) {
    for (std::size_t i = messages.size(); i > 0; --i) {
        const auto r = request_role(messages[i - 1]);
        if (r && (!role || *r == *role)) return i - 1;
    }
    return std::nullopt;
}

}  // namespace

types::Json request_body(const model::Model& model, const types::Context& context,
                         const stream::StreamOptions& options) {
    Json messages = as_list(convert_messages(context));
    // The verdict is taken before the list is moved into the frame, as the list is empty or
    // unspecified afterwards.
    const bool thinking_ok = thinking_allowed(messages, block_kind);
    return request_frame(model, context, options, std::move(messages), thinking_ok);
}

// Gives the same text as request_body, but with a memo it splits the text in three: a fixed head,
// the settled messages that the memo composes, and a tail written anew with the last run and the
// other keys. Wherever the split cannot be made, the whole body is written instead.
std::shared_ptr<const std::string> request_text(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options) {
    const auto whole = [&] {
        return std::make_shared<const std::string>(ralo_runtime::json::to_compact(request_body(model, context, options)));
    };
    if (!options.request_memo) return whole();
    const std::span<const types::Message> all = context.messages;

    // The frame is written with an empty list as its first key; the
    // request messages go between its brackets. A frame that cannot be
    // written fails as the whole body does, for the same reason first.
    Json thinking_messages = Json::array();
    // Only the last assistant run is converted for thinking_allowed, while request_body shows it
    // the full list. Equal bodies therefore depend on that verdict not changing with earlier
    // messages.
    if (const auto reply = last_with_role(all, "assistant")) {
        const std::size_t from = run_start(all, *reply + 1, "assistant");
        thinking_messages = as_list(convert_messages(all.subspan(from, *reply + 1 - from)));
    }
    std::string frame;
    try {
        frame = ralo_runtime::json::to_compact(
            request_frame(model, context, options, Json::array(), thinking_allowed(thinking_messages, block_kind)));
    } catch (const ralo_runtime::Error&) {
        return whole();
    }
    constexpr std::string_view kHead = "{\"messages\":[";
    // A usable frame reads {"messages":[],"inferenceConfig":... so the character after the head
    // must be the closing bracket. This proves that the list comes first and is empty; otherwise
    // the splice would land in the wrong place.
    if (!frame.starts_with(kHead) || frame.size() <= kHead.size() || frame[kHead.size()] != ']') return whole();

    // Neighbours of one role merge into one request message, so the last one
    // may still grow: it is written anew each call, from the first message of
    // its run on. The others are written, whole, by the first message of the
    // run after them.
    std::size_t opens_last = 0;
    // For roles user, assistant, user, user the last run opens at index 2, so `kept` is 3 and the
    // tail converts messages 2 and 3. Message 2 is also among the kept ones because its turn in
    // `write` is what emits the assistant run before it. With no role at all, both stay 0.
    std::size_t kept = 0;
    if (const auto last = last_with_role(all)) {
        opens_last = run_start(all, *last + 1, *request_role(all[*last]));
        while (!request_role(all[opens_last])) ++opens_last;
        kept = opens_last + 1;
    }
    std::string tail;
    for (const auto& entry : convert_messages(all.subspan(opens_last))) {
        if (!tail.empty()) tail += ',';
        ralo_runtime::json::append_compact(tail, entry);
    }
    // Must be read before the frame's remainder is added, since from then on the tail is never
    // empty, even without a message in it.
    const bool tail_item = !tail.empty();
    // Appends everything from the closing bracket on, so the tail ends the list and carries the
    // remaining keys.
    tail += std::string_view(frame).substr(kHead.size());

    // Emits the run before `m` when `m` opens a new one, and nothing otherwise. For user,
    // assistant, user, message 0 writes nothing, message 1 writes the user run and message 2
    // writes the assistant run.
    const auto write = [&](std::string& out, const types::Message& m) {
        assert(&m >= all.data() && &m < all.data() + all.size());
        // The position comes from the address, so `m` must be an element of the conversation
        // itself; a copy would give a meaningless index.
        const auto at = static_cast<std::size_t>(&m - all.data());
        const auto role = request_role(m);
        if (!role) return;
        const auto before = last_with_role(all.subspan(0, at));
        if (!before) return;
        const std::string_view before_role = *request_role(all[*before]);
        // Still inside the same run, which may go on growing, so nothing is written yet.
        if (before_role == *role) return;
        const std::size_t from = run_start(all, *before + 1, before_role);
        for (const auto& entry : convert_messages(all.subspan(from, *before + 1 - from))) {
            ralo_runtime::json::append_compact(out, entry);
        }
    };
    // The ledger covers the whole conversation; its start is of the same
    // lineage, and only grows while the lineage goes on.
    std::optional<types::MessageLedger> start;
    if (const auto* ledger = context.vouched(); ledger != nullptr && ledger->count == all.size()) {
        // A ledger is used only if it counts exactly this conversation. The copy is cut to `kept`
        // to match the span passed to compose, leaving the context's own ledger untouched.
        start = *ledger;
        start->count = kept;
    }
    auto body = options.request_memo->compose(kHead, false, "bedrock-converse-stream", all.subspan(0, kept), write,
                                              start ? &*start : nullptr, tail, tail_item);
    // In builds with asserts the whole body is written again on each call and compared, so a
    // change to one path must be matched in the other.
    assert(*body == *whole());
    return body;
}

// Gathers what http_request needs without sending anything. Missing credentials or an empty region
// do not fail here; exchange checks for them afterwards.
ralo_runtime::Task<PreparedRequest> build_request(stream::CallRef call) {
    const model::Model& model = call->model;
    PreparedRequest r;
    r.region = bedrock_region(model);
    std::optional<std::string> profile = auth::provider_env("amazon-bedrock", "AWS_PROFILE");
    // The region and profile are captured by value, so the job run off the async thread does not
    // refer to this coroutine's locals.
    auto load = [region = r.region, profile] { return aws::load_aws_config(region, profile); };
    const aws::AwsConfig config = co_await ralo_runtime::spawn_blocking(std::move(load));

    const std::string endpoint = should_use_catalog_endpoint(model) ? model.base_url : regional_endpoint(r.region);
    r.url = api_url(endpoint, "/model/" + aws::uri_encode(model.id, false) + "/converse-stream");
    // A non-empty call credential wins and is sent as a bearer token; the configured AWS keys are
    // taken only without one. The key id and secret are set together, which http_request relies
    // on.
    if (call->options.credential && !call->options.credential->secret.empty()) {
        r.bearer = call->options.credential->secret;
    } else if (config.credentials) {
        r.access_key_id = config.credentials->access_key_id;
        r.secret_access_key = config.credentials->secret_access_key;
        r.session_token = config.credentials->session_token;
    }
    try {
        r.body = *request_text(model, call->context, call->options);
    } catch (const ralo_runtime::Error& e) {
        throw ralo_runtime::Error(fmt::format("Bedrock request setup failed: {}", e.chain()));
    }
    co_return r;
}

// ------------------------------------------------------------ streaming

types::StopReason map_stop_reason(std::string_view raw) {
    if (raw == "end_turn" || raw == "stop_sequence") return types::StopReason::Stop;
    if (raw == "tool_use") return types::StopReason::ToolUse;
    if (raw == "max_tokens" || raw == "model_context_window_exceeded") return types::StopReason::Length;
    return types::StopReason::Error;
}

// Applies one event to the builder and the state. None means that the stream goes on, also for
// events that were ignored; a text is the failure that ends it.
std::optional<std::string> handle_event(std::string_view event_type, std::string_view payload_text,
                                        PartialBuilder& builder, StreamState& state) {
    constexpr std::string_view kKnown[] = {"messageStart", "contentBlockStart", "contentBlockDelta",
                                           "contentBlockStop", "messageStop", "metadata"};
    // Unknown types are dropped before parsing, so a new kind of event cannot fail the stream,
    // whatever its payload.
    if (std::find(std::begin(kKnown), std::end(kKnown), event_type) == std::end(kKnown)) return std::nullopt;
    const fields::EventJson read = fields::parse_event(payload_text);
    if (read.too_deep) return fields::too_deep_event_text();
    const std::optional<Json>& parsed = read.value;
    if (!parsed || !parsed->is_object()) return std::string(kResponseError);
    const Json& payload = *parsed;
    if (event_type == "messageStart") {
        builder.start();
    } else if (event_type == "contentBlockStart") {
        const auto index = block_index(payload);
        if (!index) return std::string(kResponseError);
        const Json* use = member(member(payload, "start"), "toolUse");
        // Only tool calls are opened at the start event; text and thinking wait for their first
        // delta in open_block.
        if (use == nullptr) return std::nullopt;
        const std::string* id = text(member(use, "toolUseId"));
        const std::string* name = text(member(use, "name"));
        const std::size_t at = builder.begin_tool_call(id ? *id : std::string(), name ? *name : std::string());
        state.open[*index] = {at, BlockKind::ToolCall};
    } else if (event_type == "contentBlockDelta") {
        const auto index = block_index(payload);
        if (!index) return std::string(kResponseError);
        content_delta(payload, builder, state, *index);
    } else if (event_type == "contentBlockStop") {
        const auto index = block_index(payload);
        if (!index) return std::string(kResponseError);
        const auto it = state.open.find(*index);
        // A block that never had a delta was never opened, so its stop has nothing to close.
        if (it == state.open.end()) return std::nullopt;
        // The pair is copied, not referenced, because the erase on the next line destroys the
        // entry. Erasing also lets a later event with the same index open a fresh block.
        const auto [at, kind] = it->second;
        state.open.erase(it);
        switch (kind) {
            case BlockKind::Text: builder.end_text(at); break;
            case BlockKind::Thinking: builder.end_thinking(at); break;
            case BlockKind::ToolCall: builder.end_tool_call(at); break;
        }
    } else if (event_type == "messageStop") {
        const std::string* raw = text(member(payload, "stopReason"));
        const std::string reason = raw ? *raw : std::string();
        builder.message().raw_stop_reason = reason;
        // Only recorded here: the reply is finished when the body ends, so a metadata event after
        // messageStop can still deliver its usage.
        state.stop = map_stop_reason(reason);
    } else if (event_type == "metadata") {
        if (const Json* usage = member(payload, "usage"); usage != nullptr && usage->is_object()) {
            apply_usage(*usage, builder.message().usage);
        }
    }
    return std::nullopt;
}

// Takes the builder by value and consumes it. A body that ends without messageStop is a transient
// failure, while a stop reason mapped to Error is an ordinary one that names the raw reason.
void end_of_stream(PartialBuilder builder, const StreamState& state, const model::Model& model) {
    if (!state.stop) {
        std::move(builder).fail_transient("Bedrock stream ended without a stop reason", model);
        return;
    }
    if (*state.stop == types::StopReason::Error) {
        const auto& raw = builder.message().raw_stop_reason;
        std::string text = raw ? fmt::format("Bedrock stopped with: {}", *raw) : "Bedrock stopped with an error";
        std::move(builder).fail(std::move(text), false, model);
        return;
    }
    std::move(builder).finish(*state.stop, model);
}

namespace {

std::string transport_kind(const std::exception& e) {
    std::string text = ralo_runtime::error_message(e);
    // Lowercased so that "Connection Timeout" and "timed out" both match below. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos
                           ? kTimeout
                           : kDispatchFailure);
}

// Without a bearer token, both key parts must be set, since they are dereferenced for signing;
// exchange makes sure of it before calling.
ralo_runtime::Request http_request(const PreparedRequest& prepared) {
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = prepared.url;
    request.headers.push_back({"content-type", "application/json"});
    request.headers.push_back({"accept", std::string(kEventStreamType)});
    if (prepared.bearer) {
        request.headers.push_back({"authorization", "Bearer " + *prepared.bearer});
    } else {
        aws::SigningRequest s;
        s.method = "POST";
        s.host = aws::url_host(prepared.url);
        const std::size_t scheme = prepared.url.find("://");
        const std::size_t slash = prepared.url.find('/', scheme + 3);
        const std::size_t query = prepared.url.find('?', scheme + 3);
        s.path = slash == std::string::npos || slash > query ? "/" : prepared.url.substr(slash, query - slash);
        if (query != std::string::npos) s.query = prepared.url.substr(query + 1);
        // The signature covers these exact bytes, so the body sent below must be the same text.
        s.payload = prepared.body;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const aws::Credentials credentials{*prepared.access_key_id, *prepared.secret_access_key,
                                           prepared.session_token};
        for (auto& h : aws::sign_v4(s, credentials, prepared.region, "bedrock",
                                    std::chrono::duration_cast<std::chrono::seconds>(now).count())) {
            request.headers.push_back(std::move(h));
        }
    }
    request.body = prepared.body;
    return request;
}

// Awaited in place by `stream`, whose frame owns the builder.
ralo_runtime::Task<void> exchange(stream::CallRef call, PartialBuilder& builder) {
    const model::Model& model = call->model;
    const ralo_runtime::CancellationToken token = call->options.cancel_token;

    PreparedRequest prepared;
    try {
        prepared = co_await build_request(call);
    } catch (const ralo_runtime::Error& e) {
        std::move(builder).fail(e.message(), false, model);
        co_return;
    }
    const bool unsigned_request = !prepared.bearer && !prepared.access_key_id;
    if (unsigned_request || prepared.region.empty()) {
        // Without a bearer token or keys, or without a region to sign for,
        // the request cannot be made.
        if (token.is_cancelled()) {
            // Nothing has been sent yet that would notice a cancellation, so it is checked here to
            // report an abort rather than a setup fault. On the paths in this file, fail gets true
            // exactly for aborts.
            std::move(builder).fail(std::string(kAborted), true, model);
        } else {
            std::move(builder).fail(fmt::format("Bedrock request failed: {}", kConstructFailure), false, model);
        }
        co_return;
    }

    ralo_runtime::Request request = http_request(prepared);
    // What the request sends (a bearer token, a signature's key id, a
    // session token), whichever source gave it, is hidden in whatever the
    // service says back, before anything shortens it.
    ralo_runtime::SecretMask hidden = stream::call_secrets(model, call->options);
    // Must come before the send, which moves the request away, and before response text reaches
    // the builder.
    hidden.add_all(ralo_runtime::sent_secrets(request.url, request.headers));
    builder.hide(hidden);

    std::optional<ralo_runtime::Response> response;
    try {
        response = co_await stream::http_client().send(std::move(request), token);
    } catch (const std::exception& e) {
        std::move(builder).fail(fmt::format("Bedrock request failed: {}", transport_kind(e)), false, model);
        co_return;
    }
    // An empty result means the token was cancelled; transport faults arrive as exceptions above.
    if (!response) {
        std::move(builder).fail(std::string(kAborted), true, model);
        co_return;
    }
    if (response->status() < 200 || response->status() > 299) {
        const auto hint = retry_hint_ms(response->headers());
        auto body = co_await read_error_body(*response, token);
        if (!body) {
            std::move(builder).fail(std::string(kAborted), true, model);
            co_return;
        }
        const ServiceError error = http_service_error(response->status(), response->headers(), *body, hidden);
        // These fields are set before fail, which consumes the builder.
        builder.message().transient_failure = error.passing;
        builder.message().retry_after_ms = hint;
        std::move(builder).fail(
            fmt::format("Bedrock request failed: {}{}", error.text, retry_after_suffix(response->headers())), false,
            model);
        co_return;
    }
    if (auto wrong = not_an_event_stream(response->headers(), kEventStreamType, prepared.url, hidden)) {
        std::move(builder).fail(fmt::format("Bedrock request failed: {}", *wrong), false, model);
        co_return;
    }
    bool received = false;
    const bool empty_is_final = empty_answer_is_final(response->headers());

    StreamState state;
    aws::EventStreamDecoder decoder;
    while (true) {
        std::optional<ralo_runtime::BodyChunk> chunk;
        try {
            chunk = co_await response->next_chunk(token);
        } catch (const std::exception& e) {
            // The connection broke inside the body: the reply was cut short.
            std::move(builder).fail_transient(fmt::format("Bedrock stream failed: {}", transport_kind(e)), model);
            co_return;
        }
        if (!chunk) {
            std::move(builder).fail(std::string(kAborted), true, model);
            co_return;
        }
        if (chunk->end) {
            // A successful status with no bytes is final only if the headers say so; otherwise it
            // falls to end_of_stream, which finds no stop reason and reports a transient failure.
            if (!received && empty_is_final) {
                std::move(builder).fail(fmt::format("Bedrock request failed: {}", empty_answer_text(prepared.url, hidden)),
                                        false, model);
            } else if (decoder.has_partial()) {
                // The body ended inside an event: cut short.
                std::move(builder).fail_transient(fmt::format("Bedrock stream failed: {}", kResponseError), model);
            } else {
                end_of_stream(std::move(builder), state, model);
            }
            co_return;
        }
        received = received || !chunk->data.empty();
        std::optional<std::string> failure;
        try {
            decoder.feed(chunk->data);
            // One chunk may hold several events or only part of one, so the decoder is drained
            // until it has no complete message. The first failure stops the loop, and events
            // behind it are not applied.
            while (!failure) {
                auto message = decoder.next();
                if (!message) break;
                // A message without a type header is handled as an event; kinds other than these
                // three are skipped.
                const auto kind = message->header(":message-type").value_or("event");
                if (kind == "exception" || kind == "error") {
                    const ServiceError error = stream_service_error(*message, hidden);
                    failure = error.text;
                    builder.message().transient_failure = error.passing;
                } else if (kind == "event") {
                    failure = handle_event(message->header(":event-type").value_or(""), message->payload, builder,
                                           state);
                }
            }
        } catch (const ralo_runtime::Error&) {
            failure = std::string(kResponseError);
        }
        if (failure) {
            std::move(builder).fail(fmt::format("Bedrock stream failed: {}", *failure), false, model);
            co_return;
        }
    }
}

}  // namespace

// Makes sure the call ends with a result: exceptions that escape exchange are caught, and a
// builder still active afterwards is failed.
ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    PartialBuilder builder(call->model, std::move(sink));
    std::string fault;
    try {
        co_await exchange(call, builder);
    } catch (const std::exception& e) {
        fault = ralo_runtime::error_message(e);
    } catch (...) {
        fault = "unknown failure";
    }
    // Relies on a builder that was finished, failed or moved into end_of_stream no longer being
    // active, so a result already given is not followed by a second one.
    if (builder.active()) {
        if (fault.empty()) fault = "adapter ended without a result";
        std::move(builder).fail(fmt::format("model call failed: {}", fault), false, call->model);
    }
}

}  // namespace ralo_ai::api::bedrock
