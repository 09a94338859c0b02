#include "ralo_ai/api/google.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/list_frame.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/request_memo.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

namespace ralo_ai::api::google {
namespace {

using types::ContentBlock;
using types::Json;
using types::ThinkingLevel;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The location becomes part of the host name: only a plain region name may
// go there, so a stray value cannot send the request (and its token) to
// another host.
bool is_region_name(std::string_view location) {
    if (location.empty()) return false;
    for (char c : location) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Json text_part(const std::string& text) { return Json::object({{"text", text}}); }

Json content(const char* role, Json parts) {
    Json c = Json::object();
    c["role"] = role;
    c["parts"] = std::move(parts);
    return c;
}

Json user_parts(const types::UserContent& user) {
    Json parts = Json::array();
    if (const auto* text = user.text_if()) {
        parts.push_back(text_part(*text));
        return parts;
    }
    for (const auto& block : *user.blocks_if()) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            parts.push_back(text_part(t->text));
        } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
            Json inline_data = Json::object();
            inline_data["mimeType"] = image->mime_type;
            inline_data["data"] = image->data;
            parts.push_back(Json::object({{"inlineData", std::move(inline_data)}}));
        }
    }
    return parts;
}

Json assistant_parts(const types::AssistantMessage& reply) {
    Json parts = Json::array();
    for (const auto& block : reply.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!t->text.empty()) parts.push_back(text_part(t->text));
        } else if (const auto* call = block.get_if<types::ToolCall>()) {
            Json fn = Json::object();
            fn["name"] = call->name;
            fn["args"] = object_arguments(*call);
            Json part = Json::object({{"functionCall", std::move(fn)}});
            if (call->thought_signature) part["thoughtSignature"] = *call->thought_signature;
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

Json function_response(const types::ToolResultMessage& result) {
    std::string output;
    bool first = true;
    for (const auto& block : result.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!first) output += '\n';
            output += t->text;
            first = false;
        }
    }
    Json response = Json::object();
    response["name"] = result.tool_name;
    response["response"] = Json::object({{"output", std::move(output)}});
    return Json::object({{"functionResponse", std::move(response)}});
}

// The parts of the one user content holding a run of tool results. Gemini
// matches a model content's function calls with the responses of the
// content right after it, by count and by position, so every result of the
// run goes there: first those answering the calls of `reply` (the model
// content just before the run, if any) in the order of its calls, then any
// other in stored order.
Json function_responses(const types::AssistantMessage* reply,
                        std::span<const types::ToolResultMessage* const> results) {
    Json parts = Json::array();
    std::vector<bool> sent(results.size(), false);
    if (reply != nullptr) {
        for (const auto& block : reply->content) {
            const auto* call = block.get_if<types::ToolCall>();
            if (call == nullptr) continue;
            for (std::size_t r = 0; r < results.size(); ++r) {
                if (sent[r] || results[r]->tool_call_id != call->id) continue;
                parts.push_back(function_response(*results[r]));
                sent[r] = true;
                break;
            }
        }
    }
    for (std::size_t r = 0; r < results.size(); ++r) {
        if (!sent[r]) parts.push_back(function_response(*results[r]));
    }
    return parts;
}

}  // namespace

GoogleUrl google_url(const model::Model& model) {
    if (model.api == "google-vertex") {
        auto project = auth::provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT");
        if (!project) project = auth::provider_env("google-vertex", "GCLOUD_PROJECT");
        if (!project) return {{}, "Google Vertex needs GOOGLE_CLOUD_PROJECT"};
        const auto location = auth::provider_env("google-vertex", "GOOGLE_CLOUD_LOCATION");
        if (!location) return {{}, "Google Vertex needs GOOGLE_CLOUD_LOCATION"};
        if (!is_region_name(*location)) {
            return {{}, "Google Vertex needs GOOGLE_CLOUD_LOCATION to be a region name (letters, digits, \"-\")"};
        }
        const std::string root = model.base_url.empty() ? std::string(hosts::GOOGLE_VERTEX_REGIONAL) : model.base_url;
        return {api_url(replace_all(root, "{location}", *location),
                        fmt::format("/v1/projects/{}/locations/{}/publishers/google/models/{}:streamGenerateContent?alt=sse",
                                    *project, *location, model.id)),
                std::nullopt};
    }
    return {api_url(model.base_url, fmt::format("/models/{}:streamGenerateContent?alt=sse", model.id)), std::nullopt};
}

Json sanitize_schema(const Json& schema) {
    if (schema.is_object()) {
        Json out = Json::object();
        for (const auto& [key, value] : schema.items()) {
            if (key == "$schema" || key == "default" || key == "additionalProperties") continue;
            out[key] = sanitize_schema(value);
        }
        return out;
    }
    if (schema.is_array()) {
        Json out = Json::array();
        for (const auto& element : schema) out.push_back(sanitize_schema(element));
        return out;
    }
    return schema;
}

namespace {

// The body with `contents` in its place: everything but the conversation.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   Json contents) {
    const std::uint64_t max_tokens = request_reply_limit(model, context, options);
    Json config = Json::object();
    config["maxOutputTokens"] = max_tokens;
    if (options.temperature) {
        config["temperature"] = std::isfinite(*options.temperature) ? Json(*options.temperature) : Json(nullptr);
    }
    if (model.reasoning) {
        const ThinkingLevel level = model.map_thinking_level(options.thinking_level);
        if (level != ThinkingLevel::Off) {
            Json thinking = Json::object();
            // A reply limit too small for a budget and an answer goes
            // without thinking, as at level off.
            const auto budget = thinking_budget(level, max_tokens);
            if (takes_named_level(model.id)) {
                thinking["thinkingLevel"] = ascii_upper(level.name());
            } else if (budget) {
                thinking["thinkingBudget"] = *budget;
            }
            if (!thinking.empty()) {
                thinking["includeThoughts"] = true;
                config["thinkingConfig"] = std::move(thinking);
            }
        }
    }

