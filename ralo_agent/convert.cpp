#include "ralo_agent/message.hpp"

#include "ralo_ai/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ralo_agent::message {
namespace {

using ralo_ai::types::ContentBlock;

std::string bash_text(const BashExecutionMessage& m) {
    std::string text = fmt::format("Ran shell command: {}\nOutput:\n{}", m.command, m.output);
    if (m.exit_code && *m.exit_code != 0) fmt::format_to(std::back_inserter(text), "\nExit code: {}", *m.exit_code);
    return text;
}

UserMessage user_text(std::string text, std::int64_t timestamp) { return UserMessage{UserContent(std::move(text)), timestamp}; }

// A user message is dropped when it says nothing: its text is blank and it
// carries no image either.
bool says_nothing(const Message& m) {
    const auto* user = m.get_if<UserMessage>();
    if (!user) return false;
    if (!ralo_ai::unicode::is_blank(user->content.as_text())) return false;
    const auto* blocks = user->content.blocks_if();
    return !(blocks && std::any_of(blocks->begin(), blocks->end(),
                                   [](const ContentBlock& b) { return b.is<ContentBlock::Image>(); }));
}

}  // namespace

std::vector<Message> convert_to_llm(std::span<const AgentMessage> messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    for (const auto& message : messages) {
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, UserMessage> || std::is_same_v<T, AssistantMessage> ||
                              std::is_same_v<T, ToolResultMessage>) {
                    out.emplace_back(m);
                } else if constexpr (std::is_same_v<T, BashExecutionMessage>) {
                    if (!m.exclude_from_context) out.emplace_back(user_text(bash_text(m), m.timestamp));
                } else if constexpr (std::is_same_v<T, CustomMessage>) {
                    out.emplace_back(UserMessage{m.content, m.timestamp});
                } else if constexpr (std::is_same_v<T, BranchSummaryMessage>) {
                    out.emplace_back(
                        user_text("Summary of an abandoned conversation branch:\n\n" + m.summary, m.timestamp));
                } else {
                    out.emplace_back(user_text(
                        "The conversation history before this point was compacted into this summary:\n\n" + m.summary,
                        m.timestamp));
                }
            },
            message.variant());
    }
    out.erase(std::remove_if(out.begin(), out.end(), says_nothing), out.end());
    return out;
}

}  // namespace ralo_agent::message
