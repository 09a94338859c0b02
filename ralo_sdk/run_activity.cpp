/*
 * Tracks which accepted prompt holds the busy flag and which runs are still unsettled, and
 * publishes both as one watched state. Acceptance creates a Holder shared between the activity and
 * the returned Run, so tokens cancelled on one side are seen on the other. The Run gives its share
 * back in two separate steps, the flag and the settling, each at most once. Changes to the state,
 * the current holder and the unsettled list go through `update`, under one mutex.
 */
#include "ralo_sdk/run_activity.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace ralo_sdk::session {

// The holder of the busy flag: how its prompt is given up, and the mark a
// run that takes the flag over from it waits on.
struct RunActivity::Run::Holder {
    ralo_runtime::CancellationToken withdrawn;
    ralo_runtime::CancellationToken settled;  // cancelled once the run has settled
    ralo_runtime::CancellationToken aborted;  // cancelled by `abort_unsettled`
    ralo_runtime::Take take;

    // Either token is enough: the caller's withdrawal or an abort makes the flag free to take
    // over, even though busy still reads true.
    bool given_up() const { return withdrawn.is_cancelled() || aborted.is_cancelled(); }
};

RunActivity::RunActivity() : tx_(ralo_runtime::watch_channel(RunActivityState{}).first) {}

// `change` runs with mu_ held, so it may touch holder_ and unsettled_ too, but it must not call
// `update` again: the mutex is not recursive.
template <class Change>
void RunActivity::update(Change change) {
    std::lock_guard lock(mu_);
    RunActivityState state = tx_.borrow();
    const RunActivityState before = state;
    change(state);
    if (state != before) tx_.send(state);
}

std::optional<RunActivity::Run> RunActivity::accept(std::shared_ptr<RunActivity> activity,
                                                    ralo_runtime::CancellationToken withdrawn,
                                                    bool may_start_afresh) {
    auto holder = std::make_shared<Run::Holder>(Run::Holder{std::move(withdrawn), {}, {}, {}});
    std::optional<ralo_runtime::CancellationToken> after;
    bool took = false;
    activity->update([&](RunActivityState& s) {
        if (!s.busy) {
            // On an idle activity try_take_over gets false here, so nothing is changed or
            // published and the caller gets no share.
            took = may_start_afresh;
        } else if (activity->holder_ && activity->holder_->given_up()) {
            // Given up and not taken over yet (a run that took it over holds
            // the flag now, under its own token).
            took = true;
            after = activity->holder_->settled;
        }
        if (!took) return;
        s.busy = true;
        // A take-over leaves busy set and raises the count: with one given-up run A, accepting B
        // moves unsettled from 1 to 2. A settling brings it to 1, B settling to 0.
        ++s.unsettled;
        activity->holder_ = holder;
        activity->unsettled_.push_back(holder);
    });
    if (!took) return std::nullopt;
    return Run(std::move(activity), std::move(holder), std::move(after));
}

std::optional<RunActivity::Run> RunActivity::try_accept(std::shared_ptr<RunActivity> activity,
                                                        ralo_runtime::CancellationToken withdrawn) {
    return accept(std::move(activity), std::move(withdrawn), true);
}

std::optional<RunActivity::Run> RunActivity::try_take_over(std::shared_ptr<RunActivity> activity,
                                                           ralo_runtime::CancellationToken withdrawn) {
    return accept(std::move(activity), std::move(withdrawn), false);
}

std::vector<ralo_runtime::CancellationToken> RunActivity::abort_unsettled() {
    std::vector<std::shared_ptr<Run::Holder>> holders;
    {
        // Copying the shared pointers keeps each holder alive below, even if its run settles and
        // leaves the list meanwhile.
        std::lock_guard lock(mu_);
        holders = unsettled_;
    }
    // Cancelled outside the lock: a waiter woken by it may look at the
    // activity again.
    std::vector<ralo_runtime::CancellationToken> settled;
    settled.reserve(holders.size());
    for (const auto& holder : holders) {
        holder->aborted.cancel();
        settled.push_back(holder->settled);
    }
    return settled;
}

RunActivity::Run::Run(std::shared_ptr<RunActivity> activity, std::shared_ptr<Holder> holder,
                      std::optional<ralo_runtime::CancellationToken> after)
    : activity_(std::move(activity)), holder_(std::move(holder)), after_(std::move(after)) {}

RunActivity::Run::Run(Run&& other) noexcept
    : activity_(std::move(other.activity_)),
      holder_(std::move(other.holder_)),
      after_(std::move(other.after_)),
      holds_busy_(std::exchange(other.holds_busy_, false)),
      unsettled_(std::exchange(other.unsettled_, false)) {}

RunActivity::Run& RunActivity::Run::operator=(Run&& other) noexcept {
    if (this == &other) return *this;
    // Both steps need the old activity_ and holder_, so they come before the members are
    // overwritten.
    clear_busy();
    settled();
    activity_ = std::move(other.activity_);
    holder_ = std::move(other.holder_);
    after_ = std::move(other.after_);
    holds_busy_ = std::exchange(other.holds_busy_, false);
    unsettled_ = std::exchange(other.unsettled_, false);
    return *this;
}

RunActivity::Run::~Run() {
    clear_busy();
    settled();
}

void RunActivity::Run::clear_busy() {
    // The exchange makes a repeated call do nothing, and it also protects a moved-from share,
    // whose activity_ is null.
    if (!std::exchange(holds_busy_, false)) return;
    RunActivity& activity = *activity_;
    activity.update([&](RunActivityState& s) {
        // Taken over meanwhile: the flag is the next run's now.
        if (activity.holder_ != holder_) return;
        // Only the flag is cleared; the run stays counted as unsettled until `settled`, so the
        // state is not quiet yet.
        s.busy = false;
        activity.holder_.reset();
    });
}

void RunActivity::Run::settled() {
    if (!std::exchange(unsettled_, false)) return;
    RunActivity& activity = *activity_;
    activity.update([&](RunActivityState& s) {
        assert(s.unsettled > 0 && "a run settled that never began");
        if (s.unsettled > 0) --s.unsettled;
        std::erase(activity.unsettled_, holder_);
        assert(activity.unsettled_.size() == s.unsettled && "the unsettled runs and their count differ");
    });
    // Cancelled after the update and outside the lock, so whoever this wakes finds the run already
    // gone from the count and can use the activity without deadlock.
    holder_->settled.cancel();
}

namespace run_activity {
namespace {

// Takes the token by value: the coroutine frame owns it, so the wait does not depend on the Run
// staying where it was.
ralo_runtime::Task<void> wait_settled(std::optional<ralo_runtime::CancellationToken> settled) {
    if (!settled) co_return;
    auto wait = settled->cancelled();
    co_await std::move(wait);
}

}  // namespace
}  // namespace run_activity

bool RunActivity::Run::aborted() const { return holder_->aborted.is_cancelled(); }

const ralo_runtime::Take& RunActivity::Run::take() const { return holder_->take; }

ralo_runtime::Task<void> RunActivity::Run::predecessor_settled() const { return run_activity::wait_settled(after_); }

}  // namespace ralo_sdk::session
