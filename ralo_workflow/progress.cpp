/*
 * Keeps the live progress of a run as mutable data and turns it into shared, immutable snapshots
 * on request. A writer edits `inner_` under `inner_mu_`, releases that lock, and then signals,
 * which drops the cached snapshot, raises the counter and sends it to watchers. A watcher woken
 * this way asks for a snapshot, which is rebuilt unless the cache matches the current counter.
 * Pausing runs beside this on an atomic flag and its own channel. `snapshot` takes `cache_mu_`
 * before `inner_mu_`, so signalling while holding `inner_mu_` could deadlock.
 */
#include "ralo_workflow/progress.hpp"

#include "ralo_runtime/watch.hpp"

namespace ralo_workflow::progress {

using ralo_runtime::CancellationToken;

namespace {

// Clamps to zero, so a `now` read before `start` can't give a negative duration.
std::chrono::nanoseconds since(Clock::time_point start, Clock::time_point now) {
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds{0};
}

}  // namespace

// `counter_mu` guards both the counter and `finished_at`. The channels keep only their sending
// ends here; receivers are made on subscription.
struct RunState::Signals {
    std::mutex counter_mu;
    std::uint64_t counter = 0;
    std::optional<std::uint64_t> finished_at;  // the counter value of the finishing change
    ralo_runtime::WatchSender<std::uint64_t> change_tx = ralo_runtime::watch_channel<std::uint64_t>(0).first;
    ralo_runtime::WatchSender<std::uint64_t> resume_tx = ralo_runtime::watch_channel<std::uint64_t>(0).first;
};

struct ChangeWatcher::Impl {
    ralo_runtime::WatchReceiver<std::uint64_t> rx;
};

ChangeWatcher::ChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here because `Impl` is incomplete in the header,
// and `unique_ptr` needs the full type to delete it.
ChangeWatcher::ChangeWatcher(ChangeWatcher&&) noexcept = default;
ChangeWatcher& ChangeWatcher::operator=(ChangeWatcher&&) noexcept = default;
ChangeWatcher::~ChangeWatcher() = default;

ralo_runtime::Task<bool> ChangeWatcher::changed() { return impl_->rx.changed(); }
std::uint64_t ChangeWatcher::current() { return impl_->rx.borrow_and_update(); }

RunState::RunState() : signals_(std::make_unique<Signals>()) {}
RunState::~RunState() = default;

std::shared_ptr<RunState> RunState::create(std::vector<std::string> phase_titles) {
    // The constructor is private, which rules out `make_shared`.
    std::shared_ptr<RunState> state(new RunState());
    for (auto& title : phase_titles) state->inner_.phases.push_back(PhaseRecord{std::move(title), {}});
    state->inner_.started = Clock::now();
    return state;
}

// The caller must hold `inner_mu_` and drop the pointer before releasing it, since a later
// registration can reallocate the rows. With duplicate ids the earliest row in phase order wins;
// an unknown id gives null, which the callers ignore.
RunState::AgentRecord* RunState::find_row(std::uint32_t id) {
    for (auto& phase : inner_.phases) {
        for (auto& row : phase.agents) {
            if (row.id == id) return &row;
        }
    }
    return nullptr;
}

CancellationToken RunState::register_agent(std::uint32_t id, std::string label, std::string prompt) {
    CancellationToken token = run_token_.child_token();
    {
        std::lock_guard lock(inner_mu_);
        // False only when the run has no phases yet; the caller then still gets a working token,
        // but no row is shown.
        if (inner_.current < inner_.phases.size()) {
            AgentRecord row;
            row.id = id;
            row.label = std::move(label);
            row.prompt = std::move(prompt);
            row.token = token;
            inner_.phases[inner_.current].agents.push_back(std::move(row));
        }
    }
    changed();
    return token;
}

void RunState::agent_started(std::uint32_t id) {
    {
        std::lock_guard lock(inner_mu_);
        if (AgentRecord* row = find_row(id)) {
            row->status = AgentStatus::Running;
            row->started = Clock::now();
        }
    }
    changed();
}

void RunState::agent_finished(std::uint32_t id, AgentStatus status, std::optional<std::string> summary,
                              std::optional<std::string> error, std::uint64_t tokens) {
    {
        std::lock_guard lock(inner_mu_);
        if (AgentRecord* row = find_row(id)) {
            row->status = status;
            row->summary = std::move(summary);
            row->error = std::move(error);
            row->tokens = tokens;
            // An agent that finishes without having started keeps its zero duration.
            if (row->started) row->duration = since(*row->started, Clock::now());
        }
    }
    changed();
}

std::optional<CancellationToken> RunState::take_restart(std::uint32_t id) {
    if (run_token_.is_cancelled()) return std::nullopt;
    std::optional<CancellationToken> fresh;
    {
        std::lock_guard lock(inner_mu_);
        for (auto& phase : inner_.phases) {
            for (auto& row : phase.agents) {
                // Rows without a pending request are passed over, and clearing the flag below
                // makes each request count once.
                if (row.id != id || !row.restart_requested) continue;
                row.restart_requested = false;
                row.status = AgentStatus::Queued;
                row.started.reset();
                row.duration = std::chrono::nanoseconds{0};
                row.summary.reset();
                row.error.reset();
                // A cancelled token can't be reused, so the new attempt gets its own child, which
                // still follows the run's cancellation.
                row.token = run_token_.child_token();
                fresh = row.token;
                break;
            }
            if (fresh) break;
        }
    }
    if (fresh) changed();
    return fresh;
}

void RunState::set_phase(const std::string& title) {
    {
        std::lock_guard lock(inner_mu_);
        std::size_t i = 0;
        while (i < inner_.phases.size() && inner_.phases[i].title != title) ++i;
        // The search ends at the size when no title matches, which is also the index of the
        // appended phase: with phases A and B, asking for C stops at 2, and C becomes entry 2.
        if (i == inner_.phases.size()) inner_.phases.push_back(PhaseRecord{title, {}});
        inner_.current = i;
    }
    changed();
}

std::string RunState::current_phase_title() const {
    std::lock_guard lock(inner_mu_);
    if (inner_.current < inner_.phases.size()) return inner_.phases[inner_.current].title;
    return "Workflow";
}

void RunState::log(std::string line) {
    {
        std::lock_guard lock(inner_mu_);
        inner_.log.push_back(std::move(line));
    }
    changed();
}

void RunState::finish(RunStatus state, std::optional<std::string> error) {
    {
        std::lock_guard lock(inner_mu_);
        inner_.state = state;
        inner_.error = std::move(error);
        inner_.finished = Clock::now();
    }
    signal(true);
}

RunStatus RunState::status() const {
    std::lock_guard lock(inner_mu_);
    return inner_.state;
}

bool RunState::finished_by(std::uint64_t version) const {
    std::lock_guard lock(signals_->counter_mu);
    return signals_->finished_at && *signals_->finished_at <= version;
}

void RunState::resume() {
    // The exchange lets one of several concurrent callers do the wake-up. The flag is cleared
    // before the send, so a woken waiter finds it false.
    if (!paused_.exchange(false)) return;
    {
        std::lock_guard lock(inner_mu_);
        // Only a paused state goes back to running; a finished one stays as it is.
        if (inner_.state == RunStatus::Paused) inner_.state = RunStatus::Running;
    }
    signals_->resume_tx.send(0);
    changed();
}

ralo_runtime::Task<void> RunState::wait_while_paused() {
    while (paused_.load() && !run_token_.is_cancelled()) {
        auto resumed = signals_->resume_tx.subscribe();
        // A resume between the check above and the subscription is seen by
        // the check below, so no wake-up is lost.
        if (!paused_.load()) break;
        (void)co_await ralo_runtime::race(run_token_, resumed.changed());
    }
}

void RunState::changed() { signal(false); }

void RunState::signal(bool finishing) {
    {
        // Dropped even after the finish, when the counter no longer moves and a version check
        // alone would keep serving the old snapshot.
        std::lock_guard lock(cache_mu_);
        cache_.reset();
    }
    std::lock_guard lock(signals_->counter_mu);
    // Nothing follows the finishing change: a stop arriving after the end
    // would otherwise give watchers a version past the one they stopped at.
    if (signals_->finished_at) return;
    ++signals_->counter;
    if (finishing) signals_->finished_at = signals_->counter;
    // Sent under the lock, so watchers receive counter values in increasing order.
    signals_->change_tx.send(signals_->counter);
}

std::uint64_t RunState::version() const {
    std::lock_guard lock(signals_->counter_mu);
    return signals_->counter;
}

ChangeWatcher RunState::subscribe() const {
    return ChangeWatcher(std::make_unique<ChangeWatcher::Impl>(ChangeWatcher::Impl{signals_->change_tx.subscribe()}));
}

std::shared_ptr<const RunSnapshot> RunState::snapshot() const {
    // Read before the data: a change landing in between makes the snapshot newer than its version,
    // which costs at most a rebuild. Reading it afterwards could label old data as current.
    const std::uint64_t v = version();
    std::lock_guard cache_lock(cache_mu_);
    if (cache_ && cache_->first == v) return cache_->second;
    auto snap = std::make_shared<RunSnapshot>();
    {
        std::lock_guard lock(inner_mu_);
        const Clock::time_point now = Clock::now();
        snap->log_lines = inner_.log.size();
        // Walks back from the newest line, which is taken whatever its size. With a newest line of
        // 600000 bytes and one of 500000 before it, the sum of 1100000 exceeds 1048576, so only
        // the newest is kept.
        std::size_t first = inner_.log.size(), bytes = 0;
        while (first > 0 && inner_.log.size() - first < snapshot_log_lines &&
               (first == inner_.log.size() || bytes + inner_.log[first - 1].size() <= snapshot_log_bytes)) {
            bytes += inner_.log[--first].size();
        }
        snap->log.assign(inner_.log.begin() + static_cast<std::ptrdiff_t>(first), inner_.log.end());
        snap->error = inner_.error;
        snap->state = inner_.state;
        // Once the run has finished, its end time replaces `now` and the elapsed time stands
        // still.
        snap->elapsed = since(inner_.started, inner_.finished.value_or(now));
        for (const auto& phase : inner_.phases) {
            PhaseSnapshot ps;
            ps.title = phase.title;
            for (const auto& row : phase.agents) {
                AgentSnapshot a;
                a.id = row.id;
                a.label = row.label;
                a.prompt = row.prompt;
                a.summary = row.summary;
                a.error = row.error;
                a.tokens = row.tokens;
                a.status = row.status;
                const bool live = row.status == AgentStatus::Queued || row.status == AgentStatus::Running;
                // A running row is measured up to `now`; a queued one has no start and shows its
                // zero duration, and a finished one shows the duration stored at its end.
                a.elapsed = live && row.started ? since(*row.started, now) : row.duration;
                ps.tokens += row.tokens;
                ps.agents.push_back(std::move(a));
            }
            snap->tokens += ps.tokens;
            snap->phases.push_back(std::move(ps));
        }
    }
    cache_.emplace(v, snap);
    return snap;
}

}  // namespace ralo_workflow::progress
