#pragma once

// The live progress model of one workflow run (`RunState`): phases with a
// row per agent call, the logged lines, the run's state and error, a change
// counter that watchers follow, and the run's cancellation token. Readers
// take immutable snapshots; writers go through the operations below.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ralo_workflow::progress {

using Clock = std::chrono::steady_clock;

enum class RunStatus : std::uint8_t { Running = 0, Paused = 1, Completed = 2, Failed = 3, Stopped = 4 };
enum class AgentStatus : std::uint8_t { Queued = 0, Running = 1, Done = 2, Failed = 3, Stopped = 4, Reused = 5 };

// Completed, failed or stopped.
inline bool is_finished(RunStatus s) noexcept {
    return s == RunStatus::Completed || s == RunStatus::Failed || s == RunStatus::Stopped;
}

struct AgentSnapshot {
    std::uint32_t id = 0;
    std::string label;
    std::string prompt;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t tokens = 0;
    AgentStatus status = AgentStatus::Queued;
};

struct PhaseSnapshot {
    std::string title;
    std::vector<AgentSnapshot> agents;
    std::uint64_t tokens = 0;
};

// A snapshot carries the newest logged lines only, so that taking one costs
// the same however much a run has logged: at most this many lines and, past
// the newest line, this many bytes.
inline constexpr std::size_t snapshot_log_lines = 1000;
inline constexpr std::size_t snapshot_log_bytes = std::size_t{1} << 20;

struct RunSnapshot {
    std::vector<PhaseSnapshot> phases;
    std::vector<std::string> log;  // the newest lines, oldest first (see snapshot_log_lines)
    std::size_t log_lines = 0;     // every line logged so far
    std::optional<std::string> error;
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t tokens = 0;
    RunStatus state = RunStatus::Running;
};

// Follows a run's change counter; slow watchers see only the latest value.
class ChangeWatcher {
public:
    ChangeWatcher(ChangeWatcher&&) noexcept;
    ChangeWatcher& operator=(ChangeWatcher&&) noexcept;
    ~ChangeWatcher();
    // Waits for a counter value this watcher has not seen; false once the
    // run state is gone.
    ralo_runtime::Task<bool> changed();
    // The current counter value, which now counts as seen.
    std::uint64_t current();

private:
    friend class RunState;
    struct Impl;
    explicit ChangeWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class RunState {
public:
    // A running run whose phases have these titles (current phase: the
    // first), with a fresh run token and counter 0.
    static std::shared_ptr<RunState> create(std::vector<std::string> phase_titles);
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    const ralo_runtime::CancellationToken& run_token() const noexcept { return run_token_; }

    // Adds a queued row to the current phase; the agent's own token (a child
    // of the run token) comes back.
    ralo_runtime::CancellationToken register_agent(std::uint32_t id, std::string label, std::string prompt);
    void agent_started(std::uint32_t id);
    void agent_finished(std::uint32_t id, AgentStatus status, std::optional<std::string> summary,
                        std::optional<std::string> error, std::uint64_t tokens);
    // A fresh token when a restart of this agent was asked for; the row goes
    // back to queued.
    std::optional<ralo_runtime::CancellationToken> take_restart(std::uint32_t id);
    // Makes the phase with this exact title current, appending it if new.
    void set_phase(const std::string& title);
    std::string current_phase_title() const;
    void log(std::string line);
    // Finishes the run. Its change is the last one: later signals change
    // nothing and wake nobody.
    void finish(RunStatus state, std::optional<std::string> error);
    // The run state alone, without building a snapshot.
    RunStatus status() const;
    // Whether the change that finished the run has a counter value of at
    // most `version`, so a watcher that has seen `version` has seen it.
    bool finished_by(std::uint64_t version) const;
    // Clears the pause flag and wakes whoever waits for it; nothing when the
    // run was not paused.
    void resume();
    bool is_paused() const noexcept { return paused_.load(); }
    // Waits while the run is paused and its token is not cancelled.
    ralo_runtime::Task<void> wait_while_paused();

    // Drops the cached snapshot, increases the change counter and wakes its
    // watchers.
    void changed();
    std::uint64_t version() const;
    ChangeWatcher subscribe() const;
    std::shared_ptr<const RunSnapshot> snapshot() const;

private:
    struct AgentRecord {
        std::uint32_t id = 0;
        std::string label;
        std::string prompt;
        std::optional<std::string> summary;
        std::optional<std::string> error;
        std::optional<Clock::time_point> started;
        std::chrono::nanoseconds duration{0};
        std::uint64_t tokens = 0;
        AgentStatus status = AgentStatus::Queued;
        bool restart_requested = false;
        ralo_runtime::CancellationToken token;
    };
    struct PhaseRecord {
        std::string title;
        std::vector<AgentRecord> agents;
    };
    struct Inner {
        std::vector<PhaseRecord> phases;
        std::vector<std::string> log;
        std::optional<std::string> error;
        Clock::time_point started;
        std::optional<Clock::time_point> finished;
        std::size_t current = 0;
        RunStatus state = RunStatus::Running;
    };
    struct Signals;

    RunState();
    AgentRecord* find_row(std::uint32_t id);
    void signal(bool finishing);

    ralo_runtime::CancellationToken run_token_;
    mutable std::mutex inner_mu_;
    Inner inner_;
    mutable std::mutex cache_mu_;
    mutable std::optional<std::pair<std::uint64_t, std::shared_ptr<const RunSnapshot>>> cache_;
    std::atomic<bool> paused_{false};
    std::unique_ptr<Signals> signals_;
};

}  // namespace ralo_workflow::progress
