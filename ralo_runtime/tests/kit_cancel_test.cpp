/*
 * Checks how a CancellationToken wakes waiters and passes a cancel on to child tokens, and how
 * race, with_timeout and sleep_for behave when a token, a timer or the task itself comes first.
 * The usual pattern is to spawn a waiting task, trigger the cancel from the test or from another
 * thread, and join the task to read its outcome. Where a wait must be shown to have been cut
 * short, wait_and_report() leaves its progress in a shared WaitProbe that the test reads after the
 * join.
 */
#include "kit_test_util.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/suspended.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ralo_runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Far longer than a test should last, so a wait this long is expected to end by a result or a
// cancel and not by its timer.
constexpr auto kForever = std::chrono::hours(1);

Task<void> wait_for(CancellationToken token) { co_await token.cancelled(); }

// Spins (bounded) until `count` reaches `n`.
void await_count(const std::atomic<int>& count, int n) {
    // Gives up after 10,000 sleeps of 1 ms, so at least ten seconds, and then returns without a
    // signal; the caller's own checks have to reveal the shortfall.
    for (int i = 0; i < 10'000 && count.load() < n; ++i) std::this_thread::sleep_for(1ms);
}

// Whether a waiting task has started, whether its wait is in place, and
// whether the wait was cut short by cancellation of the coroutine itself.
struct WaitProbe {
    std::atomic<bool> started{false};
    std::atomic<int> waiting{0};
    std::atomic<bool> stopped{false};

    // Spins (bounded) until the task waits: a cancel sent earlier would stop
    // it before it ever waits, which is a different case.
    void await_wait() const { await_count(waiting, 1); }
};

Task<int> wait_and_report(CancellationToken token, std::shared_ptr<WaitProbe> probe) {
    probe->started.store(true);
    co_await testing::count_once_suspended(probe->waiting);
    try {
        co_await token.cancelled();
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled operation as operation_aborted, whereas a fired token lets the
        // wait return normally. This is what tells the two endings apart.
        if (e.code() == boost::asio::error::operation_aborted) probe->stopped.store(true);
        // Without the rethrow, an aborted wait would fall through to the co_return 1 that stands
        // for a fired token.
        throw;
    }
    co_return 1;
}

TEST(KitCancel, ForeignThreadCancelWakesEveryWaiter) {
    constexpr int kWaiters = 32;
    CancellationToken token;
    std::atomic<int> parked{0};
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The token and the counter are parameters because the lambda object is gone before the
        // coroutine finishes. The reference stays valid since every waiter is joined while parked
        // is still in scope.
        waiters.push_back(spawn([](CancellationToken t, std::atomic<int>& count) -> Task<void> {
            co_await testing::count_once_suspended(count);
            co_await wait_for(t);
        }(token, parked)));
    }
    std::thread canceller([token, &parked] {
        await_count(parked, kWaiters);  // every waiter is parked
        token.cancel();
    });
    for (auto& w : waiters) run(w.join());
    // The thread reads parked by reference, so it must end before the test returns; destroying a
    // std::thread that is still joinable would also terminate the process.
    canceller.join();
    EXPECT_TRUE(token.is_cancelled());
    // A wait that starts after the cancel completes at once.
    run(wait_for(token));
}

TEST(KitCancel, CopiesShareOneToken) {
    CancellationToken a;
    CancellationToken b = a;
    EXPECT_TRUE(a == b);
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(KitCancel, ChildTokens) {
    CancellationToken parent;
    CancellationToken child = parent.child_token();
    CancellationToken grandchild = child.child_token();
    CancellationToken other = parent.child_token();

    // A cancel travels only downwards: neither the parent nor a sibling notices it.
    other.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    // Waits two levels below the token that is cancelled, so the wake-up has to pass through
    // child.
    auto waiting = spawn(wait_for(grandchild));
    parent.cancel();
    run(waiting.join());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child_token().is_cancelled());
}

