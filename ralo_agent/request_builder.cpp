#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/lineage.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>

namespace ralo_agent::agent_loop {
namespace request_builder {

using ralo_ai::types::Context;

void set_call_parts(Context& request, const config::AgentContext& context) {
    request.tools.clear();
    request.tools.reserve(context.tools.size());
    for (const auto& tool : context.tools) {
        if (tool) request.tools.push_back(tool->to_def());
    }
    request.system_prompt = context.system_prompt;
    request.replacement_history = context.provider_items;
}

// Whether `messages` converted whole give `request`, down to the bytes a
// request would carry: what a builder's shortcut must hold to.
[[maybe_unused]] bool converts_to(std::span<const message::AgentMessage> messages,
                                  const std::vector<ralo_ai::types::Message>& request) {
    const auto whole = message::convert_to_llm(messages);
    if (whole.size() != request.size()) return false;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (!ralo_ai::stream::same_message(whole[i], request[i])) return false;
    }
    return true;
}

// Whether a sum saturated: what was added to it can no longer be taken off.
bool saturated(const ralo_ai::types::ImageTally& t) noexcept {
    const auto full = [](std::uint64_t n) { return n == UINT64_MAX; };
    return full(t.count) || full(t.result_count) || std::any_of(t.tokens.begin(), t.tokens.end(), full) ||
           std::any_of(t.result_tokens.begin(), t.result_tokens.end(), full);
}

// Takes `part` (added to `from` earlier, none of it saturated) off `from`.
void take_off(ralo_ai::types::ImageTally& from, const ralo_ai::types::ImageTally& part) noexcept {
    from.count -= part.count;
    from.result_count -= part.result_count;
    for (std::size_t i = 0; i < from.tokens.size(); ++i) {
        from.tokens[i] -= part.tokens[i];
        from.result_tokens[i] -= part.result_tokens[i];
    }
}

}  // namespace request_builder

