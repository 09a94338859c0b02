#include "ralo_ai/api/tool_pairing.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace ralo_ai::api {
namespace tool_pairing {

using types::AssistantMessage;
using types::ContentBlock;
using types::StopReason;
using types::ToolResultMessage;

// A call of the reply the tool results after it may answer.
struct OpenCall {
    std::string_view id;
    std::size_t block;
    bool answered = false;
};

// What to leave out: results by message index, calls by (message, block).
struct Unpaired {
    std::vector<std::size_t> results;
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    bool empty() const noexcept { return results.empty() && calls.empty(); }
};

Unpaired find_unpaired(const std::vector<types::Message>& messages) {
    Unpaired out;
    std::vector<OpenCall> open;
    std::size_t reply = 0;
    bool after_reply = false;  // only tool results since the last reply
    const auto close_reply = [&] {
        for (const auto& call : open) {
            if (!call.answered) out.calls.emplace_back(reply, call.block);
        }
        open.clear();
        after_reply = false;
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* result = messages[i].get_if<ToolResultMessage>()) {
            bool paired = false;
            if (after_reply) {
                for (auto& call : open) {
                    if (!call.answered && call.id == result->tool_call_id) {
                        call.answered = paired = true;
                        break;
                    }
                }
            }
            if (!paired) out.results.push_back(i);
            continue;
        }
        close_reply();
        const auto* assistant = messages[i].get_if<AssistantMessage>();
        if (assistant == nullptr) continue;
        reply = i;
        after_reply = true;
        const bool stopped =
            assistant->stop_reason == StopReason::Error || assistant->stop_reason == StopReason::Aborted;
        for (std::size_t b = 0; b < assistant->content.size(); ++b) {
            const auto* call = assistant->content[b].get_if<ContentBlock::ToolCall>();
            if (call == nullptr) continue;
            if (stopped) {
                out.calls.emplace_back(i, b);
            } else {
                open.push_back(OpenCall{call->id, b});
            }
        }
    }
    close_reply();
    return out;
}

}  // namespace tool_pairing

std::optional<types::Context> paired_tool_calls(const types::Context& context) {
    using tool_pairing::Unpaired;
    const Unpaired unpaired = tool_pairing::find_unpaired(context.messages);
    if (unpaired.empty()) return std::nullopt;
    types::Context out;
    out.system_prompt = context.system_prompt;
    out.replacement_history = context.replacement_history;
    out.tools = context.tools;
    out.messages.reserve(context.messages.size() - unpaired.results.size());
    auto result = unpaired.results.begin();
    auto call = unpaired.calls.begin();
    for (std::size_t i = 0; i < context.messages.size(); ++i) {
        if (result != unpaired.results.end() && *result == i) {
            ++result;
            continue;
        }
        const auto* assistant = context.messages[i].get_if<types::AssistantMessage>();
        if (assistant == nullptr || call == unpaired.calls.end() || call->first != i) {
            out.messages.push_back(context.messages[i]);
            continue;
        }
        // The message without its unpaired calls (listed in block order).
        types::AssistantMessage copy = *assistant;
        std::vector<types::ContentBlock> kept;
        kept.reserve(copy.content.size());
        for (std::size_t b = 0; b < copy.content.size(); ++b) {
            if (call != unpaired.calls.end() && call->first == i && call->second == b) {
                ++call;
                continue;
            }
            kept.push_back(std::move(copy.content[b]));
        }
        copy.content = std::move(kept);
        out.messages.emplace_back(std::move(copy));
    }
    return out;
}

}  // namespace ralo_ai::api
