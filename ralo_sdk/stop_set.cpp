#include "ralo_sdk/stop_set.hpp"

#include "ralo_runtime/runtime.hpp"

#include <algorithm>
#include <cassert>
#include <future>
#include <utility>

namespace ralo_sdk::session {

struct StopSet::State {
    struct Piece {
        std::uint64_t key;
        Kind kind;
        ralo_runtime::CancellationToken token;
        ralo_runtime::CancellationToken ended;
    };
    std::mutex mu;
    std::vector<Piece> pieces;  // under mu
    // The marks of pieces a stop took out that had not ended then: a later
    // stop answers them too, so a close after an abort waits for what the
    // abort stopped. Those that ended are let go of at each stop.
    std::vector<ralo_runtime::CancellationToken> stopping;  // under mu
    std::uint64_t next_key = 0;  // under mu
};

StopSet::StopSet() : state_(std::make_shared<State>()) {}

StopSet::Entry StopSet::join(Kind kind, ralo_runtime::CancellationToken token) {
    ralo_runtime::CancellationToken ended;
    std::lock_guard lock(state_->mu);
    const std::uint64_t key = ++state_->next_key;
    state_->pieces.push_back(State::Piece{key, kind, token, ended});
    return Entry(state_, key, std::move(token), std::move(ended));
}

std::vector<ralo_runtime::CancellationToken> StopSet::stop(bool shell_only) {
    std::vector<State::Piece> stopped;
    std::vector<ralo_runtime::CancellationToken> ended;
    {
        std::lock_guard lock(state_->mu);
        auto& pieces = state_->pieces;
        const auto reached = [shell_only](const State::Piece& p) { return !shell_only || p.kind == Kind::Shell; };
        std::copy_if(pieces.begin(), pieces.end(), std::back_inserter(stopped), reached);
        std::erase_if(pieces, reached);
        auto& stopping = state_->stopping;
        std::erase_if(stopping, [](const auto& mark) { return mark.is_cancelled(); });
        ended = stopping;
        for (const auto& piece : stopped) stopping.push_back(piece.ended);
    }
    // Cancelled outside the lock: the work a token wakes may leave the set.
    ended.reserve(ended.size() + stopped.size());
    for (auto& piece : stopped) {
        piece.token.cancel();
        ended.push_back(std::move(piece.ended));
    }
    return ended;
}

StopSet::Entry::Entry(std::shared_ptr<State> state, std::uint64_t key, ralo_runtime::CancellationToken token,
                      ralo_runtime::CancellationToken ended)
    : state_(std::move(state)), key_(key), token_(std::move(token)), ended_(std::move(ended)) {}

StopSet::Entry& StopSet::Entry::operator=(Entry&& other) noexcept {
    if (this == &other) return *this;
    leave();
    state_ = std::move(other.state_);
    key_ = other.key_;
    token_ = std::move(other.token_);
    ended_ = std::move(other.ended_);
    return *this;
}

StopSet::Entry::~Entry() { leave(); }

void StopSet::Entry::leave() noexcept {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    {
        std::lock_guard lock(state->mu);
        std::erase_if(state->pieces, [key = key_](const State::Piece& p) { return p.key == key; });
    }
    ended_.cancel();
}

ralo_runtime::Task<void> all_cancelled(std::vector<ralo_runtime::CancellationToken> marks) {
    for (const auto& mark : marks) {
        auto wait = mark.cancelled();
        co_await std::move(wait);
    }
}

namespace {

ralo_runtime::Task<void> stop_set_watch(std::vector<ralo_runtime::CancellationToken> marks,
                                        std::chrono::milliseconds limit, std::shared_ptr<std::promise<bool>> done) {
    // Bounded here as well, so a watch whose waiter has given up ends.
    auto all = all_cancelled(std::move(marks));
    done->set_value(co_await ralo_runtime::with_timeout(limit, std::move(all)));
}

}  // namespace

bool wait_all_cancelled(std::vector<ralo_runtime::CancellationToken> marks, std::chrono::milliseconds limit) {
    if (std::all_of(marks.begin(), marks.end(), [](const auto& m) { return m.is_cancelled(); })) return true;
    assert(!ralo_runtime::on_runtime_thread() && "a runtime worker waits for the work of other workers");
    if (limit <= std::chrono::milliseconds::zero() || ralo_runtime::on_runtime_thread()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    try {
        ralo_runtime::spawn(stop_set_watch(std::move(marks), limit, std::move(done)));
        return finished.wait_for(limit) == std::future_status::ready && finished.get();
    } catch (const std::exception&) {
        // The watch could not start, or was dropped unrun.
        return false;
    }
}

}  // namespace ralo_sdk::session
