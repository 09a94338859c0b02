#pragma once

// What `Session::wait_idle` waits for besides the run lock: the busy flag
// (a prompt accepted and its run not ended yet) and the runs that have not
// yet sent their "agent_settled". Both live in a watch cell, so a waiter
// sleeps until one of them changes instead of looking again on a timer.

#include "ralo_runtime/watch.hpp"

#include <cstdint>
#include <mutex>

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

    // Takes the busy flag when nobody holds it; true when this call took it.
    bool try_take_busy();

    // One run's share of the state: unsettled from its start until it has
    // sent its "agent_settled", and the holder of the busy flag its prompt
    // took until it clears it. What the run has not given back when it goes
    // (its task cancelled) is given back then, and only that: a run that
    // cleared the flag never clears it again, which by then may be the flag
    // of the next prompt.
    class Run {
    public:
        explicit Run(RunActivity& activity);
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run();

        void clear_busy();
        // The run's "agent_settled" has been sent.
        void settled();

    private:
        RunActivity& activity_;
        bool holds_busy_ = true;
        bool unsettled_ = true;
    };

    // A receiver for which the current state counts as seen: its `changed()`
    // completes at the next change.
    ralo_runtime::WatchReceiver<RunActivityState> subscribe() const { return tx_.subscribe(); }

private:
    // Reads, changes and publishes the state as one step; publishes only a
    // state that differs, so waiters wake for real changes alone.
    template <class Change>
    void update(Change change);

    std::mutex mu_;  // serialises read-change-publish
    ralo_runtime::WatchSender<RunActivityState> tx_;
};

}  // namespace ralo_sdk::session
