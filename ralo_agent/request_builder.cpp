#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/lineage.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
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
                                                        ralo_ai::api::tools_request_bytes(request_->tools)});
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
    bytes_ = 0;
    images_ = {};
}

void RequestBuilder::follow(const config::AgentContext& context) {
    if (!request_) return;
    const auto& messages = context.messages;
    bool same = converted_.size() <= messages.size();
    for (std::size_t i = 0; same && i < converted_.size(); ++i) same = converted_[i].same_record(messages[i]);
    if (!same) {
        forget();
        return;
    }
    // The shortcut's rule: the same records convert to what was converted.
    assert(request_builder::converts_to(converted_, request_->messages));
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
