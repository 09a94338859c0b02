/*
 * Checks that AsyncMutex and AsyncSemaphore serve waiters in arrival order and that a cancelled
 * waiter takes nothing with it. The ordering tests first use up the lock or the permits, then give
 * queue_then_release a way to acquire and a way to let go; it queues the waiters, cancels some,
 * releases, and returns the order in which they finished. The token tests instead race an acquire
 * against a CancellationToken while the resource is held, then check that it is free once the
 * holder lets go.
 */
#include "kit_test_util.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/semaphore.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace ralo_runtime {
namespace {

namespace asio = boost::asio;
using testing::run;

// Records the order in which waiters got through.
struct Order {
    std::mutex mu;
    std::vector<int> seen;
    void add(int i) {
        std::lock_guard lock(mu);
        seen.push_back(i);
    }
};

// Starts one waiter per entry of `cancelled` on a single strand, so they queue
// in that order; the ones marked true are then cancelled through their Asio
// cancellation slot. `acquire` is awaited by each waiter, which then records
// its index (or nothing when cancelled) and lets go.
template <class Acquire>
std::vector<int> queue_then_release(std::vector<bool> cancelled, Acquire acquire, std::function<void()> release) {
    auto strand = executor();
    auto order = std::make_shared<Order>();
    // Held by pointer because a signal cannot be moved, and its slot must stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < cancelled.size(); ++i) {
        signals.push_back(std::make_unique<asio::cancellation_signal>());
        done.push_back(asio::co_spawn(
            strand,
            [](Acquire acq, std::shared_ptr<Order> o, int index) -> Task<void> {
                try {
                    // Lives to the end of the try block, so the index is recorded while the lock
                    // or permit is still held; the next waiter for a mutex cannot record before
                    // it.
                    auto held = co_await acq();
                    o->add(index);
                } catch (const boost::system::system_error&) {
                    // Index 0 would give -1 and index 4 gives -5, so a cancelled waiter is never
                    // mistaken for a served one.
                    o->add(-1 - index);  // cancelled
                }
            }(acquire, order, static_cast<int>(i)),
            asio::bind_cancellation_slot(signals.back()->slot(), asio::use_future)));
    }
    // Posted after the waiters: runs once each of them has parked.
    std::promise<void> cancelled_all;
    asio::post(strand, [&] {
        for (std::size_t i = 0; i < cancelled.size(); ++i)
            if (cancelled[i]) signals[i]->emit(asio::cancellation_type::terminal);
        cancelled_all.set_value();
    });
    // The posted lambda refers to locals of this function, so they must outlive it. Waiting here
    // also puts the release behind all the cancels.
    cancelled_all.get_future().wait();
    asio::post(strand, release);
    for (auto& d : done) d.wait();
    // Once all the futures are ready no waiter can write any more, so the list is read without its
    // mutex.
    return order->seen;
}

TEST(KitMutex, WaitersAreServedInArrivalOrderAndCancelledOnesStealNothing) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    // The release is a std::function, which needs a copyable target, so the guard sits behind a
    // shared_ptr; resetting the optional inside it unlocks the mutex.
    auto shared_held = std::make_shared<std::optional<AsyncMutexGuard>>(std::move(held));
    auto seen = queue_then_release(
        {false, true, false, false, true, false}, [&mutex] { return mutex.lock(); },
        [shared_held] { shared_held->reset(); });
    // Cancelled waiters leave first (their cancellation ran before the release).
    EXPECT_EQ(seen, (std::vector<int>{-2, -5, 0, 2, 3, 5}));
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(KitMutex, MutualExclusionAcrossSuspensions) {
    AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.push_back(spawn([](AsyncMutex* m, int* c) -> Task<void> {
            for (int i = 0; i < 200; ++i) {
                auto guard = co_await m->lock();
                const int before = *c;
                // Leaves a gap between the read and the write in which another task could read the
                // same value. If the lock did not hold across it, updates would be lost and the
                // total would fall short of 8 * 200 = 1600.
                co_await sleep_for(std::chrono::milliseconds(0));
                *c = before + 1;
            }
        }(&mutex, &counter)));
    for (auto& t : tasks) run(t.join());
    EXPECT_EQ(counter, 1600);
}

TEST(KitMutex, OwnedGuardKeepsTheMutexAlive) {
    auto mutex = std::make_shared<AsyncMutex>();
    std::weak_ptr<AsyncMutex> weak = mutex;
    auto guard = run(AsyncMutex::lock_owned(mutex));
    // Drops the test's own reference, so from here on only the guard can keep the mutex alive.
    mutex.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(weak.lock()->is_locked());
    guard.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(KitMutex, RaceAgainstATokenLeavesNoWaiter) {
    AsyncMutex mutex;
    auto held = run(mutex.lock());
    CancellationToken token;
    auto racing = spawn([](AsyncMutex* m, CancellationToken t) -> Task<bool> {
        co_return (co_await race(t, m->lock())).has_value();
    }(&mutex, token));
    // May land before or after the task starts to wait. The lock is held throughout, so the race
    // comes back empty either way.
    token.cancel();
    EXPECT_FALSE(run(racing.join()));
    held.reset();
    // Fails if the abandoned waiter was still queued and had been handed the lock on release.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(KitSemaphore, PermitsAreCountedAndWaitersServedInOrder) {
    AsyncSemaphore sem(2);
    auto a = sem.try_acquire();
    auto b = run(sem.acquire());
    ASSERT_TRUE(a);
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    auto held = std::make_shared<std::vector<SemaphorePermit>>();
    held->push_back(std::move(*a));
    held->push_back(std::move(b));
    // Clearing the vector returns both permits at once. Waiter 1 was cancelled and shows up first
    // as -2, then 0, 2 and 3 share the two permits in turn.
    auto seen = queue_then_release(
        {false, true, false, false}, [&sem] { return sem.acquire(); }, [held] { held->clear(); });
    EXPECT_EQ(seen, (std::vector<int>{-2, 0, 2, 3}));
    EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(KitSemaphore, CancelledAcquireStealsNoPermit) {
    AsyncSemaphore sem(1);
    auto permit = run(sem.acquire());
    CancellationToken token;
    auto racing = spawn([](AsyncSemaphore* s, CancellationToken t) -> Task<bool> {
        co_return (co_await race(t, s->acquire())).has_value();
    }(&sem, token));
    token.cancel();
    EXPECT_FALSE(run(racing.join()));
    permit.reset();
    // A permit handed to the cancelled acquire would leave the count at 0.
    EXPECT_EQ(sem.available_permits(), 1u);
}

}  // namespace
}  // namespace ralo_runtime
