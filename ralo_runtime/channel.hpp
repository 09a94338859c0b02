#pragma once

// Unbounded multi-producer, single-consumer channel. Sending never blocks;
// once the receiver is gone (or closed) sends are dropped.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_runtime {

template <class T>
class Sender;

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mu;
    std::deque<T> items;
    bool senders_gone = false;
    bool receiver_gone = false;  // dropped or closed
    WaitQueue<std::monostate> waiters;
};

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
    for (;;) {
        {
            std::lock_guard lock(st->mu);
            if (!st->items.empty()) {
                T item = std::move(st->items.front());
                st->items.pop_front();
                co_return item;
            }
            if (st->senders_gone || st->receiver_gone) co_return std::nullopt;
        }
        co_await async_wait_on<std::monostate>(
            st, &ChannelState<T>::waiters,
            [](ChannelState<T>& s) -> std::optional<std::monostate> {
                if (!s.items.empty() || s.senders_gone || s.receiver_gone) return std::monostate{};
                return std::nullopt;
            },
            boost::asio::use_awaitable);
    }
}

template <class T>
bool send_at_step_end(const Sender<T>& tx, T item);

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    // Queues `item`; false (and the item dropped) once the receiver is gone.
    bool send(T item) const { return push(std::move(item), detail::Wake::Post); }

    // True once the receiver was dropped or closed.
    bool is_closed() const {
        std::lock_guard lock(side_->state->mu);
        return side_->state->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    template <class U>
    friend bool detail::send_at_step_end(const Sender<U>& tx, U item);
    using Side = detail::SendSide<detail::ChannelState<T>>;
    explicit Sender(std::shared_ptr<Side> side) : side_(std::move(side)) {}

    bool push(T item, detail::Wake how) const {
        auto& st = side_->state;
        std::vector<detail::Completion<std::monostate>> wake;
        {
            std::lock_guard lock(st->mu);
            if (st->receiver_gone) return false;
            st->items.push_back(std::move(item));
            wake = st->waiters.take_all();
        }
        for (auto& c : wake) c.complete({}, {}, how);
        return true;
    }

    std::shared_ptr<Side> side_;
};

namespace detail {

// As Sender::send, for a sender whose step ends right after the call (a
// task's last step): the receiver continues that step on the same worker
// instead of waking another.
template <class T>
bool send_at_step_end(const Sender<T>& tx, T item) {
    return tx.push(std::move(item), Wake::AfterStep);
}

}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : st_(std::move(other.st_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; nullopt once every sender is gone (or the receiver was
    // closed) and the queue is drained. Cancel-safe: an item is taken only
    // when the awaiting coroutine runs again.
    Task<std::optional<T>> recv() const { return detail::channel_recv<T>(st_); }

    // The next item if one is queued.
    std::optional<T> try_recv() const {
        std::lock_guard lock(st_->mu);
        if (st_->items.empty()) return std::nullopt;
        T item = std::move(st_->items.front());
        st_->items.pop_front();
        return item;
    }

    // Every item queued now, in order, taken in one step.
    std::deque<T> try_recv_all() const {
        std::deque<T> items;
        std::lock_guard lock(st_->mu);
        items.swap(st_->items);
        return items;
    }

    // Refuses further sends; items already queued can still be received.
    void close() const {
        std::vector<detail::Completion<std::monostate>> wake;
        {
            std::lock_guard lock(st_->mu);
            st_->receiver_gone = true;
            wake = st_->waiters.take_all();
        }
        for (auto& c : wake) c.complete({}, {});
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(st_->mu);
            st_->receiver_gone = true;
            dropped.swap(st_->items);
        }
        st_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(std::make_shared<typename Sender<T>::Side>(st)), Receiver<T>(st)};
}

}  // namespace ralo_runtime
