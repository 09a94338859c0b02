#include "ralo_ai/api/anthropic.hpp"

#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/write.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <span>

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

// What changes a message's request text besides the message itself.
struct Conversion {
    const model::Model& model;
    bool mid = false;
    bool empty_signature_allowed = false;

    explicit Conversion(const model::Model& m)
        : model(m), mid(mid_conversation_effort(m)),
          empty_signature_allowed(flag(m, &model::OpenAICompat::allow_empty_signature)) {}
};

// Adds the request messages of one conversation message to `messages`: a
// user message, an assistant message (after its effort marker) or none,
// or a tool result, merged into the user message of the results before it.
void convert_message(Json& messages, const types::Message& msg, const Conversion& c) {
    if (const auto* user = msg.get_if<types::UserMessage>()) {
        Json content = Json::array();
        if (const auto* text = user->content.text_if()) {
            content.push_back(Json::object({{"type", "text"}, {"text", *text}}));
        } else {
            content = user_blocks(*user->content.blocks_if());
        }
        messages.push_back(message("user", std::move(content)));
    } else if (const auto* reply = msg.get_if<types::AssistantMessage>()) {
        Json blocks = assistant_blocks(*reply, c.empty_signature_allowed);
        if (blocks.empty()) return;
        if (c.mid && produced_by(*reply, c.model) && reply->provider_thinking_level &&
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

Json convert_range(std::span<const types::Message> messages, const Conversion& c) {
    Json out = Json::array();
    for (const auto& m : messages) convert_message(out, m, c);
    return out;
}

// Whether the message's request messages end in one that no later message
// merges into: a user message with a block, or an assistant message with
// any block (one with no text and no call is left out, see
// assistant_blocks). Tool results, and a user message without a block,
// leave a user message that the tool results after them join.
bool closes_entry(const types::Message& m) {
    if (const auto* reply = m.get_if<types::AssistantMessage>()) {
        return std::any_of(reply->content.begin(), reply->content.end(), [](const ContentBlock& b) {
            const auto* t = b.get_if<ContentBlock::Text>();
            return (t != nullptr && !unicode::is_blank(t->text)) || b.is<types::ToolCall>();
        });
    }
    if (const auto* user = m.get_if<types::UserMessage>()) {
        const auto* blocks = user->content.blocks_if();
        return blocks == nullptr || std::any_of(blocks->begin(), blocks->end(), [](const ContentBlock& b) {
                   return b.is<ContentBlock::Text>() || b.is<ContentBlock::Image>();
               });
    }
    return false;
}

// The first of the messages before `end` that come after the last one that
// closes an entry: converted from there, the request messages are the ones
// the whole conversation has from there.
std::size_t open_run_start(std::span<const types::Message> messages, std::size_t end) {
    while (end > 0 && !closes_entry(messages[end - 1])) --end;
    return end;
}

// The last assistant request message alone (none when there is none), all
// that thinking_allowed looks at.
Json last_reply(std::span<const types::Message> messages, const Conversion& c) {
    for (std::size_t i = messages.size(); i > 0; --i) {
        const auto* reply = messages[i - 1].get_if<types::AssistantMessage>();
        if (reply != nullptr && closes_entry(messages[i - 1])) {
            return Json::array({message("assistant", assistant_blocks(*reply, c.empty_signature_allowed))});
        }
    }
    return Json::array();
}

Json convert_messages(const model::Model& model, const types::Context& context) {
    return convert_range(context.messages, Conversion(model));
}

// The body without "messages" (its last key). `thinking_ok` is what
// thinking_allowed says of the request messages.
Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   bool thinking_ok);

// The last request message marked for the cache, and the closing effort
// marker after it.
void finish_messages(Json& messages, const model::Model& model, ThinkingLevel level) {
    if (!messages.empty()) {
        Json& content = messages.back()["content"];
        if (content.is_array() && !content.empty() && content.back().is_object()) {
            content.back()["cache_control"] = ephemeral();
        }
    }
    if (mid_conversation_effort(model)) messages.push_back(effort_marker(adaptive_effort(model, level)));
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

namespace {

Json request_frame(const model::Model& model, const types::Context& context, const stream::StreamOptions& options,
                   bool thinking_ok) {
    const ThinkingLevel level = options.thinking_level;
    const bool mid = mid_conversation_effort(model);
    const std::uint64_t max_tokens = request_reply_limit(model, context, options);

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
    if (!thinking_ok) body.erase("thinking");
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
    return body;
}

}  // namespace

Json build_request(const model::Model& model, const types::Context& context, const stream::StreamOptions& options) {
    Json messages = convert_messages(model, context);
    Json body = request_frame(model, context, options, thinking_allowed(messages, block_kind));
    finish_messages(messages, model, options.thinking_level);
    body["messages"] = std::move(messages);
    return body;
}

std::shared_ptr<const std::string> request_body(const model::Model& model, const types::Context& context,
                                                const stream::StreamOptions& options) {
    const auto whole = [&] {
        return std::make_shared<const std::string>(ralo_runtime::json::to_compact(build_request(model, context, options)));
    };
    if (!options.request_memo) return whole();
    const Conversion c(model);
    const std::span<const types::Message> all = context.messages;

    // The frame is written with an empty list as its last key; the request
    // messages go between its brackets.
    Json frame_value = request_frame(model, context, options, thinking_allowed(last_reply(all, c), block_kind));
    frame_value["messages"] = Json::array();
    const std::string frame = ralo_runtime::json::to_compact(frame_value);
    constexpr std::string_view kEmptyList = ",\"messages\":[]}";
    if (!frame.ends_with(kEmptyList)) return whole();
    const std::string_view head = std::string_view(frame).substr(0, frame.size() - 2);

    // The last request message carries the cache mark, so the messages it is
    // made of (and those it depends on) are written anew each call, after
    // the memo's texts of the ones before them. It is made of the last
    // message that closes an entry and the open run before it, or of the
    // run after that message when the run makes a message of its own.
    const std::size_t after_last = open_run_start(all, all.size());
    const bool run_adds = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(after_last), all.end(),
                                      [](const types::Message& m) { return !m.is<types::AssistantMessage>(); });
    const std::size_t unit = after_last == 0 || run_adds ? after_last : open_run_start(all, after_last - 1);
    Json last = convert_range(all.subspan(unit), c);
    finish_messages(last, model, options.thinking_level);
    std::string tail;
    for (const auto& entry : last) {
        if (!tail.empty()) tail += ',';
        ralo_runtime::json::append_compact(tail, entry);
    }
    const bool tail_item = !tail.empty();
    tail += "]}";

    // A message that closes an entry writes the request messages of the
    // open run before it and its own; the others write nothing, their text
    // is written by the next one that closes.
    const auto write = [&](std::string& out, const types::Message& m) {
        assert(&m >= all.data() && &m < all.data() + all.size());
        const auto at = static_cast<std::size_t>(&m - all.data());
        if (!closes_entry(m)) return;
        const Json entries = convert_range(all.subspan(0, at + 1).subspan(open_run_start(all, at)), c);
        for (const auto& entry : entries) {
            if (&entry != &entries.front()) out += ',';
            ralo_runtime::json::append_compact(out, entry);
        }
    };
    std::string key = "anthropic-messages";
    if (c.empty_signature_allowed) key += ";empty-signature";
    if (c.mid) key += ";effort;" + model.api + ";" + model.provider;
    // The ledger covers the whole conversation; its start is of the same
    // lineage, and only grows while the lineage goes on.
    std::optional<types::MessageLedger> start;
    if (const auto* ledger = context.vouched(); ledger != nullptr && ledger->count == all.size()) {
        start = *ledger;
        start->count = unit;
    }
    auto body = options.request_memo->compose(head, false, key, all.subspan(0, unit), write,
                                              start ? &*start : nullptr, tail, tail_item);
    assert(*body == *whole());
    return body;
}

}  // namespace ralo_ai::api::anthropic
