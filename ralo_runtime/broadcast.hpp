#pragma once

// Broadcast channel over a ring of retained items. Every receiver sees each
// item sent after it subscribed, in order; a receiver that falls more than the
// capacity behind first gets Lagged{skipped}, then continues from the oldest
// item still retained. The stream ends (Closed) once every sender is gone and
// the receiver has drained what it may still read.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_runtime {

struct Lagged {
    std::uint64_t count;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

// What a receiver could take at this moment without waiting.
struct BroadcastBacklog {
    std::uint64_t items = 0;  // answers of try_recv() that are an item or a lag notice
    bool closed = false;      // after them, Closed (every sender is gone)
    std::uint64_t sent = 0;   // items sent so far, for sent_past()
    friend bool operator==(const BroadcastBacklog&, const BroadcastBacklog&) = default;
};

namespace detail {

// Capacity rounded up to a power of two, at least 1.
inline std::size_t broadcast_capacity(std::size_t requested) {
    std::size_t cap = 1;
    while (cap < requested) cap <<= 1;
    return cap;
}

template <class T>
struct BroadcastState {
    struct Slot {
        std::optional<T> value;
        std::size_t unread = 0;  // receivers that still have to read it
    };

    explicit BroadcastState(std::size_t capacity) : ring(broadcast_capacity(capacity)), mask(ring.size() - 1) {}

    std::mutex mu;
    std::vector<Slot> ring;
    std::uint64_t mask;
    std::uint64_t tail = 0;  // sequence number of the next item sent
    std::size_t receivers = 0;
    bool senders_gone = false;
    WaitQueue<std::monostate> waiters;

    std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

    // Marks the slot of `seq` read by one receiver; frees it after the last.
    std::optional<T> release_slot(std::uint64_t seq) {
        Slot& slot = ring[seq & mask];
        std::optional<T> dropped;
        if (slot.unread > 0 && --slot.unread == 0) dropped = std::exchange(slot.value, std::nullopt);
        return dropped;
    }
};

// One subscription: the receiver's cursor. Unsubscribes when destroyed.
template <class T>
struct BroadcastSubscription {
    std::shared_ptr<BroadcastState<T>> state;
    std::uint64_t next;

    BroadcastSubscription(std::shared_ptr<BroadcastState<T>> s, std::uint64_t start) : state(std::move(s)), next(start) {}
    BroadcastSubscription(const BroadcastSubscription&) = delete;
    BroadcastSubscription& operator=(const BroadcastSubscription&) = delete;
    ~BroadcastSubscription() {
        std::vector<std::optional<T>> dropped;
        std::lock_guard lock(state->mu);
        for (std::uint64_t seq = std::max(next, state->oldest()); seq < state->tail; ++seq)
            dropped.push_back(state->release_slot(seq));
        --state->receivers;
    }

    // Under state->mu. nullopt when nothing is ready yet.
    std::optional<BroadcastRecv<T>> poll_locked(std::optional<T>& dropped) {
        BroadcastState<T>& s = *state;
        if (next < s.tail) {
            const std::uint64_t oldest = s.oldest();
            if (next < oldest) {
                const std::uint64_t skipped = oldest - next;
                next = oldest;
                return BroadcastRecv<T>(std::in_place_index<1>, Lagged{skipped});
            }
            auto& slot = s.ring[next & s.mask];
            ++next;
            // The last receiver to read an item takes it rather than a copy.
            if (slot.unread == 1) {
                slot.unread = 0;
                return BroadcastRecv<T>(std::in_place_index<0>, *std::exchange(slot.value, std::nullopt));
            }
            BroadcastRecv<T> item(std::in_place_index<0>, *slot.value);
            dropped = s.release_slot(next - 1);
            return item;
        }
        if (s.senders_gone) return BroadcastRecv<T>(std::in_place_index<2>, Closed{});
        return std::nullopt;
    }

    std::optional<BroadcastRecv<T>> poll() {
        std::optional<T> dropped;
        std::lock_guard lock(state->mu);
        return poll_locked(dropped);
    }