    Json body = Json::object();
    body["contents"] = std::move(contents);
    body["generationConfig"] = std::move(config);
    if (context.system_prompt) {
        body["systemInstruction"] = Json::object({{"parts", Json::array({text_part(*context.system_prompt)})}});
    }
    if (!context.tools.empty()) {
        Json declarations = Json::array();
        for (const auto& tool : context.tools) {
            Json d = Json::object();
            d["name"] = tool.name;
            d["description"] = tool.description;
            d["parameters"] = sanitize_schema(tool.parameters);
            declarations.push_back(std::move(d));
        }
        body["tools"] = Json::array({Json::object({{"functionDeclarations", std::move(declarations)}})});
    }
    return body;
}

bool is_result(const types::Message& message) { return message.get_if<types::ToolResultMessage>() != nullptr; }

// The one user content of the tool results messages[from, to), a run.
Json results_content(std::span<const types::Message> messages, std::size_t from, std::size_t to) {
    const auto* before = from > 0 ? messages[from - 1].get_if<types::AssistantMessage>() : nullptr;
    std::vector<const types::ToolResultMessage*> results;
    for (std::size_t i = from; i < to; ++i) results.push_back(messages[i].get_if<types::ToolResultMessage>());
    return content("user", function_responses(before, results));
}

// The start of the run of tool results that ends right before `end`.
std::size_t run_start(std::span<const types::Message> messages, std::size_t end) {
    while (end > 0 && is_result(messages[end - 1])) --end;
    return end;
}

void append_item(std::string& out, const Json& item) {
    if (!out.empty()) out += ',';
    ralo_runtime::json::append_compact(out, item);
}

// The contents message `at` opens, comma-separated: a tool result none (its
// run goes as one content, written by the message after the run), any
// other message the run before it, if any, then its own (none for a reply
// with nothing to send). So the text depends only on the message and those
// before it.
void write_contents(std::string& out, std::span<const types::Message> messages, std::size_t at) {
    const types::Message& message = messages[at];
    if (is_result(message)) return;
    if (const std::size_t from = run_start(messages, at); from < at) append_item(out, results_content(messages, from, at));
    if (const auto* user = message.get_if<types::UserMessage>()) {
        append_item(out, content("user", user_parts(user->content)));
    } else if (const auto* reply = message.get_if<types::AssistantMessage>()) {
        Json parts = assistant_parts(*reply);
        if (!parts.empty()) append_item(out, content("model", std::move(parts)));
    }
}

// Whether messages[0, end) write any content: a user message does, a reply
// with parts does, and a tool result does through the message after its
// run (a run before `end` ends before it when `end` starts a run).
bool any_contents(std::span<const types::Message> messages, std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
        const auto* reply = messages[i].get_if<types::AssistantMessage>();
        if (reply == nullptr || !assistant_parts(*reply).empty()) return true;
    }
    return false;
}

// Each message's contents depend on the target only through what the
// request context fitted before the adapter sees them (the signatures of
// the current turn included).
constexpr std::string_view kMemoKey = "google";

}  // namespace

Json build_request(const model::Model& model, const types::Context& context, const stream::StreamOptions& options) {
    Json contents = Json::array();
    const auto& messages = context.messages;
    std::vector<const types::ToolResultMessage*> results;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* user = messages[i].get_if<types::UserMessage>()) {
            contents.push_back(content("user", user_parts(user->content)));
        } else if (const auto* reply = messages[i].get_if<types::AssistantMessage>()) {
            Json parts = assistant_parts(*reply);
            if (!parts.empty()) contents.push_back(content("model", std::move(parts)));
        } else if (const auto* result = messages[i].get_if<types::ToolResultMessage>()) {
            const auto* before = i > 0 ? messages[i - 1].get_if<types::AssistantMessage>() : nullptr;
            results.assign(1, result);
            while (i + 1 < messages.size() && (result = messages[i + 1].get_if<types::ToolResultMessage>())) {
                results.push_back(result);
                ++i;
            }
            contents.push_back(content("user", function_responses(before, results)));
        }
    }
    return request_frame(model, context, options, std::move(contents));
}

std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options) {
    const auto whole = [&] {
        return std::make_shared<const std::string>(ralo_runtime::json::to_compact(build_request(model, context, options)));
    };
    if (!options.request_memo) return whole();
    auto frame = split_at_list(ralo_runtime::json::to_compact(request_frame(model, context, options, Json::array())),
                               "{\"contents\":");
    if (!frame) return whole();
    // A run of tool results that ends the conversation has no message
    // after it to write it: it goes before the rest of the frame.
    const std::span<const types::Message> messages(context.messages);
    if (const std::size_t from = run_start(messages, messages.size()); from < messages.size()) {
        std::string run = any_contents(messages, from) ? "," : "";
        ralo_runtime::json::append_compact(run, results_content(messages, from, messages.size()));
        frame->tail.insert(0, run);
    }
    auto body = options.request_memo->compose(
        frame->head, false, kMemoKey, messages,
        [messages](std::string& text, const types::Message& message) {
            assert(&message >= messages.data() && &message < messages.data() + messages.size());
            write_contents(text, messages, static_cast<std::size_t>(&message - messages.data()));
        },
        context.vouched(), frame->tail);
    assert(*body == *whole());
    return body;
}

}  // namespace ralo_ai::api::google
