/*
 * Turns a model, its context and the call's options into the JSON body of a Chat Completions
 * request. detect_compat settles how the endpoint differs, and its result is passed to the
 * functions that shape entries and fields. build_request converts the messages one by one and
 * wraps the list in request_frame's other fields. request_body yields the same text but, given a
 * request memo, writes the frame around an empty list and has the memo fill in the message texts.
 * Both routes share system_entry, message_entry and request_frame, so a change to the format
 * belongs there, or the two texts drift apart.
 */
#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/api/list_frame.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"

#include "ralo_ai/hosts.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <algorithm>
#include <cassert>

namespace ralo_ai::api::openai_completions {
namespace {

using types::ContentBlock;
using types::Json;

// Changes only the letters A to Z; other bytes, including those of multi-byte UTF-8 characters,
// pass through, and the locale plays no part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The official API's host name, without the scheme.
std::string_view official_host() {
    std::string_view root = hosts::OPENAI_API;
    if (const auto p = root.find("://"); p != std::string_view::npos) root.remove_prefix(p + 3);
    return root;
}

// Writes the thinking settings in the form the endpoint's thinking_format asks for. The openrouter
// form replaces the plain reasoning_effort field, while the deepseek form adds a switch and then
// still falls through to it.
void reasoning_controls(Json& body, const model::Model& model, const stream::StreamOptions& options,
                        const DetectedCompat& compat) {
    const types::ThinkingLevel level = options.thinking_level;
    const std::optional<std::string> effort = reasoning_effort(model, level);
    const std::string format = compat.thinking_format.value_or("");
    if (format == "openrouter") {
        if (effort) body["reasoning"] = Json::object({{"effort", *effort}});
        return;
    }
    if (format == "deepseek") {
        if (level != types::ThinkingLevel::Off) {
            body["thinking"] = Json::object({{"type", "enabled"}});
        } else {
            // Three cases for level Off: no "off" entry in the map, or one with a value, sends
            // "disabled"; an entry that is present but null sends no thinking field at all.
            const auto off = model.thinking_level_map.find("off");
            const bool off_null = off != model.thinking_level_map.end() && !off->second;
            if (!off_null) body["thinking"] = Json::object({{"type", "disabled"}});
        }
    }
    if (effort && compat.supports_reasoning_effort) body["reasoning_effort"] = *effort;
}

// Strips just the four characters JSON counts as whitespace. The result is a view into the
// caller's string and must not outlive it.
std::string_view trim_json_ws(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// A thinking signature that is a non-empty array of reasoning details.
std::optional<Json> details_signature(const std::string& signature) {
    // The signature also carries plain field names such as "reasoning_content", so the check for
    // '[' turns those away before the parser runs and throws.
    const std::string_view text = trim_json_ws(signature);
    if (text.empty() || text.front() != '[') return std::nullopt;
    Json value;
    try {
        value = ralo_runtime::json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_array() || value.empty()) return std::nullopt;
    // One element that is not a reasoning detail rejects the whole array; assistant_entry then
    // goes on to the next thinking block's signature.
    for (const auto& e : value) {
        if (!is_reasoning_detail(e)) return std::nullopt;
    }
    return value;
}

// Builds the entry for a past reply and echoes its thinking in one of two ways: as structured
// reasoning_details if a signature holds them, otherwise as text under the field name a signature
// gives. The two are never combined, since the second is tried only when the first finds nothing.
Json assistant_entry(const types::AssistantMessage& m, const DetectedCompat& compat) {
    Json entry = Json::object();
    entry["role"] = "assistant";
    const std::string text = m.text();
    // Null content is reached only with tool calls present, because message_entry drops a message
    // that has neither.
    entry["content"] = text.empty() ? Json(nullptr) : Json(text);
    Json calls = Json::array();
    for (const auto& call : m.tool_calls()) {
        Json fn = Json::object();
        fn["name"] = call.name;
        // The arguments travel as a string holding JSON, not as a nested object: {"a":1} is sent
        // as "{\"a\":1}".
        fn["arguments"] = ralo_runtime::json::to_compact(call.arguments);
        Json c = Json::object();
        c["id"] = call.id;
        c["type"] = "function";
        c["function"] = std::move(fn);
        calls.push_back(std::move(c));
    }
    // The key is left out for a reply without calls rather than sent as an empty list.
    if (!calls.empty()) entry["tool_calls"] = std::move(calls);

    std::optional<Json> details;
    std::optional<std::string> field;
    // The first signature that parses as details wins; details in later blocks are not merged in.
    for (const auto& b : m.content) {
        const auto* t = b.get_if<ContentBlock::Thinking>();
        if (t == nullptr || !t->thinking_signature) continue;
        if (!details) details = details_signature(*t->thinking_signature);
        if (details) break;
    }
    if (details) {
        entry["reasoning_details"] = std::move(*details);
    } else {
        for (const auto& b : m.content) {
            const auto* t = b.get_if<ContentBlock::Thinking>();
            if (t == nullptr || !t->thinking_signature) continue;
            const std::string& sig = *t->thinking_signature;
            // Only these three names are accepted, as the signature is used below as a key of the
            // entry; any other text is ignored.
            if (sig == "reasoning_content" || sig == "reasoning_text" || sig == "reasoning") {
                field = sig;
                break;
            }
        }
        if (field) {
            std::string joined;
            bool first = true;
            // Joins the thinking of all blocks, not just the one whose signature named the field.
            // Blank ones are skipped without leaving an empty line: "a", " ", "b" gives "a\nb".
            for (const auto& b : m.content) {
                const auto* t = b.get_if<ContentBlock::Thinking>();
                if (t == nullptr || unicode::is_blank(t->thinking)) continue;
                if (!first) joined += '\n';
                joined += t->thinking;
                first = false;
            }
            if (!joined.empty()) {
                entry[*field] = std::move(joined);
            } else {
                // With nothing to echo the field counts as unset, so the check below can still add
                // an empty reasoning_content.
                field.reset();
            }
        }
    }
    // An unset field compares unequal to the name, so the empty string is added when there was no
    // thinking, when details were sent, and when another field name was used. Only a
    // reasoning_content already written above is spared from being overwritten.
    if (compat.requires_reasoning_content_on_assistant_messages && field != "reasoning_content") {
        entry["reasoning_content"] = "";
    }
    return entry;
}

Json user_entry(const types::UserMessage& m) {
    Json entry = Json::object();
    entry["role"] = "user";
    // Plain text goes out as a string; only block content needs the list of typed parts.
    if (const auto* text = m.content.text_if()) {
        entry["content"] = *text;
        return entry;
    }
    Json parts = Json::array();
    for (const auto& b : *m.content.blocks_if()) {
        if (const auto* t = b.get_if<ContentBlock::Text>()) {
            if (t->text.empty()) continue;
            Json part = Json::object();
            part["type"] = "text";
            part["text"] = t->text;
            parts.push_back(std::move(part));
        } else if (const auto* img = b.get_if<ContentBlock::Image>()) {
            Json url = Json::object();
            // Image data must already be base64 text, as it is pasted in unchanged: type
            // "image/png" with data "AAAA" gives "data:image/png;base64,AAAA".
            url["url"] = "data:" + img->mime_type + ";base64," + img->data;
            Json part = Json::object();
            part["type"] = "image_url";
            part["image_url"] = std::move(url);
            parts.push_back(std::move(part));
        }
    }
    entry["content"] = std::move(parts);
    return entry;
}

Json tool_result_entry(const types::ToolResultMessage& m) {
    const std::string text = tool_result_text(m);
    Json entry = Json::object();
    entry["role"] = "tool";
    // Pairs the result with the call of the same id that assistant_entry wrote under tool_calls.
    entry["tool_call_id"] = m.tool_call_id;
    entry["content"] = std::move(text);
    return entry;
}

}  // namespace

// Explicit settings of the model win, even when they are false; only unset ones are guessed from
// the base URL or take a fixed default.
DetectedCompat detect_compat(const model::Model& model) {
    const std::string url = ascii_lower(model.base_url);
    const bool official = url.find(official_host()) != std::string::npos;
    const bool openrouter = url.find("openrouter") != std::string::npos;
    const model::OpenAICompat none;
    const model::OpenAICompat& c = model.compat ? *model.compat : none;

    DetectedCompat d;
    d.vllm_priority = c.vllm_priority;
    d.thinking_format = c.thinking_format;
    // The value becomes a key of the body, so only the two known spellings are taken; any other,
    // like an unset one, falls back to the choice by host.
    if (c.max_tokens_field && (*c.max_tokens_field == "max_tokens" || *c.max_tokens_field == "max_completion_tokens")) {
        d.max_tokens_field = *c.max_tokens_field;
    } else {
        d.max_tokens_field = official ? "max_completion_tokens" : "max_tokens";
    }
    d.supports_developer_role = c.supports_developer_role.value_or(official);
    d.supports_reasoning_effort = c.supports_reasoning_effort.value_or(official || openrouter);
    d.supports_usage_in_streaming = c.supports_usage_in_streaming.value_or(true);
    d.supports_finish_reason = c.supports_finish_reason.value_or(true);
    d.requires_reasoning_content_on_assistant_messages =
        c.requires_reasoning_content_on_assistant_messages.value_or(false);
    return d;
}

namespace {

Json system_entry(const model::Model& model, const std::string& prompt, const DetectedCompat& compat) {
    Json sys = Json::object();
    // The developer role needs both a reasoning model and an endpoint that accepts it; either one
    // missing gives "system".
    sys["role"] = model.reasoning && compat.supports_developer_role ? "developer" : "system";
    sys["content"] = prompt;
    return sys;
}

// None for an assistant message with neither text nor tool calls (a reply
// stopped before it said anything): the API refuses an assistant message
// whose content is null unless it calls tools, and a thinking echo alone
// does not make one acceptable.
std::optional<Json> message_entry(const types::Message& m, const DetectedCompat& compat) {
    if (const auto* u = m.get_if<types::UserMessage>()) return user_entry(*u);
    if (const auto* a = m.get_if<types::AssistantMessage>()) {
        // Thinking blocks and empty texts do not count, while a text of only spaces does, as the
        // test is for emptiness and not for blankness.
        const bool says_something = std::any_of(a->content.begin(), a->content.end(), [](const ContentBlock& b) {
            const auto* t = b.get_if<ContentBlock::Text>();
            return (t != nullptr && !t->text.empty()) || b.is<ContentBlock::ToolCall>();
        });
        if (!says_something) return std::nullopt;
        return assistant_entry(*a, compat);
    }
    // Whatever is neither user nor assistant is dereferenced as a tool result, so a new message
    // type needs its own branch before this line.
    return tool_result_entry(*m.get_if<types::ToolResultMessage>());
}

// The body with `messages` in its place: everything but the conversation.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   const DetectedCompat& compat, Json messages) {
    Json body = Json::object();
    // "model" then "messages" must stay the first two keys: request_body looks for exactly that
    // opening when it splits the text.
    body["model"] = model.id;
    body["messages"] = std::move(messages);
    body["stream"] = true;
    if (options.fast_mode && model.supports_fast_mode()) body["service_tier"] = "priority";
    if (compat.supports_usage_in_streaming) body["stream_options"] = Json::object({{"include_usage", true}});
    // The key itself varies by endpoint, while the limit comes from the same calculation for both
    // spellings.
    body[compat.max_tokens_field] = request_reply_limit(model, context, options);
    if (compat.vllm_priority) body["priority"] = *compat.vllm_priority;
    if (options.temperature) body["temperature"] = *options.temperature;
    if (model.reasoning) reasoning_controls(body, model, options, compat);
    if (!context.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : context.tools) {
            Json fn = Json::object();
            fn["name"] = t.name;
            fn["description"] = t.description;
            fn["parameters"] = t.parameters;
            Json entry = Json::object();
            entry["type"] = "function";
            entry["function"] = std::move(fn);
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    if (options.tool_choice) body["tool_choice"] = options.tool_choice->openai_chat_value();
    // These overwrite fields set above, and extra_params come last: with temperature 0.2 in the
    // options, 0.5 in sampling_params and 0.9 in extra_params, 0.9 is sent.
    for (const auto& [key, value] : model.sampling_params) body[key] = value;
    for (const auto& [key, value] : options.extra_params) body[key] = value;
    return body;
}

}  // namespace

// Converts the whole conversation on each call, with the system prompt first and dropped messages
// leaving no gap in the list.
types::Json build_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options, const DetectedCompat& compat) {
    Json messages = Json::array();
    if (context.system_prompt) messages.push_back(system_entry(model, *context.system_prompt, compat));
    for (const auto& m : context.messages) {
        if (auto entry = message_entry(m, compat)) messages.push_back(std::move(*entry));
    }
    return request_frame(model, context, options, compat, std::move(messages));
}

std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options, const DetectedCompat& compat) {
    // Captured by reference and run only when called, so the memo route does not pay for a full
    // build outside the assert.
    const auto whole = [&] {
        return std::make_shared<const std::string>(
            ralo_runtime::json::to_compact(build_request(model, context, options, compat)));
    };
    // Extra fields that replace the model or the message list leave nothing
    // to splice the memo's text into.
    if (!options.request_memo || params_set_any(model, options, {"model", "messages"})) return whole();
    // The frame is written with an empty list, "model" first and
    // "messages" second; the entries go between its brackets.
    std::string lead = "{\"model\":";
    // Written by the same JSON writer as the frame, so an id with quotes or other escaped
    // characters still matches the frame's text.
    ralo_runtime::json::append_compact(lead, Json(model.id));
    lead += ",\"messages\":";
    auto frame = split_at_list(
        ralo_runtime::json::to_compact(request_frame(model, context, options, compat, Json::array())), lead);
    if (!frame) return whole();
    std::string& head = frame->head;
    // Marks where the list begins. If head has grown past it, the system entry is already in the
    // list, and compose is told so by the flag.
    const std::size_t open = head.size();
    if (context.system_prompt) ralo_runtime::json::append_compact(head, system_entry(model, *context.system_prompt, compat));
    // The reasoning_content setting is the one compat value that changes a message's text, so it
    // is part of the key. If message_entry comes to depend on another setting, the key must tell
    // its values apart too.
    const std::string key = compat.requires_reasoning_content_on_assistant_messages
                                ? "openai-completions;reasoning_content"
                                : "openai-completions";
    auto body = options.request_memo->compose(head, head.size() > open, key, context.messages,
                                              [&compat](std::string& text, const types::Message& m) {
                                                  // Appends the bare entry without a comma, and
                                                  // nothing at all for a message that message_entry
                                                  // drops.
                                                  if (const auto entry = message_entry(m, compat)) {
                                                      ralo_runtime::json::append_compact(text, *entry);
                                                  }
                                              },
                                              context.vouched(), frame->tail);
    // Builds the full body a second time to compare the texts byte for byte; with NDEBUG defined
    // the check and its cost vanish.
    assert(*body == *whole());
    return body;
}

// Returns a copy, so the caller's string is independent of the memo's buffer.
std::string request_text(const model::Model& model, const types::Context& context,
                         const stream::StreamOptions& options, const DetectedCompat& compat) {
    return *request_body(model, context, options, compat);
}

}  // namespace ralo_ai::api::openai_completions
