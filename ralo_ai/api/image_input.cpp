#include "ralo_ai/api/image_input.hpp"

#include <algorithm>

namespace ralo_ai::api {
namespace {

using types::ContentBlock;
using types::Json;

bool is_image(const ContentBlock& block) { return block.is<ContentBlock::Image>(); }

bool holds_image(const std::vector<ContentBlock>& blocks) { return std::any_of(blocks.begin(), blocks.end(), is_image); }

bool holds_image(const types::Message& message) {
    if (const auto* user = message.get_if<types::UserMessage>()) {
        const auto* blocks = user->content.blocks_if();
        return blocks != nullptr && holds_image(*blocks);
    }
    if (const auto* result = message.get_if<types::ToolResultMessage>()) return holds_image(result->content);
    return false;
}

void leave_images_out(std::vector<ContentBlock>& blocks) {
    for (auto& block : blocks) {
        if (is_image(block)) block = ContentBlock::text(std::string(kImageLeftOut));
    }
}

// A Responses image part of a kept message item.
bool is_image_part(const Json& part) {
    if (!part.is_object()) return false;
    const auto type = part.find("type");
    return type != part.end() && *type == "input_image";
}

// A kept item is a message whose "content" is an array of parts.
bool holds_image_part(const Json& item) {
    if (!item.is_object()) return false;
    const auto content = item.find("content");
    return content != item.end() && content->is_array() &&
           std::any_of(content->begin(), content->end(), is_image_part);
}

}  // namespace

bool takes_images(const model::Model& target) {
    return std::find(target.input.begin(), target.input.end(), "image") != target.input.end();
}

std::optional<types::Context> text_only_context(const types::Context& context, const model::Model& target) {
    if (takes_images(target)) return std::nullopt;
    const bool in_messages = std::any_of(context.messages.begin(), context.messages.end(),
                                         [](const types::Message& m) { return holds_image(m); });
    const bool in_history =
        context.replacement_history &&
        std::any_of(context.replacement_history->begin(), context.replacement_history->end(), holds_image_part);
    if (!in_messages && !in_history) return std::nullopt;
    types::Context out = context;
    for (auto& message : out.messages) {
        if (!holds_image(message)) continue;
        if (auto* user = message.get_if<types::UserMessage>()) {
            auto blocks = *user->content.blocks_if();
            leave_images_out(blocks);
            user->content = types::UserContent(std::move(blocks));
        } else if (auto* result = message.get_if<types::ToolResultMessage>()) {
            leave_images_out(result->content);
        }
    }
    if (out.replacement_history) {
        for (Json& item : *out.replacement_history) {
            if (!holds_image_part(item)) continue;
            for (Json& part : item["content"]) {
                if (is_image_part(part)) part = Json::object({{"type", "input_text"}, {"text", kImageLeftOut}});
            }
        }
    }
    return out;
}

}  // namespace ralo_ai::api
