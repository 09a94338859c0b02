/*
 * Turns a conversation and its tools into the JSON parts of a ConverseStream request.
 * convert_messages walks the messages in order and hands each to the block builder for its kind;
 * append then opens a new request message or extends the last one when the role repeats. User
 * content with nothing to send gets a placeholder, while a reply with nothing to send is left out.
 * request_role gives the same verdict without building blocks, so its test has to change together
 * with assistant_blocks. No state is kept between calls.
 */
#include "ralo_ai/api/bedrock.hpp"

#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/json/value.hpp"

#include <algorithm>

namespace ralo_ai::api::bedrock {
namespace {

using types::ContentBlock;
using types::Json;

// Stands in where a text would otherwise be missing: blank user text, a user block list with
// nothing to send, or a tool result that gives no text.
constexpr std::string_view kEmpty = "<empty>";
// thinking_block cuts off exactly this many characters and decodes the rest, so the payload has to
// follow the mark directly.
constexpr std::string_view kRedacted = "redacted:";

Json text_block(std::string_view text) {
    Json b = Json::object();
    b["text"] = std::string(text);
    return b;
}

// Gives none on malformed input and leaves the outcome to the caller: image_block throws, while
// thinking_block drops the reasoning and goes on.
std::optional<std::string> decode_base64(std::string_view data) {
    return auth::base64_decode(data, auth::Base64Alphabet::standard, auth::Base64Padding::required);
}

// The comparison is exact, and each type not listed here, image/png among them, is sent as "png".
std::string_view image_format(std::string_view mime) {
    if (mime == "image/gif") return "gif";
    if (mime == "image/jpeg") return "jpeg";
    if (mime == "image/webp") return "webp";
    return "png";
}

Json image_block(const ContentBlock::Image& image) {
    auto bytes = decode_base64(image.data);
    if (!bytes) {
        throw ralo_runtime::Error("decode Bedrock image",
                                  ralo_runtime::Error("invalid base64: not padded standard base64 text"));
    }
    Json source = Json::object();
    // The wire form carries bytes as base64 again; re-encoding gives the
    // canonical text of exactly the bytes that were checked.
    source["bytes"] = ralo_runtime::base64_encode(*bytes);
    Json inner = Json::object();
    inner["format"] = std::string(image_format(image.mime_type));
    inner["source"] = std::move(source);
    Json b = Json::object();
    b["image"] = std::move(inner);
    return b;
}

// The result is never empty, so a user message always has content. A plain string becomes one
// block; in a list, blank texts are dropped and the other texts and the images keep their order.
std::vector<Json> user_blocks(const types::UserContent& content) {
    std::vector<Json> out;
    if (const std::string* text = content.text_if()) {
        out.push_back(text_block(unicode::is_blank(*text) ? kEmpty : std::string_view(*text)));
        return out;
    }
    // The string form has returned above, so the block form is expected here and its pointer is
    // dereferenced without a check.
    for (const auto& block : *content.blocks_if()) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!unicode::is_blank(t->text)) out.push_back(text_block(t->text));
        } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
            out.push_back(image_block(*image));
        }
    }
    if (out.empty()) out.push_back(text_block(kEmpty));
    return out;
}

// Flattens the whole result into one text block, with a note in place of each image, whose bytes
// are not sent. The parts "a", an image and "b" give "a\n[image attached]\nb".
Json tool_result_block(const types::ToolResultMessage& m) {
    std::string text;
    bool first = true;
    for (const auto& block : m.content) {
        std::string_view part;
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            part = t->text;
        } else if (block.is<ContentBlock::Image>()) {
            part = "[image attached]";
        } else {
            continue;
        }
        // A flag is used rather than a test for empty text, so that an empty first part still
        // counts as a line: "" and then "b" give "\nb".
        if (!first) text.push_back('\n');
        first = false;
        text += part;
    }
    if (text.empty()) text = kEmpty;
    Json result = Json::object();
    // assistant_blocks passes the call's id through the same function. Changing only one of the
    // two places would leave the result naming a call that the request does not contain.
    result["toolUseId"] = anthropic_tool_id(m.tool_call_id);
    Json content = Json::array();
    content.push_back(text_block(text));
    result["content"] = std::move(content);
    result["status"] = m.is_error ? "error" : "success";
    Json b = Json::object();
    b["toolResult"] = std::move(result);
    return b;
}

// Session files of earlier versions hold redacted reasoning without the
// mark: no text and the "redacted:" signature, which no signed reasoning
// has (a signature is base64 text, without a colon).
bool redacted(const ContentBlock::Thinking& t) {
    return t.redacted || (t.thinking.empty() && t.thinking_signature && t.thinking_signature->starts_with(kRedacted));
}

