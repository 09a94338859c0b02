/*
 * Sends a conversation to a gateway's "/messages" endpoint as JSON and turns the server-sent
 * events that come back into a reply. The adapter takes its body from request_body, hands each
 * event to handle_event, and holds the terminal outcome that a "done" or "error" event yields
 * until end_of_body passes it to finish_terminal. Events change the reply only through the
 * PartialBuilder. The body can be made in two ways, whole or through the request memo, and both
 * must give the same bytes, so both rely on message_json and request_frame.
 */
#include "ralo_ai/api/vesk_messages.hpp"

#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/api/list_frame.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace ralo_ai::api::vesk_messages {
namespace {

using fields::member;
using fields::text;
using types::ContentBlock;
using types::Json;

// The event's "contentIndex" when it is a non-negative integer, else 0.
std::size_t content_index(const Json& data) {
    return static_cast<std::size_t>(fields::count(member(data, "contentIndex")).value_or(0));
}

// The index comes from the event, so it is checked against the blocks that exist, and a block that
// is not thinking is left alone. A missing or non-boolean value writes false, even over an earlier
// true.
void set_redacted(PartialBuilder& builder, std::size_t index, const Json* value) {
    auto& content = builder.message().content;
    if (index >= content.size()) return;
    if (auto* thinking = content[index].get_if<ContentBlock::Thinking>()) {
        thinking->redacted = value != nullptr && value->is_boolean() && value->get<bool>();
    }
}

// A missing or unknown reason counts as Stop; only the exact texts "length" and "toolUse" give
// another stop reason.
VeskTerminal done_outcome(const Json& data) {
    const auto* reason = text(member(data, "reason"));
    types::StopReason stop = types::StopReason::Stop;
    if (reason != nullptr && *reason == "length") stop = types::StopReason::Length;
    if (reason != nullptr && *reason == "toolUse") stop = types::StopReason::ToolUse;
    return {VeskTerminal::Done{stop}};
}

// Only the exact reason "aborted" marks the failure as aborted; any other, or none, is a plain
// error.
VeskTerminal error_outcome(const Json& data) {
    const auto* message = text(member(data, "errorMessage"));
    const auto* reason = text(member(data, "reason"));
    return {VeskTerminal::Error{message ? *message : std::string("gateway request failed"),
                                reason != nullptr && *reason == "aborted"}};
}

// Serves one exchange: secret_ and terminal_ carry state from one step to a later one, so an
// instance must not be shared between calls.
class VeskAdapter final : public SseAdapter {
public:
    explicit VeskAdapter(stream::CallRef call) : call_(std::move(call)) {}

    std::string missing_credential_text() const override {
        return fmt::format("no API key for provider {}", call_->model.provider);
    }

    std::variant<PreparedRequest, std::string> prepare(const std::string& secret) override {
        const auto& model = call_->model;
        // Kept past this call because end_of_body needs it to redact the error text.
        secret_ = secret;
        PreparedRequest r;
        r.url = api_url(model.base_url, "/messages");
        // With a request memo, the run's one body buffer, grown as the
        // conversation grows; the transfer holds it, no copy.
        r.kept_body = request_body(model, call_->context, call_->options);
        r.headers.push_back({"authorization", "Bearer " + secret});
        r.headers.push_back({"accept", "text/event-stream"});
        r.headers.push_back({"content-type", "application/json"});
        // A text from append_model_headers is returned as the variant's string alternative, in
        // place of the request.
        if (auto bad = append_model_headers(r.headers, model)) return std::move(*bad);
        return r;
    }

    void accepted(PartialBuilder&) override {}

    StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) override {
        // Each event overwrites terminal_, so an outcome lasts only if no event is handled after
        // it; the end answer goes out with it for that reason.
        terminal_ = handle_event(event, builder);
        return terminal_ ? StepAnswer::end() : StepAnswer::next();
    }

    void end_of_body(PartialBuilder builder) override {
        // A body that just stops is a transient failure, not a finished reply: text cut off
        // halfway must not pass for a whole answer.
        if (!terminal_) {
            std::move(builder).fail_transient("gateway stream ended without a terminal event", call_->model);
            return;
        }
        // A gateway that echoes the key does not get it into the error text.
        if (auto* error = std::get_if<VeskTerminal::Error>(&terminal_->outcome)) {
            error->text = redact_secret(std::move(error->text), secret_);
        }
        finish_terminal(std::move(*terminal_), std::move(builder), call_->model);
    }

    std::string_view read_failure_prefix() const override { return "stream failed"; }
    bool flush_at_end() const override { return true; }

private:
    stream::CallRef call_;
    std::string secret_;
    // Empty until a terminal event is read; end_of_body takes empty to mean that the stream was
    // cut.
    std::optional<VeskTerminal> terminal_;
};

// A tool result as sent: a tool that cut its output keeps the text it kept
// under details.truncation.content too, for its own display; the content
// already carries that text, so it goes once.
Json tool_result_json(const types::Message& m) {
    // The cut is made in this fresh JSON, so the stored message keeps its details in full.
    Json out = m.to_json();
    if (const auto details = out.find("details"); details != out.end() && details->is_object()) {
        if (const auto cut = details->find("truncation"); cut != details->end() && cut->is_object()) {
            cut->erase("content");
        }
    }
    return out;
}

