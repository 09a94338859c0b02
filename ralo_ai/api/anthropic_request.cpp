#include "ralo_ai/api/anthropic.hpp"

#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/unicode.hpp"

#include <cmath>

namespace ralo_ai::api::anthropic {
namespace {

using types::ContentBlock;
using types::Json;
using types::ThinkingLevel;

bool flag(const model::Model& model, std::optional<bool> model::OpenAICompat::*member) {
    return model.compat && (*model.compat.*member).value_or(false);
}

bool mid_conversation_effort(const model::Model& m) { return flag(m, &model::OpenAICompat::supports_mid_convo_effort); }

bool temperature_allowed(const model::Model& m) {
    return !m.compat || m.compat->supports_temperature.value_or(true);
}

Json ephemeral() { return Json::object({{"type", "ephemeral"}}); }

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json effort_marker(std::string label) {
    Json marker = Json::object();
    marker["role"] = "system";
    marker["content"] = Json::array();
    marker["output_config"] = Json::object({{"effort", std::move(label)}});
    return marker;
}

Json message(const char* role, Json content) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

Json user_blocks(const std::vector<ContentBlock>& blocks) {
    Json out = Json::array();
    for (const auto& b : blocks) {
        if (auto converted = user_block(b)) out.push_back(std::move(*converted));
    }
    return out;
}

bool is_thinking(const Json& block) {
    const auto type = block.find("type");
    return type != block.end() && (*type == "thinking" || *type == "redacted_thinking");
}

std::optional<ItemKind> block_kind(const Json& block) {
    if (is_thinking(block)) return ItemKind::Thinking;
    const auto type = block.find("type");
    if (type == block.end()) return std::nullopt;
    if (*type == "tool_use") return ItemKind::ToolCall;
    if (*type == "text") return ItemKind::Text;
    return std::nullopt;
}

// The request blocks of an assistant message (possibly none). The API
// refuses a text block of only white space and an assistant message that
// ends in thinking, both left by a reply stopped early ("\n\n" and no more,
// or its thinking and no more): blank texts are dropped, and so is thinking
// that nothing of the reply follows.
Json assistant_blocks(const types::AssistantMessage& m, bool empty_signature_allowed) {
    Json out = Json::array();
    for (const auto& block : m.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (unicode::is_blank(t->text)) continue;
            out.push_back(Json::object({{"type", "text"}, {"text", t->text}}));
        } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
            if (th->redacted) {
                if (th->thinking_signature) {
                    out.push_back(Json::object({{"type", "redacted_thinking"}, {"data", *th->thinking_signature}}));
                }
            } else if (th->thinking_signature || empty_signature_allowed) {
                out.push_back(Json::object({{"type", "thinking"},
                                            {"thinking", th->thinking},
                                            {"signature", th->thinking_signature.value_or("")}}));
            }
        } else if (const auto* call = block.get_if<types::ToolCall>()) {
            out.push_back(Json::object({{"type", "tool_use"},
                                        {"id", anthropic_tool_id(call->id)},
                                        {"name", call->name},
                                        {"input", object_arguments(*call)}}));
        }
    }
    while (!out.empty() && is_thinking(out.back())) out.erase(out.end() - 1);
    return out;
}

bool is_tool_result_message(const Json& entry) {
    const auto role = entry.find("role");
    const auto content = entry.find("content");
    if (role == entry.end() || *role != "user" || content == entry.end() || !content->is_array()) return false;
    for (const auto& block : *content) {
        if (!block.is_object()) return false;
        const auto type = block.find("type");
        if (type == block.end() || *type != "tool_result") return false;
    }
    return true;
}

bool carries_effort_label(const std::string& label) {
    return label == "low" || label == "medium" || label == "high" || label == "xhigh" || label == "max";
}

Json convert_messages(const model::Model& model, const types::Context& context) {
    const bool mid = mid_conversation_effort(model);
    const bool empty_signature_allowed = flag(model, &model::OpenAICompat::allow_empty_signature);
    Json messages = Json::array();
    for (const auto& msg : context.messages) {
        if (const auto* user = msg.get_if<types::UserMessage>()) {
            Json content = Json::array();
            if (const auto* text = user->content.text_if()) {
                content.push_back(Json::object({{"type", "text"}, {"text", *text}}));
            } else {
                content = user_blocks(*user->content.blocks_if());
            }
            messages.push_back(message("user", std::move(content)));
        } else if (const auto* reply = msg.get_if<types::AssistantMessage>()) {
            Json blocks = assistant_blocks(*reply, empty_signature_allowed);
            if (blocks.empty()) continue;
            if (mid && produced_by(*reply, model) && reply->provider_thinking_level &&
                carries_effort_label(*reply->provider_thinking_level)) {
                messages.push_back(effort_marker(*reply->provider_thinking_level));
            }
            messages.push_back(message("assistant", std::move(blocks)));
        } else if (const auto* result = msg.get_if<types::ToolResultMessage>()) {
            Json block = Json::object();
            block["type"] = "tool_result";
            block["tool_use_id"] = anthropic_tool_id(result->tool_call_id);
            block["content"] = user_blocks(result->content);
            block["is_error"] = result->is_error;
            if (!messages.empty() && is_tool_result_message(messages.back())) {
                messages.back()["content"].push_back(std::move(block));
            } else {
                messages.push_back(message("user", Json::array({std::move(block)})));
            }
        }
    }
    return messages;
}

}  // namespace

