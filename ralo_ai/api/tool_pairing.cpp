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

PairingPlan plan_pairs(std::span<const PairingItem> messages) {
    PairingPlanner planner(true);
    for (const auto& m : messages) planner.add(m);
    return std::move(planner).finish();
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

PairingPlanner::PairingPlanner(bool keep_order) : keep_order_(keep_order) {}

bool PairingPlanner::awaiting_results() const {
    return after_reply_ && std::any_of(open_.begin(), open_.end(), [](const OpenCall& c) { return !c.answered; });
}

void PairingPlanner::push_order(std::size_t i) {
    sorted_ = sorted_ && (seen_ == 0 || i > last_);
    last_ = seen_ == 0 ? i : std::max(last_, i);
    ++seen_;
    if (keep_order_) order_.push_back(i);
}

void PairingPlanner::close_reply() {
    for (const auto& call : open_) {
        if (!call.answered) calls_.emplace_back(reply_, call.block);
    }
    open_.clear();
    after_reply_ = false;
    for (const std::size_t i : moved_) push_order(i);
    moved_.clear();
}

void PairingPlanner::add(const PairingItem& item) {
    const std::size_t i = count_++;
    if (const auto* result = item.result) {
        bool paired = false;
        if (after_reply_) {
            for (auto& call : open_) {
                if (!call.answered && call.id == result->tool_call_id) {
                    call.answered = paired = true;
                    break;
                }
            }
        }
        // A result left out stays in the order where it stands; it is
        // not sent.
        if (!paired) results_.push_back(i);
        push_order(i);
        return;
    }
    const auto* assistant = item.reply;
    // Other messages that came while the reply's calls were still being
    // answered (a shell command the user ran meanwhile): they go after the
    // results, so that the calls keep theirs.
    if (assistant == nullptr && awaiting_results()) {
        moved_.push_back(i);
        return;
    }
    close_reply();
    push_order(i);
    if (assistant == nullptr) return;
    reply_ = i;
    after_reply_ = true;
    // Whatever the reply's stop reason: a call of a stopped reply (its
    // arguments may be cut short) without a result never ran and is left
    // out with the rest; one with a result ran.
    for (std::size_t b = 0; b < assistant->content.size(); ++b) {
        const auto* call = assistant->content[b].get_if<types::ContentBlock::ToolCall>();
        if (call != nullptr) open_.push_back(OpenCall{call->id, b});
    }
}

bool PairingPlanner::pairs_all() const {
    if (!results_.empty() || !calls_.empty() || !sorted_) return false;
    // What closing the last reply now would add.
    if (std::any_of(open_.begin(), open_.end(), [](const OpenCall& c) { return !c.answered; })) return false;
    return moved_.empty() || seen_ == 0 || moved_.front() > last_;
}

PairingPlan PairingPlanner::finish() && {
    close_reply();
    PairingPlan out;
    // Replies close in message order, each listing its calls in block order.
    assert(std::is_sorted(calls_.begin(), calls_.end()));
    assert(!keep_order_ || order_.size() == count_);
    out.results = std::move(results_);
    out.calls = std::move(calls_);
    if (!sorted_) out.order = std::move(order_);
    return out;
}

std::optional<types::Context> paired_tool_calls(const types::Context& context) {
    const PairingPlan plan = tool_pairing::plan_pairs(tool_pairing::items_of(context.messages));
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
    PairingPlan plan = tool_pairing::plan_pairs(items);
    if (!plan.order.empty()) return std::move(plan.order);
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

}  // namespace ralo_ai::api
