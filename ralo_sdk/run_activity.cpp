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

std::optional<RunActivity::Run> RunActivity::try_accept(std::shared_ptr<RunActivity> activity) {
    bool took = false;
    activity->update([&](RunActivityState& s) {
        took = !s.busy;
        if (!took) return;
        s.busy = true;
        ++s.unsettled;
    });
    if (!took) return std::nullopt;
    return Run(std::move(activity));
}

RunActivity::Run::Run(Run&& other) noexcept
    : activity_(std::move(other.activity_)),
      holds_busy_(std::exchange(other.holds_busy_, false)),
      unsettled_(std::exchange(other.unsettled_, false)) {}

RunActivity::Run& RunActivity::Run::operator=(Run&& other) noexcept {
    if (this == &other) return *this;
    clear_busy();
    settled();
    activity_ = std::move(other.activity_);
    holds_busy_ = std::exchange(other.holds_busy_, false);
    unsettled_ = std::exchange(other.unsettled_, false);
    return *this;
}

RunActivity::Run::~Run() {
    clear_busy();
    settled();
}

void RunActivity::Run::clear_busy() {
    if (!std::exchange(holds_busy_, false)) return;
    activity_->update([](RunActivityState& s) { s.busy = false; });
}

void RunActivity::Run::settled() {
    if (!std::exchange(unsettled_, false)) return;
    activity_->update([](RunActivityState& s) {
        assert(s.unsettled > 0 && "a run settled that never began");
        if (s.unsettled > 0) --s.unsettled;
    });
}

}  // namespace ralo_sdk::session