std::optional<Json> user_block(const ContentBlock& block) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) return Json::object({{"type", "text"}, {"text", t->text}});
    if (const auto* image = block.get_if<ContentBlock::Image>()) {
        Json source = Json::object();
        source["type"] = "base64";
        source["media_type"] = image->mime_type;
        source["data"] = image->data;
        return Json::object({{"type", "image"}, {"source", std::move(source)}});
    }
    return std::nullopt;
}

std::vector<std::string> beta_features(const model::Model& model, bool fast) {
    std::vector<std::string> names;
    if (mid_conversation_effort(model)) {
        names.emplace_back("mid-conversation-output-config-2026-07-01");
        names.emplace_back("thinking-binding-controls-2026-08-01");
    }
    if (fast && model.supports_fast_mode()) names.emplace_back("fast-mode-2026-02-01");
    return names;
}

std::string adaptive_effort(const model::Model& model, ThinkingLevel level) {
    if (const auto it = model.thinking_level_map.find(std::string(level.name()));
        it != model.thinking_level_map.end() && it->second) {
        return *it->second;
    }
    switch (level) {
        case ThinkingLevel::Minimal:
        case ThinkingLevel::Low: return "low";
        case ThinkingLevel::Medium: return "medium";
        case ThinkingLevel::XHigh: return "xhigh";
        case ThinkingLevel::Max: return "max";
        default: return "high";
    }
}

Json build_request(const model::Model& model, const types::Context& context, const stream::StreamOptions& options) {
    const ThinkingLevel level = options.thinking_level;
    const bool mid = mid_conversation_effort(model);
    const std::uint64_t max_tokens = request_reply_limit(model, context, options);
    Json messages = convert_messages(model, context);

    Json body = Json::object();
    body["model"] = model.id;
    body["max_tokens"] = max_tokens;
    body["stream"] = true;
    if (options.fast_mode && model.supports_fast_mode()) body["speed"] = "fast";
    if (context.system_prompt) {
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = *context.system_prompt;
        block["cache_control"] = ephemeral();
        body["system"] = Json::array({std::move(block)});
    }
    if (options.temperature && level == ThinkingLevel::Off && !mid && temperature_allowed(model)) {
        body["temperature"] = number_or_null(*options.temperature);
    }
    if (mid) {
        Json thinking = Json::object();
        thinking["type"] = "adaptive";
        thinking["display"] = "summarized";
        thinking["block_binding"] = Json::object({{"prefix_mismatch_behavior", "drop_block"}});
        body["thinking"] = std::move(thinking);
        body["output_config"] = Json::object({{"effort", "high"}});
    } else if (model.reasoning && level != ThinkingLevel::Off) {
        if (flag(model, &model::OpenAICompat::force_adaptive_thinking)) {
            body["thinking"] = Json::object({{"type", "adaptive"}, {"display", "summarized"}});
            body["output_config"] = Json::object({{"effort", adaptive_effort(model, level)}});
        } else {
            // A reply limit too small for a budget and an answer goes
            // without thinking.
            if (const auto budget = thinking_budget(level, max_tokens)) {
                body["thinking"] = Json::object({{"type", "enabled"}, {"budget_tokens", *budget}});
            }
        }
    }
    if (!thinking_allowed(messages, block_kind)) body.erase("thinking");
    if (!context.tools.empty()) {
        Json tools = Json::array();
        for (const auto& tool : context.tools) {
            Json t = Json::object();
            t["name"] = tool.name;
            t["description"] = tool.description;
            t["input_schema"] = tool.parameters;
            tools.push_back(std::move(t));
        }
        body["tools"] = std::move(tools);
    }
    if (options.session_id) body["metadata"] = Json::object({{"user_id", *options.session_id}});

    if (!messages.empty()) {
        Json& content = messages.back()["content"];
        if (content.is_array() && !content.empty() && content.back().is_object()) {
            content.back()["cache_control"] = ephemeral();
        }
    }
    if (mid) messages.push_back(effort_marker(adaptive_effort(model, level)));
    body["messages"] = std::move(messages);
    return body;
}

}  // namespace ralo_ai::api::anthropic
