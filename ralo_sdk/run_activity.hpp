#pragma once

// What `Session::wait_idle` waits for besides the run lock: the busy flag
// (a prompt accepted and its run not ended yet) and the runs that have not
// yet sent their "agent_settled". Both live in a watch cell, so a waiter
// sleeps until one of them changes instead of looking again on a timer.

#include "ralo_runtime/take.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/watch.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ralo_sdk::session {

struct RunActivityState {
    bool busy = false;
    std::uint64_t unsettled = 0;

    // No prompt accepted and waiting or running, and every run settled.
    bool quiet() const noexcept { return !busy && unsettled == 0; }
    friend bool operator==(const RunActivityState&, const RunActivityState&) = default;
};

class RunActivity {
public:
    RunActivity();
    RunActivity(const RunActivity&) = delete;
    RunActivity& operator=(const RunActivity&) = delete;

    RunActivityState current() const { return tx_.borrow(); }
    bool busy() const { return current().busy; }

    // One accepted prompt's share of the state, from the moment it took the
    // busy flag: the holder of that flag until it clears it, and unsettled
    // until its run has sent its "agent_settled". What it has not given back
    // when it goes is given back then, and only that: a run that cleared the
    // flag never clears it again, which by then may be the flag of the next
    // prompt. So a run whose task is dropped before its first step (never
    // started, cancelled, its executor gone) gives the flag back as well.
    // It keeps its activity (and whatever owns it) alive.
    //
    // A prompt given up while it holds the flag (its `withdrawn` token
    // cancelled: the caller stopped waiting and the run winds down; or its
    // run aborted through `abort_unsettled`) lets
    // the next prompt take the flag over from it: that prompt's run starts
    // once the given-up one has sent its "agent_settled", so the session
    // takes a prompt at once after giving one up, and readers see the runs
    // one after the other.
    class Run {
    public:
        Run(Run&& other) noexcept;
        // Gives back what this share still holds, then takes `other`'s.
        Run& operator=(Run&& other) noexcept;
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run();

        void clear_busy();
        // The run's "agent_settled" has been sent.
        void settled();
        // Completes at once, or, for a run that took the flag over from a
        // given-up prompt, once that prompt's run has settled.
        ralo_runtime::Task<void> predecessor_settled() const;
        // Whether `abort_unsettled` reached this share before it settled.
        bool aborted() const;
        // Whether the run or the caller has the prompt (Take): the run
        // takes it once it may begin, the caller may withdraw it before.
        const ralo_runtime::Take& take() const;

    private:
        friend class RunActivity;
        struct Holder;
        Run(std::shared_ptr<RunActivity> activity, std::shared_ptr<Holder> holder,
            std::optional<ralo_runtime::CancellationToken> after);

        std::shared_ptr<RunActivity> activity_;  // null once moved from
        std::shared_ptr<Holder> holder_;
        // Cancelled once the given-up run this one took over from settled.
        std::optional<ralo_runtime::CancellationToken> after_;
        bool holds_busy_ = true;
        bool unsettled_ = true;
    };

    // Takes the busy flag when nobody holds it, or over from a holder whose
    // prompt was given up, and counts the run as unsettled, in one step;
    // the share when this call took the flag. `withdrawn` is this prompt's
    // own giving-up (never cancelled for a prompt nobody can give up).
    static std::optional<Run> try_accept(std::shared_ptr<RunActivity> activity,
                                         ralo_runtime::CancellationToken withdrawn = {});
    // As try_accept, but only over from a given-up holder: for a session
    // whose agent is running, where no prompt starts afresh.
    static std::optional<Run> try_take_over(std::shared_ptr<RunActivity> activity,
                                            ralo_runtime::CancellationToken withdrawn = {});

    // Marks every accepted prompt whose run has not settled yet as aborted:
    // its run stops once it has a run token (one not begun yet ends as an
    // aborted run at once), and the next prompt takes the busy flag over
    // from it. Atomic with acceptance, so an abort either reaches a prompt
    // or comes before it was accepted. Answers the marks the runs aborted
    // here cancel once they have settled, so a caller can wait for exactly
    // those runs and not for a prompt asked after the abort.
    std::vector<ralo_runtime::CancellationToken> abort_unsettled();

    // A receiver for which the current state counts as seen: its `changed()`
    // completes at the next change.
    ralo_runtime::WatchReceiver<RunActivityState> subscribe() const { return tx_.subscribe(); }

private:
    // Reads, changes and publishes the state as one step; publishes only a
    // state that differs, so waiters wake for real changes alone.
    template <class Change>
    void update(Change change);
    static std::optional<Run> accept(std::shared_ptr<RunActivity> activity, ralo_runtime::CancellationToken withdrawn,
                                     bool may_start_afresh);

    std::mutex mu_;  // serialises read-change-publish
    ralo_runtime::WatchSender<RunActivityState> tx_;
    // The run holding the busy flag, under mu_; none while it is clear.
    std::shared_ptr<Run::Holder> holder_;
    // Every accepted prompt whose run has not settled, under mu_, in the
    // order they were accepted (the flag's holder among them).
    std::vector<std::shared_ptr<Run::Holder>> unsettled_;
};

}  // namespace ralo_sdk::session
