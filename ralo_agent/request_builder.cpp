#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/api/reply_room.hpp"

#include <atomic>
#include <iterator>
#include <span>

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

// A lineage id no other builder of this process uses.
std::uint64_t new_lineage() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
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
    if (unanswered_ && converted_ < context.messages.size()) {
        // A failed reply ended the messages converted so far and was left out
        // as having nothing after it; what comes now (the user's words, a
        // result of one of its calls) may put it back, so the list is
        // converted anew.
        forget();
    }
    if (!request_ || converted_ > context.messages.size()) {
        request_ = std::make_shared<Context>();
        converted_ = 0;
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
    auto added = message::convert_to_llm(Messages(context.messages).subspan(converted_));
    if (lineage_ == 0) {
        lineage_ = request_builder::new_lineage();
        bytes_ = 0;
    }
    for (const auto& m : added) bytes_ = ralo_ai::types::saturating_add(bytes_, ralo_ai::api::message_request_bytes(m));
    request_->messages.insert(request_->messages.end(), std::make_move_iterator(added.begin()),
                              std::make_move_iterator(added.end()));
    converted_ = context.messages.size();
    unanswered_ = message::unanswered_failed_reply(context.messages);
    request_builder::set_call_parts(*request_, context);
    request_->ledger.set(ralo_ai::types::MessageLedger{lineage_, request_->messages.size(), bytes_});
    return request_;
}

void RequestBuilder::forget() noexcept {
    request_.reset();
    converted_ = 0;
    unanswered_ = false;
    lineage_ = 0;
    bytes_ = 0;
}

}  // namespace ralo_agent::agent_loop
