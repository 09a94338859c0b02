#pragma once

// The registry and scheduler of a session's child agents: one record per
// child, each turn a background task (at most four at once), interrupts,
// name lookup and waiting until one of several children has finished.

#include "ralo_coding/turn/child_turn.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/semaphore.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/watch.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::subagents {

using child_turn::AgentStatus;
using Json = ralo_runtime::json::Value;

inline constexpr std::size_t kMaxRunningTurns = 4;
inline constexpr std::size_t kMaxChildren = 16;

struct AgentState {
    AgentStatus status = AgentStatus::Queued;
    std::optional<std::string> result;
    std::optional<std::string> error;
};

// A copy of one record taken under its state lock.
struct AgentInfo {
    std::string id;
    std::string task_name;
    std::string canonical_path;
    AgentStatus status = AgentStatus::Queued;
    std::optional<std::string> result;
    std::optional<std::string> error;

    // {"id","taskName","canonicalPath","status"[,"result"][,"error"]}.
    Json to_json() const;
};

struct WaitOutcome {
    bool timed_out = false;
    std::vector<AgentInfo> agents;

    // {"timedOut","agents"}.
    Json to_json() const;
};

struct AgentRecord {
    std::string id;  // the child store's session id
    std::string task_name;
    std::string canonical_path;  // "/root/{task_name}"
    std::shared_ptr<session_runner::AgentSession> session;
    mutable std::mutex state_mu;
    AgentState state;
    // Under `state_mu`: the number of the last turn queued for this child.
    // A turn task whose number is no longer the latest belongs to a turn
    // that was interrupted and followed up: it neither runs nor records.
    std::uint64_t turn = 0;
    // Held by a turn task while its run may still be going on, so the next
    // turn starts only once an aborted run has ended (a run still ending
    // would otherwise take the new prompt as steering and lose it).
    ralo_runtime::AsyncSemaphore run_slot{1};

    AgentInfo snapshot() const;
};

// Under the record's state lock: the record queued for its next turn, with
// result and error cleared; the number to give `start_turn`.
std::uint64_t queue_turn_locked(AgentRecord& record);

// Interrupts one child if it is queued or running: status interrupted,
// error "interrupted", its session's run aborted. Signals nothing.
void interrupt_record(AgentRecord& record);

class SubagentRuntime : public std::enable_shared_from_this<SubagentRuntime> {
public:
    static std::shared_ptr<SubagentRuntime> create(std::weak_ptr<session_runner::AgentSession> session);

    SubagentRuntime(const SubagentRuntime&) = delete;
    SubagentRuntime& operator=(const SubagentRuntime&) = delete;

    const std::weak_ptr<session_runner::AgentSession>& session() const noexcept { return session_; }

    // Starts one child turn as a detached task and returns at once; the
    // caller has queued the record with `queue_turn_locked`, which gave `turn`.
    static void start_turn(std::shared_ptr<SubagentRuntime> runtime, std::shared_ptr<AgentRecord> record,
                           std::string prompt, std::uint64_t turn);

    // Wakes every waiter: some record changed.
    void signal_activity();

    // The record entered under exactly `target` (id, task name or canonical
    // path); "unknown subagent target '{}'" otherwise.
    std::shared_ptr<AgentRecord> resolve(std::string_view target) const;

    void interrupt_all();
    // interrupt_all, then every record forgotten.
    void reset();

    // Waits until one target has finished or the (clamped) timeout passes.
    // Throws "targets must contain at least one subagent", the unknown
    // target's error, or "wait cancelled" when `cancel` fires meanwhile.
    ralo_runtime::Task<WaitOutcome> wait(std::vector<std::string> targets, std::uint64_t timeout_ms,
                                         ralo_runtime::CancellationToken cancel);

    // Snapshots of every record in creation order.
    std::vector<AgentInfo> list() const;

    // The spawn lock: held for the whole creation of one child.
    std::mutex& spawn_lock() noexcept { return spawn_mu_; }
    // Under the record-list lock: the limit's error text or the duplicate
    // name's, none when a child of this name may be created.
    std::optional<std::string> refuse_spawn(std::string_view task_name) const;
    // Appends the record and enters it under its three names.
    void register_record(std::shared_ptr<AgentRecord> record);

private:
    explicit SubagentRuntime(std::weak_ptr<session_runner::AgentSession> session);

    static ralo_runtime::Task<void> turn_task(std::shared_ptr<SubagentRuntime> runtime,
                                              std::shared_ptr<AgentRecord> record, std::string prompt,
                                              std::uint64_t turn);

    std::weak_ptr<session_runner::AgentSession> session_;
    std::shared_ptr<ralo_runtime::AsyncSemaphore> permits_;
    ralo_runtime::WatchSender<std::uint64_t> activity_;
    mutable std::mutex records_mu_;
    std::vector<std::shared_ptr<AgentRecord>> records_;
    mutable std::mutex targets_mu_;
    std::map<std::string, std::shared_ptr<AgentRecord>, std::less<>> by_target_;
    std::mutex spawn_mu_;
};

}  // namespace ralo_coding::subagents