// A token of two parents: either one cancels it (waking its waiter), and
// cancelling it touches neither. Either parent already cancelled gives a
// cancelled token.
TEST(KitCancel, ChildTokenOfTwoParents) {
    for (const bool first : {true, false}) {
        CancellationToken a;
        CancellationToken b;
        CancellationToken both = a.child_token(b);
        // Cancelling a descendant must not climb back up to the token it came from.
        both.child_token().cancel();
        EXPECT_FALSE(both.is_cancelled());

        auto waiting = spawn(wait_for(both));
        (first ? a : b).cancel();
        run(waiting.join());
        EXPECT_TRUE(both.is_cancelled());
        EXPECT_FALSE((first ? b : a).is_cancelled()) << "cancelled the other parent";
        // With a cancelled, this line meets it as the object and the next one as the argument, so
        // both positions are checked; the other pass swaps the roles.
        EXPECT_TRUE(a.child_token(b).is_cancelled());
        EXPECT_TRUE(b.child_token(a).is_cancelled());
    }
    CancellationToken a;
    CancellationToken b;
    a.child_token(b).cancel();
    EXPECT_FALSE(a.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
}

TEST(KitCancel, ManyDroppedChildrenDoNotPileUp) {
    CancellationToken parent;
    // Each child is dropped at once. The parent must still find the one kept child after ten
    // thousand dead ones.
    for (int i = 0; i < 10000; ++i) (void)parent.child_token();
    CancellationToken kept = parent.child_token();
    parent.cancel();
    EXPECT_TRUE(kept.is_cancelled());
}

TEST(KitCancel, RaceStopsTheLoserWhenTheTokenWins) {
    CancellationToken token;
    CancellationToken never;
    auto probe = std::make_shared<WaitProbe>();
    auto racing = spawn(race(token, wait_and_report(never, probe)));
    // Token and probe are captured by value, so the detached thread owns what it touches even if
    // the test has already moved on.
    std::thread([token, probe] {
        probe->await_wait();
        token.cancel();
    }).detach();
    EXPECT_EQ(run(racing.join()), std::nullopt);
    // race() returns only after the loser has stopped.
    EXPECT_TRUE(probe->stopped.load());
}

TEST(KitCancel, RaceGivesTheTaskOutcome) {
    CancellationToken token;
    EXPECT_EQ(run(race(token, []() -> Task<int> { co_return 5; }())), std::optional<int>(5));
    // For a task without a value, race answers with a bool: true means that the task finished and
    // false that the token won.
    EXPECT_TRUE(run(race(token, []() -> Task<void> { co_return; }())));
    EXPECT_THROW(run(race(token, []() -> Task<int> {
                     // The co_return after the throw is unreachable but makes the lambda a
                     // coroutine. As a plain function it would throw during the call, before race
                     // ever ran.
                     throw std::runtime_error("inner");
                     co_return 0;
                 }())),
                 std::runtime_error);
    // A finished or failed task must not cancel the token it was racing against.
    EXPECT_FALSE(token.is_cancelled());
}

TEST(KitCancel, RaceOnACancelledTokenNeverStartsTheTask) {
    CancellationToken token;
    token.cancel();
    bool started = false;
    auto result = run(race(token, [](bool* s) -> Task<int> {
        *s = true;
        co_return 1;
    }(&started)));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(started);
    // The inner token is never cancelled, so this would hang if the wait were started at all.
    EXPECT_FALSE(run(race(token, wait_for(CancellationToken()))));
}

TEST(KitCancel, AbortingARacingTaskStopsBothSides) {
    CancellationToken never;
    auto probe = std::make_shared<WaitProbe>();
    // No one cancels either token, so only the abort below can end this race.
    auto racing = spawn(race(never, wait_and_report(CancellationToken(), probe)));
    probe->await_wait();
    racing.abort();
    EXPECT_THROW(run(racing.join()), JoinError);
    EXPECT_TRUE(probe->stopped.load());
}

TEST(KitCancel, Timeout) {
    auto probe = std::make_shared<WaitProbe>();
    EXPECT_EQ(run(with_timeout(1ms, wait_and_report(CancellationToken(), probe))), std::nullopt);
    // The 1 ms timer may fire before the task's first step, so a task that never started is fine
    // too. One that started without being stopped is the failure.
    EXPECT_TRUE(!probe->started.load() || probe->stopped.load());
    EXPECT_EQ(run(with_timeout(kForever, []() -> Task<int> { co_return 3; }())), std::optional<int>(3));
    EXPECT_FALSE(run(with_timeout(1ms, wait_for(CancellationToken()))));
}

TEST(KitCancel, Sleep) {
    EXPECT_TRUE(run(sleep_for(1ms, CancellationToken())));

    CancellationToken token;
    // The sleep would last an hour, so a join that returns false shows that the cancel ended it
    // early.
    auto sleeping = spawn(sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kForever), token));
    std::thread([token] { token.cancel(); }).detach();
    EXPECT_FALSE(run(sleeping.join()));
    EXPECT_FALSE(run(sleep_for(1ms, token)));
}

TEST(KitCancel, TokenWaitAnswersAsioCancellation) {
    // The `||` operator cancels the losing branch through its slot: a token
    // wait must stop, leaving the token usable.
    using namespace boost::asio::experimental::awaitable_operators;
    CancellationToken token;
    auto result = run([](CancellationToken t) -> Task<int> {
        auto r = co_await (t.cancelled() || []() -> Task<int> { co_return 9; }());
        // Index 1 is the right-hand branch. If the token's branch had won, std::get would throw
        // and fail the test.
        co_return std::get<1>(r);
    }(token));
    EXPECT_EQ(result, 9);
    auto later = spawn(wait_for(token));
    token.cancel();
    run(later.join());
}

}  // namespace
}  // namespace ralo_runtime
