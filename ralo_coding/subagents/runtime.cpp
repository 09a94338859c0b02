/*
 * Keeps a session's child agents and runs their turns as background tasks. A caller queues a turn
 * under the record's state lock and hands its number to start_turn; the task compares that number
 * with the record's before it writes a status or result, so an older turn can't overwrite a newer
 * one. Changes are announced through signal_activity, on which wait looks at its records again.
 * Where both locks are held, records_mu_ is taken before a record's state_mu, and new code must
 * keep that order.
 */
#include "ralo_coding/subagents/runtime.hpp"

#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ralo_coding::subagents {

// An unset result or error leaves its key out instead of writing null, so a reader can tell "no
// answer yet" from an empty answer.
Json AgentInfo::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["taskName"] = task_name;
    out["canonicalPath"] = canonical_path;
    out["status"] = std::string(child_turn::status_text(status));
    if (result) out["result"] = *result;
    if (error) out["error"] = *error;
    return out;
}

Json WaitOutcome::to_json() const {
    Json list = Json::array();
    for (const auto& a : agents) list.push_back(a.to_json());
    Json out = Json::object();
    out["timedOut"] = timed_out;
    out["agents"] = std::move(list);
    return out;
}

// Copies status, result and error under one lock, so the three belong to the same moment.
AgentInfo AgentRecord::snapshot() const {
    std::lock_guard lock(state_mu);
    return AgentInfo{id, task_name, canonical_path, state.status, state.result, state.error};
}

// Does nothing to a finished child, whose result stays. The abort happens under the state lock: a
// follow-up needs that lock to queue its turn, so the abort can't hit the run of a newer turn.
void interrupt_record(AgentRecord& record) {
    std::lock_guard lock(record.state_mu);
    if (child_turn::is_finished(record.state.status)) return;
    record.state.status = AgentStatus::Interrupted;
    record.state.result.reset();
    record.state.error = "interrupted";
    record.session->abort();
}

// Raising the number is what retires older tasks: if turn 1 was interrupted and this returns 2,
// the task holding 1 finds 2 != 1 and stops. The first turn of a new record gets 1.
std::uint64_t queue_turn_locked(AgentRecord& record) {
    record.state = AgentState{};
    return ++record.turn;
}

SubagentRuntime::SubagentRuntime(std::weak_ptr<session_runner::AgentSession> session)
    : session_(std::move(session)),
      permits_(std::make_shared<ralo_runtime::AsyncSemaphore>(kMaxRunningTurns)),
      activity_(ralo_runtime::watch_channel<std::uint64_t>(0).first) {}

// Uses new because the constructor is private, out of reach of std::make_shared.
std::shared_ptr<SubagentRuntime> SubagentRuntime::create(std::weak_ptr<session_runner::AgentSession> session) {
    return std::shared_ptr<SubagentRuntime>(new SubagentRuntime(std::move(session)));
}

// Waiters ignore the number itself; the change wakes them and they read the records afresh.
void SubagentRuntime::signal_activity() { activity_.send(activity_.borrow() + 1); }

std::shared_ptr<AgentRecord> SubagentRuntime::resolve(std::string_view target) const {
    std::lock_guard lock(targets_mu_);
    auto it = by_target_.find(target);
    if (it == by_target_.end()) throw ralo_runtime::Error(fmt::format("unknown subagent target '{}'", target));
    return it->second;
}

void SubagentRuntime::interrupt_all() {
    // Works on a copy, so records_mu_ is not held while sessions are aborted.
    std::vector<std::shared_ptr<AgentRecord>> copy;
    {
        std::lock_guard lock(records_mu_);
        copy = records_;
    }
    for (const auto& record : copy) interrupt_record(*record);
    signal_activity();
}

void SubagentRuntime::reset() {
    // Must come before the clearing, since it finds the children through records_. Tasks still
    // ending hold their own reference to their record.
    interrupt_all();
    {
        std::lock_guard lock(records_mu_);
        records_.clear();
    }
    {
        std::lock_guard lock(targets_mu_);
        by_target_.clear();
    }
    signal_activity();
}

std::vector<AgentInfo> SubagentRuntime::list() const {
    std::lock_guard lock(records_mu_);
    std::vector<AgentInfo> out;
    out.reserve(records_.size());
    for (const auto& record : records_) out.push_back(record->snapshot());
    return out;
}

std::optional<std::string> SubagentRuntime::refuse_spawn(std::string_view task_name) const {
    std::lock_guard lock(records_mu_);
    // Finished children count too, because records leave the list only in reset: with 16 on
    // record, a 17th is refused even if all are idle.
    if (records_.size() >= kMaxChildren) return fmt::format("the subagent limit of {} has been reached", kMaxChildren);
    const bool taken = std::any_of(records_.begin(), records_.end(),
                                   [&](const std::shared_ptr<AgentRecord>& r) { return r->task_name == task_name; });
    if (taken) return fmt::format("task name '{}' already exists. Use followup_task for that child", task_name);
    return std::nullopt;
}

