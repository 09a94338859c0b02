#include "ralo_coding/session_runner.hpp"

#include "ralo_coding/turn/account_failover.hpp"
#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/turn/before_turn.hpp"

#include "ralo_ai/stream.hpp"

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
    config.stream_fn = account_failover::wrap(registry_, std::move(inner), std::move(notice));

    // Dynamic reasoning effort and the loop kept in step with the session.
    config.before_turn = before_turn_hook(self, mode, std::move(reasoning));
    return config;
}

}  // namespace ralo_coding::session_runner
