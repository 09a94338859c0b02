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

bool failed_reply(const AgentMessage& m) {
    const auto* reply = m.get_if<AssistantMessage>();
    return reply && reply->stop_reason == ralo_ai::types::StopReason::Error;
}

// What comes next after a point of the conversation, of what decides
// whether a failed reply before it is sent: the user's next words, another
// reply, or neither (the end, or only the agent's own records); and the
// tool results met before that.
enum class Next { Nothing, Prompt, Reply };

struct Following {
    Next next = Next::Nothing;
    std::vector<std::string_view> results;  // the call ids they answer
};

// `following` as it is before `m`.
void step_back(Following& following, const AgentMessage& m) {
    if (m.is<UserMessage>()) {
        following = {Next::Prompt, {}};
    } else if (m.is<AssistantMessage>()) {
        following = {Next::Reply, {}};
    } else if (const auto* result = m.get_if<ToolResultMessage>()) {
        following.results.push_back(result->tool_call_id);
    }
}

Following following_of(std::span<const AgentMessage> messages) {
    Following following;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) step_back(following, *it);
    return following;
}

// A failed reply is sent when the user's words follow it, or when a tool
// of its own ran (a stored result answers one of its calls): the
// conversation went on from it, and its results need their calls.
bool sent_failed_reply(const AssistantMessage& reply, const Following& following) {
    if (following.next == Next::Prompt) return true;
    return std::ranges::any_of(reply.tool_calls(), [&](const ralo_ai::types::ToolCall& call) {
        return std::ranges::find(following.results, call.id) != following.results.end();
    });
}

}  // namespace

bool unanswered_failed_reply(std::span<const AgentMessage> messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->is<UserMessage>() || it->is<AssistantMessage>()) return failed_reply(*it);
    }
    return false;
}

std::vector<Message> convert_to_llm(std::span<const AgentMessage> messages) { return convert_to_llm(messages, {}); }

bool refuses_prompt(const AgentMessage& message) {
    const auto* reply = message.get_if<AssistantMessage>();
    return failed_reply(message) && reply->error_message && reply->error_message->starts_with(kPromptRefusedLead);
}

std::vector<bool> failed_replies_left_out(std::span<const AgentMessage> messages, std::span<const AgentMessage> after) {
    // A failed reply goes only where the user's next words follow it, or a
    // result of one of its calls: followed by another reply first, a later
    // attempt replaced it; followed by nothing, a request would end with it
    // and have the model continue a reply that failed.
    std::vector<bool> left_out;
    if (std::none_of(messages.begin(), messages.end(), failed_reply)) return left_out;
    left_out.resize(messages.size());
    Following following = following_of(after);
    for (std::size_t i = messages.size(); i-- > 0;) {
        left_out[i] =
            failed_reply(messages[i]) && !sent_failed_reply(*messages[i].get_if<AssistantMessage>(), following);
        step_back(following, messages[i]);
    }
    // A refused prompt goes nowhere, with the reply that refused it.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!refuses_prompt(messages[i])) continue;
        left_out[i] = true;
        for (std::size_t j = i; j-- > 0;) {
            if (messages[j].is<AssistantMessage>()) break;
            if (messages[j].is<UserMessage>()) {
                left_out[j] = true;
                break;
            }
        }
    }
    return left_out;
}

std::vector<Message> convert_to_llm(std::span<const AgentMessage> messages, std::span<const AgentMessage> after) {
    const auto left_out = failed_replies_left_out(messages, after);
    std::vector<Message> out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!left_out.empty() && left_out[i]) continue;
        const auto& message = messages[i];
        message.visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, UserMessage> || std::is_same_v<T, AssistantMessage> ||
                              std::is_same_v<T, ToolResultMessage>) {
                    // The provider message holds the same record.
                    out.emplace_back(*message.shared_if<T>());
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
            });
    }
    out.erase(std::remove_if(out.begin(), out.end(), says_nothing), out.end());
    return out;
}

}  // namespace ralo_agent::message