// The request form of a message; none for an assistant message that says
// nothing. The gateway refuses an assistant message with no content (a
// reply stopped before any output, or one that came back empty), and the
// providers behind it a text of only white space ("\n\n" and no more), so
// blank texts of a reply are dropped and a reply left empty is left out.
std::optional<Json> message_json(const types::Message& m) {
    const auto* reply = m.get_if<types::AssistantMessage>();
    // Only text blocks can be blank; thinking and tool calls always stay. A reply of "\n\n" and a
    // tool call is sent with the call alone, while a reply of "\n\n" alone is left out.
    const auto blank = [](const ContentBlock& b) {
        const auto* t = b.get_if<ContentBlock::Text>();
        return t != nullptr && unicode::is_blank(t->text);
    };
    if (m.get_if<types::ToolResultMessage>() != nullptr) return tool_result_json(m);
    if (reply == nullptr) return m.to_json();
    if (reply->content.empty()) return std::nullopt;
    // A reply without blank texts is written directly, which spares copying its content.
    if (std::none_of(reply->content.begin(), reply->content.end(), blank)) return m.to_json();
    types::AssistantMessage said = *reply;
    std::erase_if(said.content, blank);
    if (said.content.empty()) return std::nullopt;
    return types::Message(std::move(said)).to_json();
}

// The body with `messages` in its place: everything but the conversation.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   Json messages) {
    Json tools = Json::array();
    for (const auto& tool : context.tools) tools.push_back(tool.to_json());

    // The order in which the keys are set matters to request_body, whose lead expects "model"
    // first, then "context" opening with "systemPrompt" and "messages".
    Json ctx = Json::object();
    ctx["systemPrompt"] = context.system_prompt ? Json(*context.system_prompt) : Json(nullptr);
    ctx["messages"] = std::move(messages);
    ctx["tools"] = std::move(tools);

    Json opts = Json::object();
    // JSON has no form for NaN or infinity, so such a temperature is sent as null, like an unset
    // one.
    opts["temperature"] =
        options.temperature && std::isfinite(*options.temperature) ? Json(*options.temperature) : Json(nullptr);
    // Left to the service unless asked for or lowered to the room the
    // input leaves in the window.
    const std::uint64_t max_tokens = request_reply_limit(model, context, options);
    // With a model maximum of 8000 and no limit asked for, a computed limit of 8000 sends null and
    // one of 5000 sends 5000. When a limit was asked for, the computed value is sent, not the raw
    // option.
    opts["maxTokens"] = options.max_tokens || max_tokens < model.max_tokens ? Json(max_tokens) : Json(nullptr);
    opts["reasoning"] = std::string(options.thinking_level.name());
    opts["sessionId"] = options.session_id ? Json(*options.session_id) : Json(nullptr);

    Json body = Json::object();
    body["model"] = model.id;
    body["context"] = std::move(ctx);
    body["options"] = std::move(opts);
    return body;
}

// A message's request form is its own JSON: it depends on nothing else.
constexpr std::string_view kMemoKey = "vesk-messages";

}  // namespace

// The list sent can be shorter than context.messages, since message_json gives nothing for some
// replies; indexes into the two do not correspond.
Json build_request(const model::Model& model, const types::Context& context, const stream::StreamOptions& options) {
    Json messages = Json::array();
    for (const auto& m : context.messages) {
        if (auto json = message_json(m)) messages.push_back(std::move(*json));
    }
    return request_frame(model, context, options, std::move(messages));
}

// With a memo, the frame is serialized around an empty message list and split there; the memo then
// composes head, message texts and tail into one body. Without a memo the whole body is built
// anew.
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options) {
    const auto whole = [&] {
        return std::make_shared<const std::string>(ralo_runtime::json::to_compact(build_request(model, context, options)));
    };
    if (!options.request_memo) return whole();
    // The id and the prompt go through the same JSON writer as the frame, so that their escapes
    // match it byte for byte.
    std::string lead = "{\"model\":";
    ralo_runtime::json::append_compact(lead, Json(model.id));
    lead += ",\"context\":{\"systemPrompt\":";
    ralo_runtime::json::append_compact(lead, context.system_prompt ? Json(*context.system_prompt) : Json(nullptr));
    lead += ",\"messages\":";
    auto frame = split_at_list(ralo_runtime::json::to_compact(request_frame(model, context, options, Json::array())), lead);
    // A frame that cannot be split at the lead costs only the reuse: the whole build gives the
    // same body.
    if (!frame) return whole();
    auto body = options.request_memo->compose(
        frame->head, false, kMemoKey, context.messages,
        [](std::string& text, const types::Message& message) {
            // A message that is left out appends nothing, and the composed list must then have no
            // element or stray comma for it, as in build_request.
            if (const auto json = message_json(message)) ralo_runtime::json::append_compact(text, *json);
        },
        context.vouched(), frame->tail);
    // Where asserts are compiled in, every memo request also builds the whole body for this
    // comparison.
    assert(*body == *whole());
    return body;
}