std::shared_ptr<const ralo_ai::types::Context> RequestBuilder::build(
    const config::AgentContext& context, const config::AgentLoopConfig& config,
    const std::vector<message::AgentMessage>* transformed) {
    using ralo_ai::types::Context;
    using Messages = std::span<const message::AgentMessage>;
    if (transformed || !(config.convert_to_llm == config::default_convert_to_llm())) {
        // A custom conversion sees the whole list at every call.
        forget();
        auto request = std::make_shared<Context>();
        request->messages = config.convert_to_llm(transformed ? Messages(*transformed) : Messages(context.messages));
        request_builder::set_call_parts(*request, context);
        return request;
    }
    const auto unconverted = Messages(context.messages).subspan(std::min(converted_.size(), context.messages.size()));
    if (std::any_of(unconverted.begin(), unconverted.end(), message::refuses_prompt)) {
        // A refusal takes the prompt before it out of the request, which
        // may be one converted already.
        forget();
    }
    if (unanswered_ && converted_.size() < context.messages.size()) {
        // A failed reply ended the messages converted so far and was left out
        // as having nothing after it; what comes now (the user's words, a
        // result of one of its calls) may put it back, so the list is
        // converted anew.
        forget();
    }
    if (!request_ || converted_.size() > context.messages.size()) {
        request_ = std::make_shared<Context>();
        converted_.clear();
        lineage_ = 0;
    } else if (request_.use_count() != 1) {
        // The last call still holds its request, which must not change under
        // it: the new one starts from a copy of the messages.
        auto fresh = std::make_shared<Context>();
        fresh->messages = request_->messages;
        request_ = std::move(fresh);
    } else {
        // The call that held it let go on another thread: see its last reads
        // before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    const std::size_t from = converted_.size();
    auto added = message::convert_to_llm(Messages(context.messages).subspan(from));
    if (lineage_ == 0) {
        lineage_ = ralo_ai::types::new_lineage();
        base_ = 0;
        base_count_ = 0;
        bytes_ = 0;
        images_ = {};
    }
    for (const auto& m : added) {
        bytes_ = ralo_ai::types::saturating_add(bytes_, ralo_ai::api::message_request_bytes(m));
        ralo_ai::api::add_tally(images_, ralo_ai::api::message_image_tally(m));
    }
    request_->messages.insert(request_->messages.end(), std::make_move_iterator(added.begin()),
                              std::make_move_iterator(added.end()));
    converted_.insert(converted_.end(), context.messages.begin() + static_cast<std::ptrdiff_t>(from),
                      context.messages.end());
    unanswered_ = message::unanswered_failed_reply(context.messages);
    request_builder::set_call_parts(*request_, context);
    request_->ledger.set(ralo_ai::types::MessageLedger{lineage_, request_->messages.size(), bytes_, images_,
                                                        ralo_ai::api::tools_request_bytes(request_->tools), base_,
                                                        base_count_});
    // The shortcut's rule: what was kept and what was added convert as the
    // whole context does.
    assert(request_builder::converts_to(Messages(context.messages), request_->messages));
    return request_;
}

void RequestBuilder::forget() noexcept {
    request_.reset();
    std::vector<message::AgentMessage>().swap(converted_);
    unanswered_ = false;
    lineage_ = 0;
    base_ = 0;
    base_count_ = 0;
    bytes_ = 0;
    images_ = {};
}

void RequestBuilder::follow(const config::AgentContext& context) {
    if (!request_) return;
    const auto& messages = context.messages;
    const std::size_t limit = std::min(converted_.size(), messages.size());
    std::size_t same = 0;
    while (same < limit && converted_[same].same_record(messages[same])) ++same;
    if (same < converted_.size() && !go_on_from(same)) {
        forget();
        return;
    }
    // The shortcut's rule: the same records convert to what was converted.
    assert(request_builder::converts_to(converted_, request_->messages));
}

bool RequestBuilder::go_on_from(std::size_t kept) {
    using Messages = std::span<const message::AgentMessage>;
    const Messages all(converted_);
    if (kept == 0 || lineage_ == 0 || message::unanswered_failed_reply(all.first(kept))) return false;
    const Messages left = all.subspan(kept);
    if (std::any_of(left.begin(), left.end(), message::refuses_prompt)) return false;
    if (bytes_ == UINT64_MAX || request_builder::saturated(images_)) return false;
    // Neither part's conversion depends on the other now: the request's
    // messages end with the conversion of those left behind.
    const std::size_t dropped = message::convert_to_llm(left).size();
    auto& sent = request_->messages;
    if (dropped > sent.size()) return false;
    const std::size_t count = sent.size() - dropped;
    std::uint64_t bytes = 0;
    ralo_ai::types::ImageTally images;
    for (std::size_t i = count; i < sent.size(); ++i) {
        bytes += ralo_ai::api::message_request_bytes(sent[i]);
        ralo_ai::api::add_tally(images, ralo_ai::api::message_image_tally(sent[i]));
    }
    bytes_ -= bytes;
    request_builder::take_off(images_, images);
    if (request_.use_count() != 1) {
        // The last call still holds its request.
        auto fresh = std::make_shared<ralo_ai::types::Context>();
        fresh->messages.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(count));
        request_ = std::move(fresh);
    } else {
        std::atomic_thread_fence(std::memory_order_acquire);
        sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(count), sent.end());
    }
    converted_.erase(converted_.begin() + static_cast<std::ptrdiff_t>(kept), converted_.end());
    unanswered_ = false;
    base_ = lineage_;
    base_count_ = count;
    lineage_ = ralo_ai::types::new_lineage();
    return true;
}

RequestCarry::Held RequestCarry::take() {
    std::lock_guard lock(mu_);
    if (held_) {
        Held held = std::move(*held_);
        held_.reset();
        return held;
    }
    return Held{RequestBuilder(), std::make_shared<ralo_ai::stream::RequestMemo>()};
}

std::vector<message::AgentMessage> RequestCarry::take_messages() {
    std::lock_guard lock(mu_);
    if (!held_) return {};
    return std::exchange(held_->messages, {});
}

void RequestCarry::leave(Held held) {
    std::lock_guard lock(mu_);
    held_ = std::move(held);
}

void RequestCarry::forget() {
    std::optional<Held> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(held_);
    }
}

}  // namespace ralo_agent::agent_loop
