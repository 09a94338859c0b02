#include "ralo_sdk/run_activity.hpp"

#include <cassert>
#include <utility>

namespace ralo_sdk::session {

RunActivity::RunActivity() : tx_(ralo_runtime::watch_channel(RunActivityState{}).first) {}

template <class Change>
void RunActivity::update(Change change) {
    std::lock_guard lock(mu_);
    RunActivityState state = tx_.borrow();
    const RunActivityState before = state;
    change(state);
    if (state != before) tx_.send(state);
}

bool RunActivity::try_take_busy() {
    bool took = false;
    update([&](RunActivityState& s) {
        took = !s.busy;
        s.busy = true;
    });
    return took;
}

RunActivity::Run::Run(RunActivity& activity) : activity_(activity) {
    activity_.update([](RunActivityState& s) { ++s.unsettled; });
}

RunActivity::Run::~Run() {
    clear_busy();
    settled();
}

void RunActivity::Run::clear_busy() {
    if (!std::exchange(holds_busy_, false)) return;
    activity_.update([](RunActivityState& s) { s.busy = false; });
}

void RunActivity::Run::settled() {
    if (!std::exchange(unsettled_, false)) return;
    activity_.update([](RunActivityState& s) {
        assert(s.unsettled > 0 && "a run settled that never began");
        if (s.unsettled > 0) --s.unsettled;
    });
}

}  // namespace ralo_sdk::session