// Fields the event lacks leave the message's values as they are.
void apply_terminal_fields(const Json& event, types::AssistantMessage& message) {
    if (!event.is_object()) return;
    if (const Json* usage = member(event, "usage")) {
        try {
            // Read into a local first, so that a throw halfway cannot leave the message with a
            // partly filled usage.
            types::Usage read = types::from_json<types::Usage>(*usage);
            // The presence of a cache key counts, not its value: "cacheRead": 0 is a reported
            // zero, which differs from no report.
            read.cache_read_available = read.cache_read_available || member(usage, "cacheRead") != nullptr ||
                                        member(usage, "cacheWrite") != nullptr;
            message.usage = read;
        } catch (const std::exception&) {
            // A usage that does not read leaves the message's usage alone.
        }
    }
    if (const auto* id = text(member(event, "responseId"))) message.response_id = *id;
    if (const auto* level = text(member(event, "providerThinkingLevel"))) message.provider_thinking_level = *level;
}

void finish_terminal(VeskTerminal terminal, PartialBuilder builder, const model::Model& model) {
    if (auto* done = std::get_if<VeskTerminal::Done>(&terminal.outcome)) {
        std::move(builder).finish(done->reason, model);
        return;
    }
    // The outcome must be Done or Error: std::get throws if it holds anything else.
    auto& error = std::get<VeskTerminal::Error>(terminal.outcome);
    std::move(builder).fail(std::move(error.text), error.aborted, model);
}

// Returns an outcome only when the reply is over. Nothing is returned both for an event that was
// applied and for one that was skipped (unreadable, not an object, without a type or of an unknown
// type), so the stream goes on in either case.
std::optional<VeskTerminal> handle_event(const sse::SseEvent& event, PartialBuilder& builder) {
    const fields::EventJson read = fields::parse_event(event.data);
    // Unlike other unreadable data, an event nested too deeply ends the reply with an error.
    if (read.too_deep) return VeskTerminal{VeskTerminal::Error{fields::too_deep_event_text(), false}};
    const std::optional<Json>& parsed = read.value;
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& data = *parsed;
    const auto* type_text = text(member(data, "type"));
    if (type_text == nullptr) return std::nullopt;
    const std::string& type = *type_text;
    // Deltas and ends address a block by this index, while the start events do not pass it on; it
    // therefore has to agree with the order in which the builder began the blocks. An event
    // without an index goes to block 0.
    const std::size_t index = content_index(data);
    const auto* delta = text(member(data, "delta"));

    if (type == "start") {
        builder.start();
    } else if (type == "text_start") {
        builder.begin_text();
    } else if (type == "text_delta") {
        if (delta) builder.append_text(index, *delta);
    } else if (type == "text_end") {
        if (const auto* signature = text(member(data, "contentSignature"))) builder.set_text_signature(index, *signature);
        builder.end_text(index);
    } else if (type == "thinking_start") {
        builder.begin_thinking();
    } else if (type == "thinking_delta") {
        if (delta) builder.append_thinking(index, *delta);
    } else if (type == "thinking_end") {
        if (const auto* signature = text(member(data, "contentSignature"))) {
            builder.set_thinking_signature(index, *signature);
        }
        set_redacted(builder, index, member(data, "redacted"));
        builder.end_thinking(index);
    } else if (type == "toolcall_start") {
        const auto* id = text(member(data, "id"));
        const auto* name = text(member(data, "toolName"));
        // A missing id or name becomes an empty string, so the call still begins and the argument
        // deltas after it have a block.
        builder.begin_tool_call(id ? *id : std::string(), name ? *name : std::string());
    } else if (type == "toolcall_delta") {
        if (delta) builder.append_tool_args(index, *delta);
    } else if (type == "toolcall_end") {
        std::optional<Json> arguments;
        // Only the arguments are taken from the whole call; its id and name stay as toolcall_start
        // gave them.
        if (const Json* call = member(data, "toolCall")) {
            try {
                arguments = types::from_json<types::ToolCall>(*call).arguments;
            } catch (const std::exception&) {
                // Not a whole tool call: the streamed argument text is used.
            }
        }
        builder.end_tool_call(index, std::move(arguments));
    } else if (type == "done") {
        // Applied before the outcome is returned, since finish_terminal gets only the stop reason
        // or error text and closes the message as it stands.
        apply_terminal_fields(data, builder.message());
        return done_outcome(data);
    } else if (type == "error") {
        // A failed reply keeps its usage too, so tokens already spent are still reported.
        apply_terminal_fields(data, builder.message());
        return error_outcome(data);
    }
    return std::nullopt;
}

std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call) {
    return std::make_shared<VeskAdapter>(std::move(call));
}

ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    // The adapter takes its own copy of the call first, because the next statement moves `call`
    // away.
    auto adapter = make_adapter(call);
    co_await run_sse_exchange(std::move(call), std::move(sink), std::move(adapter));
}

}  // namespace ralo_ai::api::vesk_messages
