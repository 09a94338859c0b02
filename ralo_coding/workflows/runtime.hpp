#pragma once

// A session's workflow runs (`WorkflowRuntime`): prepares runs for the
// run_workflow tool, hands a relaunched script the journal of its stopped
// predecessor, reports progress and outcomes as session events, and stops
// every live run when the session asks.

#include "ralo_coding/workflows/journal_file.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_workflow/runner.hpp"
#include "ralo_workflow/script.hpp"
#include "ralo_workflow/workflow.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::workflows {

// The outcome statuses of the "workflow_outcome" event.
enum class OutcomeStatus : std::uint8_t { Cancelled = 0, Completed = 1, Failed = 2, Stopped = 3 };
std::string_view outcome_status_text(OutcomeStatus status) noexcept;

struct RunRecord {
    std::string name;
    std::string description;
    std::shared_ptr<const std::string> script;
    std::shared_ptr<ralo_workflow::workflow::Workflow> workflow;
    std::uint64_t id = 0;
    // Keeps the run's journal in the session file; its key names the run
    // there.
    std::shared_ptr<journal_file::SessionJournal> journal_file;
    // The task that turns the run's changes into progress events; it ends
    // after the event that carries the finishing change.
    ralo_runtime::JoinHandle<void> progress;
};

class WorkflowRuntime : public std::enable_shared_from_this<WorkflowRuntime> {
public:
    static std::shared_ptr<WorkflowRuntime> create(std::weak_ptr<session_runner::AgentSession> session);

    // Builds, keeps and starts watching a run whose journal starts as
    // `journal` (that of the run keyed `journal_from`, if any); throws
    // ralo_runtime::Error ("the parent session has closed").
    std::shared_ptr<RunRecord> prepare(std::shared_ptr<const ralo_workflow::script::Script> script,
                                       const ralo_runtime::json::Value& input, ralo_workflow::runner::Journal journal,
                                       std::optional<std::string> journal_from = std::nullopt);
    // The journal a relaunch of this exact script text starts with, and the
    // key of the run it comes from: a copy of the journal of the newest kept
    // run of it that has finished, when that one ended stopped (one that
    // completed or failed gives an empty journal); with no finished kept
    // run of it, by the session's entries, that of the newest run of it no
    // kept run knows, when that one ended stopped or never ended (its
    // process ended first); else an empty one.
    struct StartingJournal {
        ralo_workflow::runner::Journal journal;
        std::optional<std::string> from;
    };
    StartingJournal starting_journal(std::string_view script_text) const;
    // starting_journal's journal.
    ralo_workflow::runner::Journal journal_for(std::string_view script_text) const;
    // Cancels every running or paused run.
    void stop_all();
    void emit_outcome(std::optional<std::uint64_t> run, std::string name, OutcomeStatus status) const;

    std::vector<std::shared_ptr<RunRecord>> runs() const;
    bool session_alive() const { return !session_.expired(); }

    // Kept records before finished ones are evicted.
    static constexpr std::size_t kept_runs = 20;

private:
    explicit WorkflowRuntime(std::weak_ptr<session_runner::AgentSession> session) : session_(std::move(session)) {}

    std::weak_ptr<session_runner::AgentSession> session_;
    mutable std::mutex runs_mu_;
    std::vector<std::shared_ptr<RunRecord>> runs_;
    std::atomic<std::uint64_t> next_id_{1};
};

// Stops a run from outside: its token cancelled, a paused run resumed so it
// cannot stay blocked, watchers told.
void stop_run(ralo_workflow::progress::RunState& state);

// The agent concurrency of a run: as many agents at once as the authoring
// prompt tells the model (ralo_workflow::workflow::kMaxRunningAgents),
// whatever the host's processor count.
std::uint64_t default_concurrency();

// Writes the end of a run into its journal in the session file.
void end_journal(const RunRecord& record, OutcomeStatus status);

}  // namespace ralo_coding::workflows