// Reasoning goes back only as the model signed it, as with the Messages
// API: unsigned reasoning (a reply stopped before its signature came, or a
// model that signs none) cannot be sent back and is dropped.
std::optional<Json> thinking_block(const ContentBlock::Thinking& t) {
    if (!t.thinking_signature) return std::nullopt;
    Json reasoning = Json::object();
    if (!redacted(t)) {
        // A signature over blank reasoning text is not sent back either; the whole block is
        // dropped.
        if (unicode::is_blank(t.thinking)) return std::nullopt;
        Json text = Json::object();
        text["text"] = t.thinking;
        text["signature"] = *t.thinking_signature;
        reasoning["reasoningText"] = std::move(text);
    } else {
        // A block can be flagged as redacted and still have a signature without the mark. There is
        // then no payload to cut out, so the block is dropped.
        if (!t.thinking_signature->starts_with(kRedacted)) return std::nullopt;
        auto bytes = decode_base64(std::string_view(*t.thinking_signature).substr(kRedacted.size()));
        if (!bytes) return std::nullopt;
        reasoning["redactedContent"] = ralo_runtime::base64_encode(*bytes);
    }
    Json b = Json::object();
    b["reasoningContent"] = std::move(reasoning);
    return b;
}

// An assistant message may not end in reasoning (a reply stopped after its
// reasoning and before anything else): reasoning that nothing of the reply
// follows is dropped.
std::vector<Json> assistant_blocks(const types::AssistantMessage& m) {
    std::vector<Json> out;
    for (const auto& block : m.content) {
        if (const auto* t = block.get_if<ContentBlock::Text>()) {
            if (!unicode::is_blank(t->text)) out.push_back(text_block(t->text));
        } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
            if (auto b = thinking_block(*th)) out.push_back(std::move(*b));
        } else if (const auto* call = block.get_if<types::ToolCall>()) {
            Json use = Json::object();
            use["toolUseId"] = anthropic_tool_id(call->id);
            use["name"] = call->name;
            use["input"] = value_to_document(object_arguments(*call));
            Json b = Json::object();
            b["toolUse"] = std::move(use);
            out.push_back(std::move(b));
        }
    }
    while (!out.empty() && out.back().contains("reasoningContent")) out.pop_back();
    return out;
}

// Joins neighbours of one role: two tool results followed by a user text become one "user" message
// with three blocks or more. Entries of `out` are made only here, which is why "role" and
// "content" can be read from the last one without a check. Callers pass at least one block, since
// an empty list would open a message without content.
void append(std::vector<Json>& out, std::string_view role, std::vector<Json> blocks) {
    if (!out.empty() && out.back()["role"].get_ref<const std::string&>() == role) {
        Json& content = out.back()["content"];
        for (auto& b : blocks) content.push_back(std::move(b));
        return;
    }
    Json message = Json::object();
    message["role"] = std::string(role);
    Json content = Json::array();
    for (auto& b : blocks) content.push_back(std::move(b));
    message["content"] = std::move(content);
    out.push_back(std::move(message));
}

}  // namespace

Document value_to_document(const types::Json& value) { return ralo_runtime::json::deep_copy(value); }

std::vector<types::Json> convert_messages(const types::Context& context) { return convert_messages(context.messages); }

std::optional<std::string_view> request_role(const types::Message& message) {
    if (const auto* assistant = message.get_if<types::AssistantMessage>()) {
        // What assistant_blocks keeps anything of: reasoning alone is dropped.
        const bool kept = std::any_of(assistant->content.begin(), assistant->content.end(), [](const ContentBlock& b) {
            const auto* t = b.get_if<ContentBlock::Text>();
            return (t != nullptr && !unicode::is_blank(t->text)) || b.is<types::ToolCall>();
        });
        // With neither text nor a tool call, all that assistant_blocks could collect is reasoning,
        // and its trim at the end removes that. A reply of reasoning and blank text therefore
        // gives none, while reasoning followed by a tool call gives "assistant".
        if (!kept) return std::nullopt;
        return "assistant";
    }
    return "user";
}

// Each tool result is appended on its own, and the merge in append brings the results of several
// calls together in one user message.
std::vector<types::Json> convert_messages(std::span<const types::Message> messages) {
    std::vector<Json> out;
    for (const auto& message : messages) {
        if (const auto* user = message.get_if<types::UserMessage>()) {
            append(out, "user", user_blocks(user->content));
        } else if (const auto* result = message.get_if<types::ToolResultMessage>()) {
            std::vector<Json> blocks;
            blocks.push_back(tool_result_block(*result));
            append(out, "user", std::move(blocks));
        } else if (const auto* assistant = message.get_if<types::AssistantMessage>()) {
            auto blocks = assistant_blocks(*assistant);
            // Leaving out an empty reply also makes the user messages on both sides of it
            // neighbours, so they merge into one.
            if (!blocks.empty()) append(out, "assistant", std::move(blocks));
        }
    }
    return out;
}

// Gives none rather than an empty list, so the caller can tell that there is no tool configuration
// to send. The tools keep the order of the context.
std::optional<types::Json> convert_tools(const types::Context& context) {
    if (context.tools.empty()) return std::nullopt;
    Json tools = Json::array();
    for (const auto& tool : context.tools) {
        Json schema = Json::object();
        schema["json"] = value_to_document(tool.parameters);
        Json spec = Json::object();
        spec["name"] = tool.name;
        spec["description"] = tool.description;
        spec["inputSchema"] = std::move(schema);
        Json entry = Json::object();
        entry["toolSpec"] = std::move(spec);
        tools.push_back(std::move(entry));
    }
    Json config = Json::object();
    config["tools"] = std::move(tools);
    return config;
}

}  // namespace ralo_ai::api::bedrock
