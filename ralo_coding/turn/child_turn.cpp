#include "ralo_coding/turn/child_turn.hpp"

#include "ralo_coding/turn/prompt_attempts.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace ralo_coding::child_turn {

using session_runner::AgentMessage;
using session_runner::AgentSession;
using session_runner::PromptMode;

std::string_view status_text(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::Queued: return "queued";
        case AgentStatus::Running: return "running";
        case AgentStatus::Completed: return "completed";
        case AgentStatus::Failed: return "failed";
        case AgentStatus::Interrupted: return "interrupted";
    }
    return "failed";
}

bool is_finished(AgentStatus status) noexcept {
    return status != AgentStatus::Queued && status != AgentStatus::Running;
}

TurnOutcome turn_outcome(AgentSession& child) {
    using ralo_ai::types::StopReason;
    const auto messages = child.with_manager([](auto& manager) { return manager.build_session_context().messages; });
    const ralo_ai::types::AssistantMessage* last = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend() && !last; ++it) {
        last = it->get_if<AgentMessage::Assistant>();
    }
    if (!last) return {AgentStatus::Failed, std::nullopt, "the child returned no assistant message"};
    if (last->stop_reason == StopReason::Error) {
        return {AgentStatus::Failed, std::nullopt, last->error_message.value_or("the child request failed")};
    }
    if (last->stop_reason == StopReason::Aborted) return {AgentStatus::Interrupted, std::nullopt, "interrupted"};
    std::string text = last->text();
    if (ralo_ai::unicode::is_blank(text)) {
        return {AgentStatus::Failed, std::nullopt, "the child returned an empty result"};
    }
    return {AgentStatus::Completed, std::move(text), std::nullopt};
}

namespace {

std::uint64_t child_turn_growth(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }
double child_turn_growth(double before, double after) { return after > before ? after - before : 0.0; }

// Shared by the turn and its watcher. Once the turn has stopped the watcher
// it never aborts the child again, so a later turn is never hit by it; a
// watcher that fired while the turn was starting is seen by the turn once
// the child's fresh token is in place.
struct ChildWatch {
    std::mutex mu;
    bool fired = false;
    bool stopped = false;

    void fire(AgentSession& child) {
        std::lock_guard lock(mu);
        if (stopped) return;
        fired = true;
        child.abort();
    }
    bool has_fired() {
        std::lock_guard lock(mu);
        return fired;
    }
    void stop() {
        std::lock_guard lock(mu);
        stopped = true;
    }
};

ralo_runtime::Task<void> child_turn_watcher(std::shared_ptr<AgentSession> child, std::shared_ptr<ChildWatch> watch,
                                            std::optional<std::uint64_t> timeout_ms,
                                            std::optional<ralo_runtime::CancellationToken> cancel) {
    if (timeout_ms && cancel) {
        // Ends early (false) on the token; either way the child is aborted.
        auto sleep = ralo_runtime::sleep_for(std::chrono::milliseconds(*timeout_ms), *cancel);
        co_await std::move(sleep);
    } else if (timeout_ms) {
        auto sleep = ralo_runtime::sleep_for(std::chrono::milliseconds(*timeout_ms));
        co_await std::move(sleep);
    } else {
        auto wait = cancel->cancelled();
        co_await std::move(wait);
    }
    watch->fire(*child);
}

// The prompt run's steps on the child: the message stored, the loop run
// with the transient-failure retry and the automatic compaction, the
// running mark cleared. Returns without running when the child is already
// running (the prompt is then queued as steering).
ralo_runtime::Task<void> child_turn_run(std::shared_ptr<AgentSession> child, std::string prompt,
                                        std::shared_ptr<ChildWatch> watch, std::optional<ralo_runtime::CancellationToken> cancel,
                                        StopCheck stop) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    AgentMessage message = AgentMessage::user(std::move(prompt), now);
    child->cancel_warming();
    if (!child->try_set_running()) {
        child->queue_steering_with_mode(std::move(message), PromptMode::Normal);
        co_return;
    }
    // Clears the mark however the run ends, also when its task is cancelled.
    struct RunningMark {
        std::shared_ptr<AgentSession> session;
        ~RunningMark() { session->set_running(false); }
    } mark{child};

    const auto token = child->fresh_run_token();
    // An abort that landed before this token existed cancelled the previous
    // one only: look again now that this run can be stopped.
    if ((watch && watch->has_fired()) || (cancel && cancel->is_cancelled()) || (stop && stop())) child->abort();
    child->with_manager([&](auto& manager) {
        try {
            manager.append_message(message);
        } catch (const std::exception& e) {
            // The turn goes on with the prompt in memory.
            child->report_write_error(e);
        }
    });
    auto attempts = session_runner::run_prompt_attempts(
        child, token, std::make_shared<session_runner::PromptModeCell>(PromptMode::Normal));
    co_await std::move(attempts);
    if (child->settings().cache_warming == settings::CacheWarmingMode::Streaming) child->cancel_warming();
}

}  // namespace

Usage usage_delta(const Usage& before, const Usage& after) {
    Usage d;
    d.input = child_turn_growth(before.input, after.input);
    d.output = child_turn_growth(before.output, after.output);
    d.cache_read = child_turn_growth(before.cache_read, after.cache_read);
    d.cache_write = child_turn_growth(before.cache_write, after.cache_write);
    d.cache_write_1h = child_turn_growth(before.cache_write_1h, after.cache_write_1h);
    d.total_tokens = child_turn_growth(before.total_tokens, after.total_tokens);
    d.cost.input = child_turn_growth(before.cost.input, after.cost.input);
    d.cost.output = child_turn_growth(before.cost.output, after.cost.output);
    d.cost.cache_read = child_turn_growth(before.cost.cache_read, after.cost.cache_read);
    d.cost.cache_write = child_turn_growth(before.cost.cache_write, after.cost.cache_write);
    d.cost.total = child_turn_growth(before.cost.total, after.cost.total);
    if (after.reasoning) {
        d.reasoning = before.reasoning ? child_turn_growth(*before.reasoning, *after.reasoning) : *after.reasoning;
    }
    d.cache_read_available = after.cache_read_available;
    return d;
}

ralo_runtime::Task<std::pair<Usage, TurnOutcome>> run_child_turn(
    std::weak_ptr<AgentSession> parent, std::shared_ptr<AgentSession> child, std::string prompt,
    std::optional<std::uint64_t> timeout_ms, std::optional<ralo_runtime::CancellationToken> cancel, StopCheck stop) {
    std::shared_ptr<ChildWatch> watch;
    ralo_runtime::JoinHandle<void> watcher;
    if (timeout_ms || cancel) {
        watch = std::make_shared<ChildWatch>();
        watcher = ralo_runtime::spawn(child_turn_watcher(child, watch, timeout_ms, cancel));
    }
    const Usage before = child->totals();
    try {
        auto run = child_turn_run(child, std::move(prompt), watch, cancel, std::move(stop));
        co_await std::move(run);
    } catch (const std::exception&) {
        // The turn never fails: what it left in the transcript is its outcome.
    }
    if (watch) {
        watch->stop();
        watcher.abort();
    }
    const Usage delta = usage_delta(before, child->totals());
    if (auto owner = parent.lock()) owner->record_subagent_usage(delta);
    co_return std::pair{delta, turn_outcome(*child)};
}

}  // namespace ralo_coding::child_turn
