/*
 * Prepares Gemini history for the thought-signature check by filling in what the first function
 * call of a reply lacks. signed_current_turn first asks whether the target checks signatures, then
 * finds where the current turn begins and copies the context only if some reply there needs the
 * sentinel. The same search for an unsigned first call decides both whether to copy and where to
 * write, so the two cannot disagree. The model-id tests ignore ASCII letter case.
 */
#include "ralo_ai/api/google_signatures.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace ralo_ai::api {
namespace {

// The first message of the current turn: the one after the last user
// message.
std::size_t turn_start(const types::Context& context) {
    // Walks back from the end and returns the index after the user message found. With no user
    // message the whole history counts as the turn; with one in last place the turn is empty.
    for (std::size_t i = context.messages.size(); i > 0; --i) {
        if (context.messages[i - 1].get_if<types::UserMessage>() != nullptr) return i;
    }
    return 0;
}

// The block index of a reply's first call when that call has no signature.
std::optional<std::size_t> unsigned_first_call(const types::Message& message) {
    const auto* reply = message.get_if<types::AssistantMessage>();
    if (reply == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < reply->content.size(); ++i) {
        if (const auto* call = reply->content[i].get_if<types::ToolCall>()) {
            // The first call settles the answer: later calls in the reply are not looked at, and a
            // signature that is present but empty still counts.
            if (call->thought_signature) return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

bool checks_signatures(const model::Model& target) {
    return (target.api == "google-generative-ai" || target.api == "google-vertex") && is_gemini_3(target.id);
}

bool lacks_signature(const types::Message& message) { return unsigned_first_call(message).has_value(); }

bool is_gemini_3(std::string_view model_id) {
    constexpr std::string_view kName = "gemini-3";
    // Folds only the id's character, so kName must stay in lower case.
    const auto same = [](char c, char lower) { return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == lower; };
    return std::search(model_id.begin(), model_id.end(), kName.begin(), kName.end(), same) != model_id.end();
}

bool takes_named_level(std::string_view model_id) {
    std::string lower(model_id);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return is_gemini_3(model_id) || lower == "gemini-flash-lite-latest" || lower == "gemini-flash-latest" ||
           lower.find("gemma-4") != std::string::npos || lower.find("gemma4") != std::string::npos;
}

std::optional<types::Context> signed_current_turn(const types::Context& context, const model::Model& target) {
    if (!checks_signatures(target)) return std::nullopt;
    const auto start = static_cast<std::ptrdiff_t>(turn_start(context));
    const auto needs = [](const types::Message& m) { return lacks_signature(m); };
    if (std::none_of(context.messages.begin() + start, context.messages.end(), needs)) return std::nullopt;
    types::Context out = context;
    for (auto it = out.messages.begin() + start; it != out.messages.end(); ++it) {
        const auto at = unsigned_first_call(*it);
        if (!at) continue;
        // Both pointers are dereferenced unchecked: unsigned_first_call has just found a tool call
        // at this index of this reply.
        it->edit_if<types::AssistantMessage>()->content[*at].get_if<types::ToolCall>()->thought_signature =
            std::string(kSkipThoughtSignature);
    }
    return out;
}

}  // namespace ralo_ai::api
