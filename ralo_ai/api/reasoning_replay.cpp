/*
 * Rewrites a conversation for a model served elsewhere than where its replies came from.
 * replayable_context first asks replay_changes about the messages and copies the context only if
 * one needs work; said_as_text then rebuilds the content of just those replies. The test and the
 * rewrite must agree on which blocks are affected, or a needed change would be missed.
 */
#include "ralo_ai/api/reasoning_replay.hpp"

#include "ralo_ai/unicode.hpp"

#include <algorithm>

namespace ralo_ai::api {
namespace {

using types::ContentBlock;

bool carries_provider_data(const ContentBlock& block) {
    // True even without a signature, since said_as_text turns or drops every thinking block.
    if (block.is<ContentBlock::Thinking>()) return true;
    if (const auto* text = block.get_if<ContentBlock::Text>()) return text->text_signature.has_value();
    if (const auto* call = block.get_if<types::ToolCall>()) return call->thought_signature.has_value();
    return false;
}

// Thinking becomes text in its place (blank or redacted thinking says
// nothing and goes); every signature is dropped.
std::vector<ContentBlock> said_as_text(std::vector<ContentBlock> content) {
    std::vector<ContentBlock> out;
    // Each block yields at most one, in the same order.
    out.reserve(content.size());
    for (auto& block : content) {
        if (auto* thinking = block.get_if<ContentBlock::Thinking>()) {
            if (!thinking->redacted && !unicode::is_blank(thinking->thinking)) {
                out.push_back(ContentBlock::text(std::move(thinking->thinking)));
            }
            continue;
        }
        if (auto* text = block.get_if<ContentBlock::Text>()) text->text_signature.reset();
        if (auto* call = block.get_if<types::ToolCall>()) call->thought_signature.reset();
        out.push_back(std::move(block));
    }
    return out;
}

}  // namespace

bool produced_by(const types::AssistantMessage& reply, const model::Model& target) {
    // The model itself is not compared, so changing models within one api and provider keeps the
    // data.
    return reply.api == target.api && reply.provider == target.provider;
}

bool replay_changes(const types::Message& message, const model::Model& target) {
    const auto* reply = message.get_if<types::AssistantMessage>();
    // The null test comes first, as messages other than assistant replies give no pointer.
    return reply != nullptr && !produced_by(*reply, target) &&
           std::any_of(reply->content.begin(), reply->content.end(), carries_provider_data);
}

std::optional<types::Context> replayable_context(const types::Context& context, const model::Model& target) {
    const auto needs = [&](const types::Message& m) { return replay_changes(m, target); };
    if (std::none_of(context.messages.begin(), context.messages.end(), needs)) return std::nullopt;
    types::Context out = context;
    for (auto& message : out.messages) {
        if (!needs(message)) continue;
        // Not checked for null, because needs() is true just for assistant messages.
        auto* reply = message.edit_if<types::AssistantMessage>();
        reply->content = said_as_text(std::move(reply->content));
    }
    return out;
}

}  // namespace ralo_ai::api
