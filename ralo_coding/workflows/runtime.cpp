/*
 * Keeps a session's workflow runs: it sets each one up with its runner, journal and progress
 * watcher, finds the journal a relaunched script can go on from, and stops or reports runs. The
 * usual order is starting_journal, then prepare, then the caller runs the workflow and reports its
 * end through end_journal and emit_outcome. The list of runs is shared state guarded by runs_mu_.
 * The session is held weakly and locked only for the moment it is needed, so runs do not keep it
 * alive.
 */
#include "ralo_coding/workflows/runtime.hpp"

#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/workflows/runner.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <algorithm>
#include <set>

namespace ralo_coding::workflows {

using ralo_workflow::progress::RunState;
using ralo_workflow::progress::RunStatus;

std::string_view outcome_status_text(OutcomeStatus status) noexcept {
    switch (status) {
        case OutcomeStatus::Cancelled: return "cancelled";
        case OutcomeStatus::Completed: return "completed";
        case OutcomeStatus::Failed: return "failed";
        case OutcomeStatus::Stopped: return "stopped";
    }
    return "cancelled";
}

void stop_run(RunState& state) {
    // Cancelling comes before resuming, so a paused run wakes with its token already cancelled and
    // does not carry on as if it had merely been resumed.
    state.run_token().cancel();
    state.resume();
    state.changed();
}

std::uint64_t default_concurrency() { return ralo_workflow::workflow::kMaxRunningAgents; }

namespace {

// Sends one progress event per coalesced change until the run finishes or
// the session or run state is gone.
ralo_runtime::Task<void> watch_run_progress(std::weak_ptr<session_runner::AgentSession> session,
                                            std::weak_ptr<RunState> weak_state,
                                            ralo_workflow::progress::ChangeWatcher watcher, std::uint64_t run) {
    for (;;) {
        if (!co_await watcher.changed()) co_return;
        const std::uint64_t version = watcher.current();
        auto agent = session.lock();
        if (!agent) co_return;
        agent->emit(session_runner::WorkflowProgress{run, version});
        // Released before the next wait, so the watcher does not keep the session alive between
        // changes.
        agent.reset();
        // Ends only once the version just sent includes the finishing
        // change; a finish that lands after the version was read wakes the
        // watcher again, so its change is the one the last event carries.
        auto state = weak_state.lock();
        if (!state || state->finished_by(version)) co_return;
    }
}

}  // namespace

std::shared_ptr<WorkflowRuntime> WorkflowRuntime::create(std::weak_ptr<session_runner::AgentSession> session) {
    return std::shared_ptr<WorkflowRuntime>(new WorkflowRuntime(std::move(session)));
}

// Sets the run up without starting it; the caller awaits workflow->run() on the returned record.
std::shared_ptr<RunRecord> WorkflowRuntime::prepare(std::shared_ptr<const ralo_workflow::script::Script> script,
                                                    const ralo_runtime::json::Value& input,
                                                    ralo_workflow::runner::Journal journal,
                                                    std::optional<std::string> journal_from) {
    auto agent = session_.lock();
    if (!agent) throw ralo_runtime::Error("the parent session has closed");
    ralo_workflow::workflow::Limits limits;
    limits.concurrency = default_concurrency();
    auto runner = std::make_shared<SessionAgentRunner>(session_, static_cast<std::size_t>(limits.concurrency));
    std::string cwd = agent->with_manager([](auto& manager) { return manager.cwd().string(); });
    agent.reset();

    auto record = std::make_shared<RunRecord>();
    record->id = next_id_.fetch_add(1);
    record->name = script->meta.name;
    record->description = script->meta.description;
    record->script = script->source;
    record->journal_file = std::make_shared<journal_file::SessionJournal>(
        session_, journal_file::new_run_key(), journal_file::script_key(*script->source), std::move(journal_from));
    // Moves script away, so the name, description, source and key have to be read from it above
    // this line.
    record->workflow = ralo_workflow::workflow::Workflow::with_journal(std::move(script), input, std::move(cwd),
                                                                       std::move(runner), limits, std::move(journal));
    record->workflow->journal_sink = record->journal_file;
    const auto& state = record->workflow->state;
    // Subscribes before the caller can start the run, so the watcher is in place for its first
    // changes.
    record->progress = ralo_runtime::spawn(watch_run_progress(session_, state, state->subscribe(), record->id));

    std::lock_guard lock(runs_mu_);
    runs_.push_back(record);
    // Evicts the oldest finished run first. With 21 records where the first is still running and
    // the second has finished, the second goes. If none has finished, the list grows past
    // kept_runs rather than lose a live run that stop_all must reach. An evicted record lives on
    // for whoever still holds it.
    while (runs_.size() > kept_runs) {
        auto finished = std::find_if(runs_.begin(), runs_.end(), [](const std::shared_ptr<RunRecord>& r) {
            return ralo_workflow::progress::is_finished(r->workflow->state->status());
        });
        if (finished == runs_.end()) break;
        runs_.erase(finished);
    }
    return record;
}

WorkflowRuntime::StartingJournal WorkflowRuntime::starting_journal(std::string_view script_text) const {
    std::set<std::string, std::less<>> kept;
    {
        std::lock_guard lock(runs_mu_);
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            const RunRecord& r = **it;
            // Added before the script is compared, so the set covers live runs and runs of other
            // scripts too. Without it, a live run of this script, whose journal has no end yet,
            // could be taken by the search below for one whose process ended.
            kept.insert(r.journal_file->run());
            if (!r.script || *r.script != script_text) continue;
            const RunStatus status = r.workflow->state->status();
            // A run still going is neither reused nor the end of reuse.
            if (!ralo_workflow::progress::is_finished(status)) continue;
            // The newest finished run of the script decides: only a stopped
            // one is gone on from; one that completed (or failed) ends the
            // reuse of any older run.
            if (status != RunStatus::Stopped) return {};
            return {r.workflow->journal_copy(), r.journal_file->run()};
        }
    }
    // Reached only when no kept run of this script has finished. The lock on runs_mu_ is released
    // by now, so it is not held while the session's entries are searched.
    auto agent = session_.lock();
    if (!agent) return {};
    const std::string script = journal_file::script_key(script_text);
    auto found = agent->with_manager(
        [&](auto& store) { return journal_file::find_journal(store.entries(), script, kept); });
    if (!found) return {};
    return {std::move(found->journal), std::move(found->run)};
}