    BroadcastBacklog backlog() {
        BroadcastState<T>& s = *state;
        std::lock_guard lock(s.mu);
        BroadcastBacklog b;
        b.sent = s.tail;
        b.closed = s.senders_gone;
        if (next < s.tail) {
            const std::uint64_t oldest = s.oldest();
            b.items = next < oldest ? 1 + (s.tail - oldest) : s.tail - next;
        }
        return b;
    }
};

// The wait of a subscription until the channel has sent more than `seq`
// items in all, or every sender is gone; it consumes nothing.
template <class T>
auto wait_sent_past(const std::shared_ptr<BroadcastSubscription<T>>& sub, std::uint64_t seq) {
    return async_wait_on<std::monostate>(
        sub->state, &BroadcastState<T>::waiters,
        [seq](BroadcastState<T>& s) -> std::optional<std::monostate> {
            if (s.tail > seq || s.senders_gone) return std::monostate{};
            return std::nullopt;
        },
        boost::asio::use_awaitable);
}

// The wait of a subscription for something to read (an item, a lag or the
// end); it consumes nothing.
template <class T>
auto wait_readable(const std::shared_ptr<BroadcastSubscription<T>>& sub) {
    BroadcastSubscription<T>* raw = sub.get();
    return async_wait_on<std::monostate>(
        sub->state, &BroadcastState<T>::waiters,
        [raw](BroadcastState<T>& s) -> std::optional<std::monostate> {
            if (raw->next < s.tail || s.senders_gone) return std::monostate{};
            return std::nullopt;
        },
        boost::asio::use_awaitable);
}

template <class T>
Task<BroadcastRecv<T>> broadcast_recv(std::shared_ptr<BroadcastSubscription<T>> sub) {
    for (;;) {
        if (auto r = sub->poll()) co_return std::move(*r);
        co_await wait_readable(sub);
    }
}

template <class T>
Task<void> broadcast_sent_past(std::shared_ptr<BroadcastSubscription<T>> sub, std::uint64_t seq) {
    co_await wait_sent_past(sub, seq);
}

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // The next item, Lagged{n} after falling behind, or Closed at the end.
    // Cancel-safe: nothing is consumed unless the awaiting coroutine resumes.
    Task<BroadcastRecv<T>> recv() const { return detail::broadcast_recv<T>(sub_); }

    // As recv(), but nullopt instead of waiting.
    std::optional<BroadcastRecv<T>> try_recv() const { return sub_->poll(); }

    // What try_recv() would hand out now, for a reader that takes its
    // items elsewhere, at the moment it can use them.
    BroadcastBacklog backlog() const { return sub_->backlog(); }

    // Completes once more than `seq` items were sent in all (`backlog().sent`
    // counts them) or every sender is gone, taking nothing.
    Task<void> sent_past(std::uint64_t seq) const { return detail::broadcast_sent_past<T>(sub_, seq); }

private:
    template <class U>
    friend class BroadcastSender;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastSubscription<T>> sub) : sub_(std::move(sub)) {}
    std::shared_ptr<detail::BroadcastSubscription<T>> sub_;
};

template <class T>
class BroadcastSender {
public:
    // Sends to every current receiver and returns how many there are; with
    // none the item is dropped and 0 returned.
    std::size_t send(T item) const {
        auto& st = side_->state;
        std::optional<T> overwritten;
        std::vector<detail::Completion<std::monostate>> wake;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(st->mu);
            receivers = st->receivers;
            if (receivers == 0) return 0;
            auto& slot = st->ring[st->tail & st->mask];
            overwritten = std::exchange(slot.value, std::move(item));
            slot.unread = receivers;
            ++st->tail;
            wake = st->waiters.take_all();
        }
        for (auto& c : wake) c.complete({}, {});
        return receivers;
    }

    // A new receiver that sees the items sent from now on.
    BroadcastReceiver<T> subscribe() const {
        auto& st = side_->state;
        std::lock_guard lock(st->mu);
        ++st->receivers;
        return BroadcastReceiver<T>(std::make_shared<detail::BroadcastSubscription<T>>(st, st->tail));
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(side_->state->mu);
        return side_->state->receivers;
    }

    // The ring's capacity (the requested one rounded up to a power of two).
    std::size_t capacity() const { return side_->state->ring.size(); }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
    using Side = detail::SendSide<detail::BroadcastState<T>>;
    explicit BroadcastSender(std::shared_ptr<Side> side) : side_(std::move(side)) {}
    std::shared_ptr<Side> side_;
};

// A broadcast channel and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> tx(std::make_shared<typename BroadcastSender<T>::Side>(st));
    BroadcastReceiver<T> rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace ralo_runtime
