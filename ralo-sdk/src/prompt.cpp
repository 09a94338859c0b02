/*
 * Takes prompts for a session and drives the agent through them. accept_prompt either queues a
 * prompt into the work in progress or claims the busy flag, after which the caller must start
 * run_prompt. That coroutine takes the run lock, stores the message, repeats the agent loop after
 * transient errors, compacts the session if needed and finally announces that the agent has
 * settled. PromptRunEnd undoes the shared marks on every way out, including cancellation.
 */
#include "ralo_sdk/session.hpp"
#include "ralo_sdk/event_json.hpp"

#include "ralo_agent/agent_loop.hpp"
#include "ralo_coding/retry_policy.hpp"
#include "ralo_runtime/runtime.hpp"

#include <chrono>
#include <limits>

namespace ralo_sdk::session {

using ralo_coding::session_runner::AgentMessage;
using ralo_coding::session_runner::PromptMode;
using ralo_coding::session_runner::PromptModeCell;

namespace {

// Empty text counts as blank too, since nothing is found in it.
bool prompt_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::int64_t prompt_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The error text of an attempt: that of its last failed reply, if any.
std::optional<std::string> attempt_error(const std::vector<AgentMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto* reply = it->get_if<AgentMessage::Assistant>();
        if (reply && reply->stop_reason == ralo_ai::types::StopReason::Error) {
            // A failed reply without a message gives an empty string rather than nullopt, so the
            // attempt still counts as failed.
            return reply->error_message.value_or(std::string());
        }
    }
    return std::nullopt;
}

// base × 2^n, capped; the cap also when the product overflows.
std::uint64_t retry_delay_ms(std::uint64_t base, std::uint32_t n, std::uint64_t cap) {
    // Shifting a 64-bit value by 64 or more is undefined, so this test must come first.
    if (n >= 64) return cap;
    // True when the shift would push bits out at the top. With base 2000 and cap 60000, n = 3
    // gives 16000, while n = 5 gives 64000 and is cut to 60000.
    if (base != 0 && base > (std::numeric_limits<std::uint64_t>::max() >> n)) return cap;
    return std::min(base << n, cap);
}

// Whatever way a run ends (also by the cancellation of its awaitable), it
// clears the running mark it set and the busy flag.
struct PromptRunEnd {
    std::shared_ptr<AgentSession> agent;
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<std::atomic<std::uint64_t>> unsettled;
    // Set only by a run that took the running mark itself; one that joined another run must leave
    // that run's mark alone.
    bool set_running = false;
    // Makes settled() take effect once, so the destructor can call it again without lowering the
    // count twice.
    bool counted = true;
    PromptRunEnd(std::shared_ptr<AgentSession> a, std::shared_ptr<std::atomic<bool>> b,
                 std::shared_ptr<std::atomic<std::uint64_t>> u)
        : agent(std::move(a)), busy(std::move(b)), unsettled(std::move(u)) {
        unsettled->fetch_add(1);
    }
    PromptRunEnd(const PromptRunEnd&) = delete;
    PromptRunEnd& operator=(const PromptRunEnd&) = delete;
    // The run's "agent_settled" has been sent.
    void settled() {
        if (counted) unsettled->fetch_sub(1);
        counted = false;
    }
    ~PromptRunEnd() {
        if (set_running) agent->set_running(false);
        busy->store(false);
        settled();
    }
};

}  // namespace

namespace {

// The task of a detached prompt owns its session until the run ends.
ralo_runtime::Task<void> detached_prompt_run(std::shared_ptr<Session> session, PromptArgs args) {
    auto run = session->run_prompt(std::move(args));
    co_await std::move(run);
}

}  // namespace

AgentMessage user_message(const PromptArgs& args) {
    using ralo_ai::types::ContentBlock;
    using ralo_ai::types::UserContent;
    const auto now = prompt_now_ms();
    if (args.images.empty()) return AgentMessage::user(args.message, now);
    UserContent::Blocks blocks;
    // An image prompt without text gets no empty text block; otherwise the text comes before the
    // images.
    if (!args.message.empty()) blocks.push_back(ContentBlock::text(args.message));
    for (const auto& image : args.images) blocks.push_back(ContentBlock::image(image.data, image.mime_type));
    return ralo_ai::types::UserMessage{UserContent(std::move(blocks)), now};
}

// Started means the busy flag is now held on behalf of the caller, and run_prompt is what releases
// it. Queued means the message has already been handed over and nothing more is to be done.
PromptDisposition Session::accept_prompt(const PromptArgs& args) {
    if (prompt_blank(args.message) && args.images.empty()) throw SdkError::from_message("prompt message is empty");
    bool expected = false;
    // The busy flag is claimed only if the agent is not running and the exchange succeeds, so the
    // queueing and throwing paths below leave it as it was.
    if (agent_->is_running() || !busy_->compare_exchange_strong(expected, true)) {
        if (!args.streaming_behavior) {
            throw SdkError::from_message(
                "agent is streaming: pass streamingBehavior \"steer\" or \"followUp\"");
        }
        if (*args.streaming_behavior == StreamingBehavior::Steer) {
            agent_->queue_steering_with_mode(user_message(args), PromptMode::Normal);
        } else {
            agent_->queue_follow_up_with_mode(user_message(args), PromptMode::Normal);
        }
        return PromptDisposition::Queued;
    }
    return PromptDisposition::Started;
}