ralo_workflow::runner::Journal WorkflowRuntime::journal_for(std::string_view script_text) const {
    return starting_journal(script_text).journal;
}

void WorkflowRuntime::stop_all() {
    // The lock is held while each run is stopped, so nothing that stop_run calls on this thread
    // may take runs_mu_, which is not recursive.
    std::lock_guard lock(runs_mu_);
    for (const auto& r : runs_) {
        const RunStatus s = r->workflow->state->status();
        if (s == RunStatus::Running || s == RunStatus::Paused) stop_run(*r->workflow->state);
    }
}

// run is nullopt when the outcome belongs to no prepared run. Once the session is gone, nothing is
// sent.
void WorkflowRuntime::emit_outcome(std::optional<std::uint64_t> run, std::string name, OutcomeStatus status) const {
    if (auto agent = session_.lock()) {
        agent->emit(session_runner::WorkflowOutcome{run, std::move(name), std::string(outcome_status_text(status))});
    }
}

void end_journal(const RunRecord& record, OutcomeStatus status) {
    record.journal_file->ended(outcome_status_text(status));
}

std::vector<std::shared_ptr<RunRecord>> WorkflowRuntime::runs() const {
    std::lock_guard lock(runs_mu_);
    // Returns a copy of the list, so the caller can walk it without the lock while runs are added
    // or evicted; the records themselves are shared.
    return runs_;
}

}  // namespace ralo_coding::workflows
