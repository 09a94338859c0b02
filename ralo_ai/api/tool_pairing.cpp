#include "ralo_ai/api/tool_pairing.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

namespace ralo_ai::api {
namespace tool_pairing {

using types::ContentBlock;

// A call of the reply the tool results after it may answer.
struct OpenCall {
    std::string_view id;
    std::size_t block;
    bool answered = false;
};

// What to leave out: results by message index, calls by (message, block),
// in that order; and, when messages move, the order to send them in.
struct Plan {
    std::vector<std::size_t> results;
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    std::vector<std::size_t> order;  // empty: as they stand
    bool empty() const noexcept { return results.empty() && calls.empty() && order.empty(); }
};

Plan plan_pairs(std::span<const PairingItem> messages) {
    Plan out;
    std::vector<OpenCall> open;
    std::size_t reply = 0;
    bool after_reply = false;  // only tool results (and moved messages) since the last reply
    // Other messages that came while the reply's calls were still being
    // answered (a shell command the user ran meanwhile): they go after the
    // results, so that the calls keep theirs.
    std::vector<std::size_t> moved;
    std::vector<std::size_t> order;
    order.reserve(messages.size());
    const auto awaiting_results = [&] {
        return after_reply && std::any_of(open.begin(), open.end(), [](const OpenCall& c) { return !c.answered; });
    };
    const auto close_reply = [&] {
        for (const auto& call : open) {
            if (!call.answered) out.calls.emplace_back(reply, call.block);
        }
        open.clear();
        after_reply = false;
        order.insert(order.end(), moved.begin(), moved.end());
        moved.clear();
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* result = messages[i].result) {
            bool paired = false;
            if (after_reply) {
                for (auto& call : open) {
                    if (!call.answered && call.id == result->tool_call_id) {
                        call.answered = paired = true;
                        break;
                    }
                }
            }
            // A result left out stays in the order where it stands; it is
            // not sent.
            if (!paired) out.results.push_back(i);
            order.push_back(i);
            continue;
        }
        const auto* assistant = messages[i].reply;
        if (assistant == nullptr && awaiting_results()) {
            moved.push_back(i);
            continue;
        }
        close_reply();
        order.push_back(i);
        if (assistant == nullptr) continue;
        reply = i;
        after_reply = true;
        // Whatever the reply's stop reason: a call of a stopped reply (its
        // arguments may be cut short) without a result never ran and is
        // left out with the rest; one with a result ran.
        for (std::size_t b = 0; b < assistant->content.size(); ++b) {
            const auto* call = assistant->content[b].get_if<ContentBlock::ToolCall>();
            if (call != nullptr) open.push_back(OpenCall{call->id, b});
        }
    }
    close_reply();
    // Replies close in message order, each listing its calls in block order.
    assert(std::is_sorted(out.calls.begin(), out.calls.end()));
    assert(order.size() == messages.size());
    if (!std::is_sorted(order.begin(), order.end())) out.order = std::move(order);
    return out;
}

std::vector<PairingItem> items_of(const std::vector<types::Message>& messages) {
    std::vector<PairingItem> items;
    items.reserve(messages.size());
    for (const auto& m : messages) {
        items.push_back({m.get_if<types::AssistantMessage>(), m.get_if<types::ToolResultMessage>()});
    }
    return items;
}

}  // namespace tool_pairing

std::optional<types::Context> paired_tool_calls(const types::Context& context) {
    const tool_pairing::Plan plan = tool_pairing::plan_pairs(tool_pairing::items_of(context.messages));
    if (plan.empty()) return std::nullopt;
    types::Context out;
    out.system_prompt = context.system_prompt;
    out.replacement_history = context.replacement_history;
    out.tools = context.tools;
    out.messages.reserve(context.messages.size() - plan.results.size());
    const auto send = [&](std::size_t i) {
        if (std::binary_search(plan.results.begin(), plan.results.end(), i)) return;
        const auto* assistant = context.messages[i].get_if<types::AssistantMessage>();
        auto call = std::lower_bound(plan.calls.begin(), plan.calls.end(), std::pair<std::size_t, std::size_t>{i, 0});
        if (assistant == nullptr || call == plan.calls.end() || call->first != i) {
            out.messages.push_back(context.messages[i]);
            return;
        }
        // The message without its unpaired calls (listed in block order).
        types::AssistantMessage copy = *assistant;
        std::vector<types::ContentBlock> kept;
        kept.reserve(copy.content.size());
        for (std::size_t b = 0; b < copy.content.size(); ++b) {
            if (call != plan.calls.end() && call->first == i && call->second == b) {
                ++call;
                continue;
            }
            kept.push_back(std::move(copy.content[b]));
        }
        copy.content = std::move(kept);
        out.messages.emplace_back(std::move(copy));
    };
    if (plan.order.empty()) {
        for (std::size_t i = 0; i < context.messages.size(); ++i) send(i);
    } else {
        // Every message, some moved; `send` skips the left-out results.
        for (const std::size_t i : plan.order) send(i);
    }
    return out;
}

std::vector<std::size_t> request_order(std::span<const PairingItem> items) {
    tool_pairing::Plan plan = tool_pairing::plan_pairs(items);
    if (!plan.order.empty()) return std::move(plan.order);
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

}  // namespace ralo_ai::api