ralo_runtime::Task<void> Session::prompt_with(PromptArgs args) {
    if (accept_prompt(args) == PromptDisposition::Queued) co_return;
    auto self = shared_from_this();
    auto run = run_prompt(std::move(args));
    co_await std::move(run);
}

// Acceptance happens in the calling thread before anything is spawned, so a blank or refused
// prompt throws straight to the caller.
void Session::prompt_detached(PromptArgs args) {
    if (accept_prompt(args) == PromptDisposition::Queued) return;
    ralo_runtime::spawn(detached_prompt_run(shared_from_this(), std::move(args)));
}

ralo_runtime::Task<void> Session::run_prompt(PromptArgs args) {
    auto self = shared_from_this();
    const auto& agent = agent_;
    // Created before the wait for the lock, so a run still waiting is already counted as unsettled
    // and is cleaned up if cancelled there.
    PromptRunEnd end{agent, busy_, unsettled_};
    {
        auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(run_lock_);
        auto message = user_message(args);
        const PromptMode mode = agent->prompt_mode_for(args.message);
        agent->cancel_warming();

        // Runs of this session are serialised by the run lock, so a set mark
        // means a run that does not go through it; the prompt joins that one.
        // One test-and-set: a child turn marking the session at the same
        // moment cannot slip between the test and the set.
        const bool was_running = !agent->try_set_running();
        if (was_running) {
            agent->queue_steering_with_mode(std::move(message), mode);
        } else {
            // Noted at once, so that an exception or cancellation from here on clears the mark.
            end.set_running = true;
            const auto token = agent->fresh_run_token();
            // On this branch the message is handed over only here, so the append has to precede
            // the building of the context.
            agent->with_manager([&](auto& manager) {
                try {
                    manager.append_message(message);
                } catch (const std::exception&) {
                    // The run goes on; the stored session lacks the prompt.
                }
            });
            ralo_agent::config::AgentEventSink sink = [agent](ralo_agent::events::AgentEvent event) {
                agent->handle_event(std::move(event));
            };
            // The cell is shared with the loop's config, and a retry reads the mode from it again
            // instead of reusing the first value.
            auto cell = std::make_shared<PromptModeCell>(mode);
            auto config = agent->loop_config(cell);
            auto context = agent->build_context_for(mode);
            std::uint32_t attempts = 0;
            for (;;) {
                auto loop = ralo_agent::agent_loop::run_agent_loop_continue(context, config, token, sink);
                const auto added = co_await std::move(loop);
                const auto error = attempt_error(added);
                // Read anew after each attempt, so changed retry settings apply to the next
                // decision.
                const auto settings = agent->settings();
                const auto& retry = settings.retry;
                // attempts counts retries, not runs: with max_retries at 3 the loop runs at most
                // four times. A successful attempt, a lasting error or a cancelled token ends it
                // sooner.
                if (!error || !retry.enabled || attempts >= retry.max_retries ||
                    !ralo_coding::session_runner::is_transient(*error) || token.is_cancelled()) {
                    break;
                }
                // Uses the count before it is raised: with a base of 1000 the waits are 1000, 2000
                // and 4000 ms, while the events number them 1, 2 and 3.
                const auto delay = retry_delay_ms(retry.base_delay_ms, attempts, retry.max_agent_delay_ms);
                ++attempts;
                agent->emit(ralo_coding::session_runner::Retry{attempts, retry.max_retries, delay, *error});
                auto wait = ralo_runtime::sleep_for(std::chrono::milliseconds(delay), token);
                if (!co_await std::move(wait)) break;
                context = agent->build_context_for(cell->get());
                // Failed replies at the end are dropped from the context so that the retry does
                // not send them back to the model. A user message followed by two failures shrinks
                // to the user message; a failure with another message after it stays.
                while (!context.messages.empty()) {
                    const auto* reply = context.messages.back().get_if<AgentMessage::Assistant>();
                    if (!reply || reply->stop_reason != ralo_ai::types::StopReason::Error) break;
                    context.messages.pop_back();
                }
                // The model and its options may have changed during the wait, so the next attempt
                // takes the current ones.
                config.model = agent->model();
                config.thinking_level = agent->thinking_level();
                config.fast_mode = agent->fast_mode();
            }
            const auto settings = agent->settings();
            const auto messages = agent->with_manager([](auto& m) { return m.build_session_context().messages; });
            // Done while the run lock and the running mark are still held, so prompts arriving
            // meanwhile are queued or refused and do not start a run on a session being compacted.
            if (ralo_coding::session_runner::auto_compaction_needed(settings, messages, agent->model(),
                                                                    token.is_cancelled())) {
                auto compaction = agent->compact(std::nullopt, true);
                co_await std::move(compaction);
            }
            agent->set_running(false);
            // The mark is already cleared; clearing it again in the destructor could remove one
            // that another run has set since.
            end.set_running = false;
            if (agent->settings().cache_warming == ralo_coding::settings::CacheWarmingMode::Streaming) {
                agent->cancel_warming();
            }
        }
        busy_->store(false);
    }
    emit(events::agent_settled());
    // Lowered only after the event is out, so a non-zero count also covers runs whose event is
    // still due.
    end.settled();
}

}  // namespace ralo_sdk::session
