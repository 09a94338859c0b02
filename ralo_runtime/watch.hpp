#pragma once

// Watch cell: holds the latest value. Receivers read a copy of it and can
// await the next change; intermediate values may be skipped.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ralo_runtime {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool senders_gone = false;
    WaitQueue<std::monostate> waiters;
};

// A receiver's view: the last version it has seen.
template <class T>
struct WatchView {
    std::shared_ptr<WatchState<T>> state;
    std::uint64_t seen;
};

template <class T>
Task<bool> watch_changed(std::shared_ptr<WatchView<T>> view) {
    for (;;) {
        {
            std::lock_guard lock(view->state->mu);
            if (view->state->version != view->seen) {
                view->seen = view->state->version;
                co_return true;
            }
            if (view->state->senders_gone) co_return false;
        }
        WatchView<T>* raw = view.get();
        co_await async_wait_on<std::monostate>(
            view->state, &WatchState<T>::waiters,
            [raw](WatchState<T>& s) -> std::optional<std::monostate> {
                if (s.version != raw->seen || s.senders_gone) return std::monostate{};
                return std::nullopt;
            },
            boost::asio::use_awaitable);
    }
}

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    // A copy starts with the same seen version and then tracks its own.
    WatchReceiver(const WatchReceiver& other)
        : view_(std::make_shared<detail::WatchView<T>>(*other.view_)) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) view_ = std::make_shared<detail::WatchView<T>>(*other.view_);
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(view_->state->mu);
        return view_->state->value;
    }

    // A copy of the current value, which now counts as seen.
    T borrow_and_update() {
        std::lock_guard lock(view_->state->mu);
        view_->seen = view_->state->version;
        return view_->state->value;
    }

    // True when a value this receiver has not seen is there.
    bool has_changed() const {
        std::lock_guard lock(view_->state->mu);
        return view_->state->version != view_->seen;
    }

    // Waits for a value newer than the last one seen and marks it seen: true;
    // false once every sender is gone with nothing new left to see.
    Task<bool> changed() { return detail::watch_changed<T>(view_); }

private:
    template <class U>
    friend class WatchSender;
    explicit WatchReceiver(std::shared_ptr<detail::WatchView<T>> view) : view_(std::move(view)) {}
    std::shared_ptr<detail::WatchView<T>> view_;
};

template <class T>
class WatchSender {
public:
    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) const {
        auto& st = side_->state;
        std::vector<detail::Completion<std::monostate>> wake;
        {
            std::lock_guard lock(st->mu);
            std::swap(st->value, value);
            ++st->version;
            wake = st->waiters.take_all();
        }
        for (auto& c : wake) c.complete({}, {});
    }

    T borrow() const {
        std::lock_guard lock(side_->state->mu);
        return side_->state->value;
    }

    // A receiver for which the current value counts as seen.
    WatchReceiver<T> subscribe() const {
        auto& st = side_->state;
        std::lock_guard lock(st->mu);
        return WatchReceiver<T>(std::make_shared<detail::WatchView<T>>(detail::WatchView<T>{st, st->version}));
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
    using Side = detail::SendSide<detail::WatchState<T>>;
    explicit WatchSender(std::shared_ptr<Side> side) : side_(std::move(side)) {}
    std::shared_ptr<Side> side_;
};

// A watch cell holding `initial` (seen by the first receiver).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(std::make_shared<typename WatchSender<T>::Side>(st));
    WatchReceiver<T> rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace ralo_runtime
