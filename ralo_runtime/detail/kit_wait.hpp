#pragma once

// The waiting machinery shared by the async kit's primitives (token, channels,
// mutex, semaphore, join handles).
//
// A waiter is a type-erased completion handler parked in a primitive's queue.
// It leaves the queue exactly once, under the primitive's std::mutex: either
// the primitive completes it, or its Asio cancellation slot fires and it
// completes with operation_aborted. Completions are always posted to the
// handler's own executor, never run inline, so a primitive may be signalled
// from any thread (Python threads included) while holding no engine lock.
// A completion is posted as work of its own, which an idle worker takes at
// once, unless the code that completes it knows that its own step ends
// right after (see Wake).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_runtime::detail {

// The raw executor of the shared pool (defined in runtime.cpp); completions
// whose handler names no executor run there.
boost::asio::any_io_executor pool_executor();

// Posts `f` to `ex` as a continuation of the calling work: from a worker of
// the pool it is queued on that worker alone, where no other worker can see
// it, and runs once the current step ends; no idle worker is woken, so work
// handed to a waiting task does not cross threads. From any other thread it
// is an ordinary post. Only for a caller whose step ends right after: work
// queued this way waits for as long as the step goes on, and for ever if
// the worker blocks.
template <class Executor, class F>
void continue_on(const Executor& ex, F f) {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(boost::asio::require(ex, execution::blocking.never), execution::relationship.continuation)
        .execute(std::move(f));
}

// How a woken waiter is queued.
enum class Wake : std::uint8_t {
    // As work of its own, which an idle worker takes at once: the waker may
    // go on computing, or block, for as long as it likes.
    Post,
    // As the continuation of the waker's step (continue_on). Only where that
    // step ends right after the wake-up: a waiter that completes at once
    // (its own step ends as it suspends), or a task's last step.
    AfterStep,
};

template <class V>
class Completion {
public:
    Completion() = default;

    template <class Handler>
    explicit Completion(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Posts the result to the handler's executor. The completion is spent.
    void complete(boost::system::error_code ec, V value, Wake wake = Wake::Post) {
        std::unique_ptr<Base> impl = std::move(impl_);
        impl->post(ec, std::move(value), wake);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(boost::system::error_code ec, V value, Wake wake) = 0;
    };

    template <class Handler>
    struct Impl final : Base {
        using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
        using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
            std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

        explicit Impl(Handler h)
            : work(boost::asio::prefer(boost::asio::get_associated_executor(h, pool_executor()),
                                       boost::asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}

        void post(boost::system::error_code ec, V value, Wake wake) override {
            auto resume = [h = std::move(handler), ec, v = std::move(value)]() mutable {
                std::move(h)(ec, std::move(v));
            };
            if (wake == Wake::AfterStep) {
                continue_on(work, std::move(resume));
            } else {
                namespace execution = boost::asio::execution;
                boost::asio::prefer(boost::asio::require(work, execution::blocking.never), execution::relationship.fork)
                    .execute(std::move(resume));
            }
        }

        WorkExecutor work;
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

// Waiters in arrival order. Guarded by the owning primitive's mutex.
template <class V>
class WaitQueue {
public:
    std::uint64_t next_id() const noexcept { return next_; }

    void push(std::uint64_t id, Completion<V> c) {
        waiters_.emplace(id, std::move(c));
        next_ = id + 1;
    }

    bool empty() const noexcept { return waiters_.empty(); }
    std::size_t size() const noexcept { return waiters_.size(); }

    Completion<V> pop_front() {
        auto it = waiters_.begin();
        Completion<V> c = std::move(it->second);
        waiters_.erase(it);
        return c;
    }

    // Empty when the waiter already left the queue.
    Completion<V> remove(std::uint64_t id) {
        auto it = waiters_.find(id);
        if (it == waiters_.end()) return {};
        Completion<V> c = std::move(it->second);
        waiters_.erase(it);
        return c;
    }

    std::vector<Completion<V>> take_all() {
        std::vector<Completion<V>> out;
        out.reserve(waiters_.size());
        for (auto& [id, c] : waiters_) out.push_back(std::move(c));
        waiters_.clear();
        return out;
    }

private:
    std::map<std::uint64_t, Completion<V>> waiters_;
    std::uint64_t next_ = 0;
};

// Installed in a waiter's cancellation slot: takes the waiter out of its
// queue (if it is still there) and completes it with operation_aborted.
// Abandoning a wait has no side effect, so every cancellation type applies.
template <class V, class State>
class CancelWait {
public:
    CancelWait(std::weak_ptr<State> state, WaitQueue<V> State::*queue, std::uint64_t id)
        : state_(std::move(state)), queue_(queue), id_(id) {}

    void operator()(boost::asio::cancellation_type_t) {
        std::shared_ptr<State> state = state_.lock();
        if (!state) return;
        Completion<V> c;
        {
            std::lock_guard lock(state->mu);
            c = (state.get()->*queue_).remove(id_);
        }
        if (c) c.complete(boost::asio::error::operation_aborted, V{});
    }

private:
    std::weak_ptr<State> state_;
    WaitQueue<V> State::*queue_;
    std::uint64_t id_;
};

// Starts a wait on `state` (which has a `std::mutex mu`). Under that mutex,
// `ready(State&)` returns std::optional<V>: a value completes the wait at
// once, nullopt parks the waiter in `state.*queue`.
template <class V, class State, class Ready, class CompletionToken>
auto async_wait_on(std::shared_ptr<State> state, WaitQueue<V> State::*queue, Ready ready,
                   CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, V)>(
        [](auto handler, std::shared_ptr<State> state, WaitQueue<V> State::*queue, Ready ready) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mu);
            if (std::optional<V> value = ready(*state)) {
                lock.unlock();
                // The waiting coroutine has suspended and its step ends here.
                Completion<V>(std::move(handler)).complete({}, std::move(*value), Wake::AfterStep);
                return;
            }
            WaitQueue<V>& q = state.get()->*queue;
            const std::uint64_t id = q.next_id();
            if (slot.is_connected()) {
                slot.template emplace<CancelWait<V, State>>(std::weak_ptr<State>(state), queue, id);
            }
            q.push(id, Completion<V>(std::move(handler)));
        },
        token, std::move(state), queue, std::move(ready));
}

// The send side of a channel, shared by every copy of its sender. When the
// last copy goes, `state->senders_gone` is set and every waiter wakes to see
// the end of the stream.
template <class State>
class SendSide {
public:
    explicit SendSide(std::shared_ptr<State> s) : state(std::move(s)) {}
    SendSide(const SendSide&) = delete;
    SendSide& operator=(const SendSide&) = delete;
    ~SendSide() {
        std::vector<Completion<std::monostate>> wake;
        {
            std::lock_guard lock(state->mu);
            state->senders_gone = true;
            wake = state->waiters.take_all();
        }
        for (auto& c : wake) c.complete({}, {});
    }

    const std::shared_ptr<State> state;
};

}  // namespace ralo_runtime::detail
