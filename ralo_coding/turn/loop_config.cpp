#include "ralo_coding/session_runner.hpp"

#include "ralo_coding/turn/account_failover.hpp"
#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/turn/before_turn.hpp"
#include "ralo_coding/turn/retry_policy.hpp"

#include "ralo_coding/compaction/compaction.hpp"

#include "ralo_agent/request_builder.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace ralo_coding::session_runner {

namespace {

// Hook bodies are plain coroutines taking their state by value, so a frame
// never refers to a hook object the loop may drop meanwhile.
ralo_runtime::Task<std::optional<ralo_ai::stream::ResolvedCredential>> loop_config_credential(
    std::shared_ptr<AgentSession> session, std::string provider) {
    auto pending = session->resolve_credential(std::move(provider));
    co_return co_await std::move(pending);
}

ralo_runtime::Task<std::vector<AgentMessage>> loop_config_drain(std::shared_ptr<AgentSession> session,
                                                                std::shared_ptr<PromptQueue> queue,
                                                                bool one_at_a_time) {
    auto taken = drain_queue(*queue, one_at_a_time);
    session->emit_queues();  // also when nothing was taken
    co_return taken;
}

// A digest of a request's first and last two messages: what a compaction
// or new content changes.
std::size_t request_digest(const ralo_ai::types::Context& context) {
    std::size_t digest = 0;
    const auto mix = [&](const ralo_ai::types::Message& m) {
        const std::size_t h = std::hash<std::string>{}(ralo_runtime::json::to_compact(m.to_json()));
        digest ^= h + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
    };
    const auto& messages = context.messages;
    if (!messages.empty()) mix(messages.front());
    for (std::size_t i = messages.size() > 2 ? messages.size() - 2 : 1; i < messages.size(); ++i) mix(messages[i]);
    return digest;
}

// Every call of a run asks for no more reply than the room its input leaves
// in the model's window, the input counted as the larger of the request's
// own estimate and the session's count, which starts from the usage the
// service last reported and so follows its tokenizer. A request whose
// input alone is larger than the window is not sent: it fails in words
// that make the run compact and ask again. A call whose reply limit
// cannot hold a thinking budget and an answer goes without thinking, and
// the session's listener is told so.
ralo_ai::stream::StreamFn within_window(std::shared_ptr<AgentSession> session, ralo_ai::stream::StreamFn inner) {
    return [session = std::move(session), inner = std::move(inner)](
               const ralo_ai::model::Model& model, const ralo_ai::types::Context& context,
               const ralo_ai::stream::StreamOptions& options) -> ralo_ai::event::EventStream {
        if (model.context_window == 0) return inner(model, context, options);
        auto& count = session->service_count();
        // The reply to the last request sent tells how its service counts.
        for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
            if (const auto* reply = it->get_if<ralo_ai::types::AssistantMessage>()) {
                if (reply->stop_reason != ralo_ai::types::StopReason::Error &&
                    reply->stop_reason != ralo_ai::types::StopReason::Aborted) {
                    const auto& u = reply->usage;
                    count.answered(model, u.input + u.cache_read + u.cache_write, reply->timestamp);
                }
                break;
            }
        }
        // Images counted by the service's own rule, apart from the text.
        const auto parts = ralo_ai::api::estimate_request_parts(context, model.api);
        const std::uint64_t estimate = parts.total();
        const std::uint64_t request = count.scaled(model, estimate, parts.images);
        // A service that stated or showed a smaller window than the
        // catalog's holds to that one.
        const ralo_ai::model::Model held = count.held(model);
        // Over the window by an estimate no count of the service confirms
        // yet, and not surely so: sent with the least reply, and its answer
        // tells the service's count. Asked only where the answer decides
        // something (a request near the window), as its plain-text count
        // reads the whole request.
        std::optional<bool> unconfirmed_known;
        const auto unconfirmed = [&] {
            if (!unconfirmed_known) {
                unconfirmed_known =
                    !count.confirmed(model) && may_fit_unconfirmed(held, request, plain_text_tokens(context));
            }
            return *unconfirmed_known;
        };
        if (request > held.context_window && !unconfirmed()) {
            count.not_sent();
            throw ralo_runtime::Error(fmt::format(
                "The request is larger than the model's context window: about {} tokens, and {}/{} holds {}. "
                "Compact the conversation, shorten the prompt or switch to a model with a larger window.",
                request, model.provider, model.id, held.context_window));
        }
        const std::uint64_t counted_by_session = session->context_estimate(count.ratio(model));
        const std::uint64_t wanted = options.max_tokens.value_or(model.max_tokens);
        const std::uint64_t upper = std::max(request, counted_by_session);
        std::uint64_t limit = ralo_ai::api::reply_token_limit(held, options.max_tokens, upper);
        // Short of a useful reply by the guess alone: the least reply, or
        // the room the guess leaves when that is more.
        const std::uint64_t room = ralo_ai::api::reply_room(held, upper);
        if (room < std::min(wanted, ralo_ai::api::useful_reply_tokens(held)) && unconfirmed()) {
            const std::uint64_t least = std::min(kLeastUnconfirmedReply, ralo_ai::api::useful_reply_tokens(held));
            limit = std::min(wanted, std::max(least, room));
        }
        ralo_ai::stream::StreamOptions call = options;
        if (limit < wanted) call.max_tokens = limit;
        // The adapter sends this limit; a thinking budget must stay below
        // it with room for an answer, or the call goes without thinking.
        const std::uint64_t sent = std::min(limit, wanted);
        if (sent < ralo_ai::api::kLeastThinkingReply &&
            ralo_ai::api::sends_thinking_budget(model, options.thinking_level)) {
            call.thinking_level = ralo_ai::types::ThinkingLevel::Off;
            session->emit(SessionEvent(ReasoningEffortFallback{
                ralo_ai::types::ThinkingLevel::Off,
                fmt::format("This request goes without thinking: its reply limit of {} tokens cannot hold the least "
                            "thinking budget ({} tokens) and an answer.",
                            sent, ralo_ai::api::kLeastThinkingBudget)}));
        }
        // A request the service refused is never made again as it was: the
        // run compacts, cuts or lowers the limit first, or ends here.
        const RequestShape shape{estimate, context.messages.size(), request_digest(context), std::min(limit, wanted),
                                 parts.images};
        if (count.refused_before(model, shape)) {
            count.not_sent();
            const auto stated = count.stated_input(model);
            const std::string words = count.refusal(model);
            throw ralo_runtime::Error(fmt::format(
                "The request is larger than the model's context window: {}/{} refused it as it stands{}, and no "
                "compaction or smaller reply limit made it fit the window of {}. Compact the conversation, shorten "
                "the prompt or switch to a model with a larger window.{}",
                model.provider, model.id, stated ? fmt::format(" ({} tokens by its count)", *stated) : std::string(),
                model.context_window, words.empty() ? std::string() : " The service said: " + words));
        }
        count.sent(model, shape, ralo_ai::types::now_millis());
        return inner(model, context, call);
    };
}

}  // namespace