void SubagentRuntime::register_record(std::shared_ptr<AgentRecord> record) {
    {
        std::lock_guard lock(records_mu_);
        records_.push_back(record);
    }
    std::lock_guard lock(targets_mu_);
    // A key already present is taken over by the newer record.
    by_target_.insert_or_assign(record->id, record);
    by_target_.insert_or_assign(record->task_name, record);
    by_target_.insert_or_assign(record->canonical_path, record);
}

void SubagentRuntime::start_turn(std::shared_ptr<SubagentRuntime> runtime, std::shared_ptr<AgentRecord> record,
                                 std::string prompt, std::uint64_t turn) {
    ralo_runtime::spawn(turn_task(std::move(runtime), std::move(record), std::move(prompt), turn));
}

ralo_runtime::Task<void> SubagentRuntime::turn_task(std::shared_ptr<SubagentRuntime> runtime,
                                                    std::shared_ptr<AgentRecord> record, std::string prompt,
                                                    std::uint64_t turn) {
    // An interrupted turn may still be ending; this turn waits for it
    // without holding one of the four permits meanwhile.
    auto enter = record->run_slot.acquire();
    // Held until this coroutine returns, so it covers the whole run and the recording of its
    // outcome.
    const auto slot = co_await std::move(enter);
    auto acquire = runtime->permits_->acquire();
    auto permit = co_await std::move(acquire);
    // Interrupted while it waited (and perhaps followed up since): the
    // permit goes on to the next child.
    const auto superseded = [turn](const AgentRecord& r) {
        return r.turn != turn || r.state.status == AgentStatus::Interrupted;
    };
    {
        std::lock_guard lock(record->state_mu);
        if (superseded(*record)) co_return;
        record->state = AgentState{AgentStatus::Running, std::nullopt, std::nullopt};
    }
    runtime->signal_activity();
    // An interrupt between the status change above and the child's fresh run
    // token would only cancel the previous token: the turn looks again once
    // the new one is in place.
    child_turn::StopCheck interrupted = [record, superseded]() {
        std::lock_guard lock(record->state_mu);
        return superseded(*record);
    };
    auto turn_run = child_turn::run_child_turn(runtime->session_, record->session, std::move(prompt), std::nullopt,
                                               std::nullopt, std::move(interrupted));
    auto [usage, outcome] = co_await std::move(turn_run);
    // Given back before the outcome is recorded, so another child can start at once; the run slot
    // stays held.
    permit.reset();
    {
        std::lock_guard lock(record->state_mu);
        // The child may have been interrupted or queued again during the run; its record then
        // keeps that newer state and this outcome is dropped.
        if (!superseded(*record)) {
            record->state.status = outcome.status;
            record->state.result = std::move(outcome.result);
            record->state.error = std::move(outcome.error);
        }
    }
    runtime->signal_activity();
}

ralo_runtime::Task<WaitOutcome> SubagentRuntime::wait(std::vector<std::string> targets, std::uint64_t timeout_ms,
                                                      ralo_runtime::CancellationToken cancel) {
    if (targets.empty()) throw ralo_runtime::Error("targets must contain at least one subagent");
    std::vector<std::shared_ptr<AgentRecord>> records;
    records.reserve(targets.size());
    for (const auto& target : targets) records.push_back(resolve(target));
    // A timeout of 0 becomes 250 ms, and anything above 600000 becomes ten minutes.
    const auto clamped = std::clamp<std::uint64_t>(timeout_ms, 250, 600000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clamped);
    // Subscribed before the first snapshot, so a change that falls between a snapshot and the
    // await below still wakes the loop.
    auto activity = activity_.subscribe();
    for (;;) {
        WaitOutcome outcome;
        outcome.agents.reserve(records.size());
        // Snapshots come before the deadline check: a child that finished just as time ran out is
        // reported as finished, not as a timeout.
        for (const auto& record : records) outcome.agents.push_back(record->snapshot());
        const bool any_finished = std::any_of(outcome.agents.begin(), outcome.agents.end(),
                                              [](const AgentInfo& a) { return child_turn::is_finished(a.status); });
        if (any_finished) co_return outcome;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            outcome.timed_out = true;
            co_return outcome;
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
        auto changed = activity.changed();
        auto bounded = ralo_runtime::with_timeout(remaining, std::move(changed));
        auto raced = ralo_runtime::race(cancel, std::move(bounded));
        // An empty result means the token fired. A passed timeout is no error here: the loop goes
        // round once more and returns through the deadline check.
        const auto woke = co_await std::move(raced);
        if (!woke) throw ralo_runtime::Error("wait cancelled");
    }
}

}  // namespace ralo_coding::subagents
