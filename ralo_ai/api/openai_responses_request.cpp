/*
 * Builds what is sent to a Responses endpoint: the URL, and a JSON body made of a frame of
 * settings around a list of input items. Each message is turned into items by message_items, and
 * request_frame puts the list in place and adds the options. build_request joins the two directly,
 * request_body produces the same text while reusing message text through a memo, and SocketRequest
 * offers the whole body, a body with a given input, or the items from a later message on. Since
 * all of them share these two helpers, a change there reaches each route.
 */
#include "ralo_ai/api/openai_responses.hpp"

#include "ralo_ai/api/list_frame.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <memory>

namespace ralo_ai::api::openai_responses {
namespace {

using types::ContentBlock;
using types::Json;

// Azure OpenAI resources are reached at "{resource}.{suffix}".
constexpr std::string_view kAzureHostSuffix = "openai.azure.com";
constexpr std::string_view kAzureNeedsRoot = "Azure OpenAI needs AZURE_OPENAI_BASE_URL or AZURE_OPENAI_RESOURCE_NAME";

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A variable that is set but blank counts as unset, so response_url moves on to its next source
// instead of building a URL from nothing.
std::optional<std::string> non_blank_env(std::string_view name) {
    auto v = auth::env_var(name);
    if (v && unicode::is_blank(*v)) return std::nullopt;
    return v;
}

bool is_codex(const model::Model& m) { return m.api == "openai-codex-responses"; }

// The base URL must match exactly; a proxy or another path makes this false. request_frame leaves
// out max_output_tokens and temperature for such calls.
bool is_openai_bearer_call(const model::Model& m, const stream::StreamOptions& options) {
    return m.provider == "openai" && m.base_url == fmt::format("{}/v1", hosts::OPENAI_API) && options.credential &&
           options.credential->bearer;
}

// Call id and item id of a tool-call id ("call|item", or a bare call id).
std::pair<std::string, std::optional<std::string>> split_tool_id(const std::string& id) {
    // Splits at the first bar: "call_1|fc_1" gives "call_1" and "fc_1", and "call_1" alone gives
    // no item id.
    const auto bar = id.find('|');
    if (bar == std::string::npos) return {id, std::nullopt};
    return {id.substr(0, bar), id.substr(bar + 1)};
}

// Gives nothing for malformed text and for valid JSON that is not an object. Signatures may be
// plain ids, so a parse failure is an ordinary case here, not an error.
std::optional<Json> parse_object(const std::string& text) {
    try {
        Json v = ralo_runtime::json::parse(text);
        if (v.is_object()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Content is either one text or a list of blocks, which is why blocks_if is dereferenced once
// text_if has given null. Blocks other than text and images add no part.
Json user_item(const types::UserMessage& m) {
    Json parts = Json::array();
    if (const auto* text = m.content.text_if()) {
        parts.push_back(Json::object({{"type", "input_text"}, {"text", *text}}));
    } else {
        for (const auto& b : *m.content.blocks_if()) {
            if (const auto* t = b.get_if<ContentBlock::Text>()) {
                parts.push_back(Json::object({{"type", "input_text"}, {"text", t->text}}));
            } else if (const auto* img = b.get_if<ContentBlock::Image>()) {
                parts.push_back(Json::object(
                    {{"type", "input_image"}, {"image_url", fmt::format("data:{};base64,{}", img->mime_type, img->data)}}));
            }
        }
    }
    return Json::object({{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
}

// The API refuses a reasoning item without the message or call that
// followed it, which a reply stopped while (or right after) it reasoned
// leaves: reasoning items that nothing of the reply follows are not sent.
void assistant_items(const types::AssistantMessage& m, std::vector<Json>& out) {
    // Marks where this reply's items begin, so the trimming at the end cannot remove reasoning
    // that belongs to earlier messages or to the replacement history.
    const std::size_t first = out.size();
    for (const auto& b : m.content) {
        if (const auto* t = b.get_if<ContentBlock::Text>()) {
            // An empty text adds no item, so it also does not count as something following a
            // reasoning item.
            if (t->text.empty()) continue;
            Json item = Json::object();
            item["type"] = "message";
            item["role"] = "assistant";
            item["content"] =
                Json::array({Json::object({{"type", "output_text"}, {"text", t->text}, {"annotations", Json::array()}})});
            item["status"] = "completed";
            if (t->text_signature) {
                const auto sig = parse_object(*t->text_signature);
                // Recognizes the object form written by item_added, such as
                // {"v":1,"id":"msg_1","phase":"p"}. A signature that does not match is used whole
                // as the item id, which covers the bare "msg_1" form.
                const bool versioned = sig && sig->contains("v") && (*sig)["v"].is_number_integer() &&
                                       (*sig)["v"] == 1 && sig->contains("id") && (*sig)["id"].is_string();
                if (versioned) {
                    item["id"] = (*sig)["id"];
                    if (sig->contains("phase") && (*sig)["phase"].is_string()) item["phase"] = (*sig)["phase"];
                } else {
                    item["id"] = *t->text_signature;
                }
            }
            out.push_back(std::move(item));
        } else if (const auto* th = b.get_if<ContentBlock::Thinking>()) {
            // Thinking goes back through its signature alone; the visible thinking text is not
            // sent.
            if (!th->thinking_signature) continue;
            const std::string& sig = *th->thinking_signature;
            // A signature holding a complete reasoning item, as item_done stores it, is sent
            // unchanged. The other accepted form is "enc:" plus the encrypted content, so
            // "enc:abc" sends "abc" with an empty summary. Anything else, such as a bare id, is
            // skipped.
            if (auto obj = parse_object(sig); obj && obj->contains("type") && (*obj)["type"] == "reasoning") {
                out.push_back(std::move(*obj));
            } else if (sig.starts_with("enc:")) {
                out.push_back(Json::object(
                    {{"type", "reasoning"}, {"summary", Json::array()}, {"encrypted_content", sig.substr(4)}}));
            }
        } else if (const auto* call = b.get_if<ContentBlock::ToolCall>()) {
            auto [call_id, item_id] = split_tool_id(call->id);
            std::string args;
            try {
                // The arguments travel as a string containing JSON, not as a nested object. If
                // they cannot be written out, an empty object is sent, so the call stays in the
                // list for its result to refer to.
                args = ralo_runtime::json::to_compact(call->arguments);
            } catch (const std::exception&) {
                args = "{}";
            }
            Json item = Json::object(
                {{"type", "function_call"}, {"call_id", call_id}, {"name", call->name}, {"arguments", args}});
            if (item_id) item["id"] = *item_id;
            out.push_back(std::move(item));
        }
    }
    while (out.size() > first && out.back()["type"] == "reasoning") out.pop_back();
}

// The output names just the call part of the id, matching the call_id that assistant_items sends
// for the same call.
Json tool_result_item(const types::ToolResultMessage& m) {
    const std::string text = tool_result_text(m);
    return Json::object(
        {{"type", "function_call_output"}, {"call_id", split_tool_id(m.tool_call_id).first}, {"output", text}});
}

// The input items of one message, at the end of `out`.
void message_items(const types::Message& message, std::vector<Json>& out) {
    // A message may give several items or none: a reply with text and a call gives two, and one
    // holding nothing but unsigned thinking gives none.
    if (const auto* u = message.get_if<types::UserMessage>()) {
        out.push_back(user_item(*u));
    } else if (const auto* a = message.get_if<types::AssistantMessage>()) {
        assistant_items(*a, out);
    } else if (const auto* r = message.get_if<types::ToolResultMessage>()) {
        out.push_back(tool_result_item(*r));
    }
}

// An item's text depends on its message alone: the replay data of replies
// from elsewhere and the call ids are fitted to the target before the
// adapter sees the messages.
constexpr std::string_view kMemoKey = "openai-responses";

}  // namespace

// Returns either the address or an error text; among these branches just the Azure one can fail,
// when it has no root at all. Suffixes are added as far as the base lacks them, so a configured
// full endpoint is not extended twice.
UrlResult response_url(const model::Model& model) {
    const std::string_view base = base_url_path(model.base_url);
    if (is_codex(model)) {
        // Codex bases may stop at three points: "/codex/responses" is kept, "/codex" gains
        // "/responses", and other bases gain both parts.
        if (ends_with(base, "/codex/responses")) return {api_url(model.base_url, ""), {}};
        if (ends_with(base, "/codex")) return {api_url(model.base_url, "/responses"), {}};
        return {api_url(model.base_url, "/codex/responses"), {}};
    }
    if (model.api == "azure-openai-responses") {
        std::string root;
        // The environment comes before the model's own base URL: first a full base URL, then a
        // resource name, from which the host is built.
        if (auto v = non_blank_env("AZURE_OPENAI_BASE_URL")) {
            root = *v;
        } else if (auto r = non_blank_env("AZURE_OPENAI_RESOURCE_NAME")) {
            root = fmt::format("https://{}.{}/openai/v1", *r, kAzureHostSuffix);
        } else if (!base.empty()) {
            root = model.base_url;
        } else {
            return {std::nullopt, std::string(kAzureNeedsRoot)};
        }
        const std::string version = auth::env_var("AZURE_OPENAI_API_VERSION").value_or("v1");
        // With no version set and a root not ending in "/responses", the suffix becomes
        // "/responses?api-version=v1".
        const std::string_view path = ends_with(base_url_path(root), "/responses") ? "" : "/responses";
        return {api_url(root, fmt::format("{}?api-version={}", path, version)), {}};
    }
    return {api_url(model.base_url, "/responses"), {}};
}

// The replacement history is already in item form and comes first; the messages are converted and
// follow in order.
std::vector<Json> response_input(const types::Context& context) {
    std::vector<Json> out;
    if (context.replacement_history) out = *context.replacement_history;
    for (const auto& message : context.messages) message_items(message, out);
    return out;
}

namespace {

// The body with `input` in its place: everything but the conversation.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   Json input) {
    const bool codex = is_codex(model);
    const bool bearer_call = is_openai_bearer_call(model, options);
    Json body = Json::object();
    // "model" and "input" have to be the first two keys, in this order, since request_body looks
    // for that opening in the written text.
    body["model"] = model.id;
    body["input"] = std::move(input);
    body["stream"] = true;
    body["store"] = false;
    body["parallel_tool_calls"] = true;
    if (options.fast_mode && model.supports_fast_mode()) body["service_tier"] = "priority";
    // Models without compat data, or with the flag unset, are taken to accept the field.
    const bool max_allowed = !model.compat || model.compat->supports_max_output_tokens.value_or(true);
    if (!codex && !bearer_call && max_allowed) {
        // The limit is raised to at least 16, so a computed limit of 5 is sent as 16.
        body["max_output_tokens"] = std::max<std::uint64_t>(request_reply_limit(model, context, options), 16);
    }
    if (context.system_prompt) {
        // Codex requests get a default instruction when the context has no system prompt; for
        // other APIs the field is then left out.
        body["instructions"] = *context.system_prompt;
    } else if (codex) {
        body["instructions"] = "You are a helpful assistant.";
    }
    if (codex) {
        body["text"] = Json::object({{"verbosity", "low"}});
        body["tool_choice"] = "auto";
        body["include"] = Json::array({"reasoning.encrypted_content"});
    }
    // Reasoning models take the first branch even when no effort results, so a requested
    // temperature is not sent to them from here.
    if (model.reasoning) {
        if (auto effort = reasoning_effort(model, options.thinking_level)) {
            body["reasoning"] = Json::object({{"effort", *effort}, {"summary", "auto"}});
            body["include"] = Json::array({"reasoning.encrypted_content"});
        }
    } else if (!bearer_call && options.temperature) {
        const double t = *options.temperature;
        // JSON has no NaN or infinity, so such a temperature is written as null.
        body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
    }
    if (!context.tools.empty()) {
        Json tools = Json::array();
        for (const auto& tool : context.tools) {
            tools.push_back(Json::object({{"type", "function"},
                                          {"name", tool.name},
                                          {"description", tool.description},
                                          {"parameters", tool.parameters}}));
        }
        body["tools"] = std::move(tools);
    }
    // Set after the Codex defaults, so an explicit choice replaces "auto". A named function uses
    // the flat form, with the name beside the type.
    if (options.tool_choice) {
        if (const auto* f = std::get_if<stream::ToolChoice::Function>(&options.tool_choice->variant())) {
            body["tool_choice"] = Json::object({{"type", "function"}, {"name", f->name}});
        } else {
            body["tool_choice"] = options.tool_choice->openai_chat_value();
        }
    }
    if (options.session_id) body["prompt_cache_key"] = *options.session_id;
    // Free parameters come last and overwrite fields set above; a key in both sets takes its value
    // from extra_params. They can replace even "model" or "input", which request_body and
    // SocketRequest check for.
    for (const auto& [key, value] : model.sampling_params) body[key] = value;
    for (const auto& [key, value] : options.extra_params) body[key] = value;
    return body;
}

}  // namespace

Json build_request(const model::Model& model, const types::Context& context, const stream::StreamOptions& options) {
    Json input = Json::array();
    for (auto& item : response_input(context)) input.push_back(std::move(item));
    return request_frame(model, context, options, std::move(input));
}

// Produces the text of build_request without converting old messages again where the memo can
// supply them. It falls back to the full build when there is no memo, when a parameter sets
// "model" or "input", or when the frame cannot be split at its list.
std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options) {
    const auto whole = [&] {
        return std::make_shared<const std::string>(ralo_runtime::json::to_compact(build_request(model, context, options)));
    };
    if (!options.request_memo || params_set_any(model, options, {"model", "input"})) return whole();
    // "model" first and "input" second; the replacement history's items
    // open the list, the messages' items follow them.
    std::string lead = "{\"model\":";
    // The id goes through the JSON writer so that quotes and escapes match the serialized frame.
    // For a model "m" the lead is {"model":"m","input": and the list follows.
    ralo_runtime::json::append_compact(lead, Json(model.id));
    lead += ",\"input\":";
    auto frame = split_at_list(ralo_runtime::json::to_compact(request_frame(model, context, options, Json::array())), lead);
    if (!frame) return whole();
    // Length of the head before any history item. A longer head later means the list already has
    // entries, which decides the commas here and is passed on to compose.
    const std::size_t open = frame->head.size();
    if (context.replacement_history) {
        for (const auto& item : *context.replacement_history) {
            if (frame->head.size() > open) frame->head += ',';
            ralo_runtime::json::append_compact(frame->head, item);
        }
    }
    auto body = options.request_memo->compose(
        frame->head, frame->head.size() > open, kMemoKey, context.messages,
        [](std::string& text, const types::Message& message) {
            std::vector<Json> items;
            // Uses the same conversion as response_input, which keeps the memoized text equal to a
            // full build. It must depend on the message alone, because a stored text can be used
            // again under a different frame.
            message_items(message, items);
            for (const auto& item : items) {
                // Separates the items of one message: a text and a call become two objects with
                // one comma between them.
                if (!text.empty()) text += ',';
                ralo_runtime::json::append_compact(text, item);
            }
        },
        context.vouched(), frame->tail);
    // Where assertions are enabled this builds the body a second time and compares the two texts;
    // with NDEBUG defined it costs nothing.
    assert(*body == *whole());
    return body;
}

}  // namespace ralo_ai::api::openai_responses

namespace ralo_ai::api::openai_responses {

// The ledger is left null when a parameter sets "input", because the list sent is then not the one
// made from the messages. The frame is taken from a body with an empty list and kept without its
// input, leaving just the settings.
SocketRequest::SocketRequest(const model::Model& model, const types::Context& context,
                             const stream::StreamOptions& options)
    : model_(model),
      context_(context),
      options_(options),
      ledger_(params_set_any(model, options, {"input"}) ? nullptr : context.vouched()),
      frame_(request_without_input(request_frame(model, context, options, Json::array()))) {}

// Built on first use and kept, so later calls return the same object without converting the
// messages again.
const Json& SocketRequest::whole() {
    if (!whole_) whole_ = build_request(model_, context_, options_);
    return *whole_;
}

// `from` counts messages, not items, and a value at or past the end gives an empty list. The
// replacement history is not included, unlike in response_input.
std::vector<Json> SocketRequest::items_from(std::size_t from) const {
    std::vector<Json> out;
    for (std::size_t i = from; i < context_.messages.size(); ++i) message_items(context_.messages[i], out);
    return out;
}

// Makes a complete body around the given list, with the same settings and parameter overrides as a
// full request.
Json SocketRequest::with_input(Json input) const {
    return request_frame(model_, context_, options_, std::move(input));
}

}  // namespace ralo_ai::api::openai_responses
