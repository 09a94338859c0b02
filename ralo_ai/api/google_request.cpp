#include "ralo_ai/api/google.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"

#include <fmt/format.h>

#include <cmath>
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

}  // namespace ralo_ai::api::google