ralo_agent::config::AgentLoopConfig AgentSession::loop_config(std::shared_ptr<PromptModeCell> mode) {
    auto self = shared_from_this();
    auto config = ralo_agent::config::AgentLoopConfig::with_stream(model(), ralo_ai::stream::stream_simple);
    config.thinking_level = thinking_level();
    config.fast_mode = fast_mode();
    config.session_id = with_manager([](auto& manager) { return manager.session_id(); });
    const auto current = settings();
    config.transport = current.transport;

    config.get_api_key = [self](std::string provider) { return loop_config_credential(self, std::move(provider)); };
    const bool steer_one = current.steering_mode == settings::QueueMode::OneAtATime;
    const bool follow_one = current.follow_up_mode == settings::QueueMode::OneAtATime;
    config.get_steering_messages = [self, queue = steering_, steer_one] {
        return loop_config_drain(self, queue, steer_one);
    };
    config.get_follow_up_messages = [self, queue = follow_up_, follow_one] {
        return loop_config_drain(self, queue, follow_one);
    };

    // One reasoning-effort state per configuration: chosen before a turn,
    // counted down after it.
    auto reasoning = new_reasoning_cell(*this);
    config.after_turn = after_turn_hook(self, mode, steer_one, follow_one, reasoning);

    ralo_ai::stream::StreamFn inner = ralo_ai::stream::stream_simple;
    if (auto own = stream_fn()) inner = std::move(*own);
    // Every model call of the run goes through the failover, whichever
    // function was chosen.
    account_failover::SwitchFn notice = [listener = listener_](ralo_ai::auth::accounts::AccountSwitch change) {
        listener(SessionEvent(std::move(change)));
    };
    config.stream_fn = within_window(self, account_failover::wrap(registry_, std::move(inner), std::move(notice)));

    // Dynamic reasoning effort and the loop kept in step with the session.
    config.before_turn = before_turn_hook(self, mode, std::move(reasoning));
    config.request_carry = request_carry_;
    return config;
}

void AgentSession::prepare_requests() {
    auto context = build_context_for(PromptMode::Normal);
    if (context.messages.empty()) return;
    auto held = request_carry_->take();
    const ralo_agent::config::AgentLoopConfig config;  // the conversion a run uses
    const auto request = held.builder.build(context, config, nullptr);
    (void)held.memo->fitting().fitted(*request, model());
    request_carry_->leave(std::move(held));
}

}  // namespace ralo_coding::session_runner
