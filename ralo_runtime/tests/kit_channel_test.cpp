/*
 * Fixes the delivery rules of three kinds of channel: an unbounded queue with many senders and one
 * receiver, a broadcast in which each receiver reads at its own pace, and a watch that keeps only
 * the latest value. Tests often move one end into a short-lived local, which destroys it at a
 * known point and shows what the other end then sees. A receive is run directly when its item or
 * the end is expected without further action, and spawned when the test must act while it waits.
 */
#include "kit_test_util.hpp"

#include "ralo_runtime/broadcast.hpp"
#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ralo_runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// ---- unbounded MPSC -------------------------------------------------------

TEST(KitChannel, ItemsArriveInOrderAndTheEndIsSeen) {
    auto [tx, rx] = unbounded_channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    {
        // A copy is a sender in its own right. Its end does not end the stream, because tx still
        // exists.
        Sender<std::string> copy = tx;
        EXPECT_TRUE(copy.send("b"));
    }
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("a"));
    { auto gone = std::move(tx); }  // the last sender
    // An item queued before the last sender went is still handed out; only then does nullopt mark
    // the end.
    EXPECT_EQ(run(rx.recv()), std::optional<std::string>("b"));
    EXPECT_EQ(run(rx.recv()), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(KitChannel, SendsAfterTheReceiverIsGoneAreDropped) {
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(item));
    { auto gone = std::move(rx); }
    EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
    EXPECT_TRUE(tx.is_closed());
    // A refused send must keep no copy of the item, which the unchanged use count confirms.
    EXPECT_FALSE(tx.send(item));
    EXPECT_EQ(item.use_count(), 1);
}

TEST(KitChannel, CloseRefusesSendsButKeepsQueuedItems) {
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(1);
    rx.close();
    // close() refuses new items at once, but what was queued before it stays readable, unlike
    // destroying the receiver, which drops the queue.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
    EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST(KitChannel, ProducersOnForeignThreadsWakeTheReceiver) {
    auto [tx, rx] = unbounded_channel<int>();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([tx = tx, t] {
            for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
        });
    { auto gone = std::move(tx); }
    // With the original sender gone, only the threads' copies keep the channel open, so the loop
    // ends by itself once they have all finished.
    auto sum = run([](Receiver<int> r) -> Task<long> {
        long total = 0;
        while (auto v = co_await r.recv()) total += *v;
        co_return total;
    }(std::move(rx)));
    for (auto& p : producers) p.join();
    // Thread t sends t * 500 up to t * 500 + 499, so each number from 0 to 1999 is sent once. The
    // sum must be 2000 * 1999 / 2 = 1999000, and one lost item other than 0 would lower it.
    const long n = kThreads * kEach;
    EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(KitChannel, AnAbandonedRecvLosesNoItem) {
    auto [tx, rx] = unbounded_channel<int>();
    CancellationToken token;
    token.cancel();
    // The outer optional is race's answer and the inner one recv's, so an outer nullopt means that
    // the token won and not that the channel ended.
    auto result = run([](const Receiver<int>* r, CancellationToken t) -> Task<std::optional<std::optional<int>>> {
        co_return co_await race(t, r->recv());
    }(&rx, token));
    EXPECT_EQ(result, std::nullopt);
    // A recv cut off while parked.
    CancellationToken later;
    // Takes the receiver by pointer because the test goes on using it after this wait has been
    // abandoned.
    auto waiting = spawn([](const Receiver<int>* r, CancellationToken t) -> Task<bool> {
        co_return !(co_await race(t, r->recv())).has_value();
    }(&rx, later));
    later.cancel();
    EXPECT_TRUE(run(waiting.join()));
    tx.send(4);
    EXPECT_EQ(run(rx.recv()), std::optional<int>(4));
}

// ---- broadcast ------------------------------------------------------------

TEST(KitBroadcast, CapacityIsAPowerOfTwoAtLeastOne) {
    // A power of two is kept as it is (1024), other sizes go up to the next one (1025 becomes
    // 2048), and 0 becomes 1.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (auto [requested, expected] : cases) {
        auto [tx, rx] = broadcast_channel<int>(requested);
        EXPECT_EQ(tx.capacity(), expected) << requested;
    }
}

TEST(KitBroadcast, SlowReceiverGetsTheLagCountThenTheOldestRetained) {
    auto [tx, rx] = broadcast_channel<int>(3);  // rounds up to 4
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);
    // Ten sends into four places leave 6 to 9, so items 0 to 5 are lost and the notice says 6.
    // Reading then resumes at the oldest item kept.
    EXPECT_EQ(run(rx.recv()), BroadcastRecv<int>(Lagged{6}));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(run(rx.recv()), BroadcastRecv<int>(i));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    tx.send(10);
    EXPECT_EQ(run(rx.recv()), BroadcastRecv<int>(10));
}

TEST(KitBroadcast, ReceiversSeeOnlyItemsSentAfterSubscribing) {
    auto [tx, first] = broadcast_channel<int>(8);
    tx.send(1);
    auto second = tx.subscribe();
    // send returns the number of receivers, now two. The second one starts after item 1 and will
    // never see it.
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(run(first.recv()), BroadcastRecv<int>(1));
    EXPECT_EQ(run(first.recv()), BroadcastRecv<int>(2));
    EXPECT_EQ(run(second.recv()), BroadcastRecv<int>(2));
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(KitBroadcast, SendWithoutReceiversIsDropped) {
    auto [tx, rx] = broadcast_channel<std::shared_ptr<int>>(4);
    { auto gone = std::move(rx); }
    auto item = std::make_shared<int>(1);
    EXPECT_EQ(tx.send(item), 0u);
    EXPECT_EQ(item.use_count(), 1);
}

TEST(KitBroadcast, ItemsAreFreedOnceEveryReceiverReadThem) {
    auto [tx, a] = broadcast_channel<std::shared_ptr<int>>(4);
    auto b = tx.subscribe();
    auto item = std::make_shared<int>(1);
    tx.send(item);
    // The channel keeps one copy for both receivers, not one for each, so the count is 2 and not
    // 3.
    EXPECT_EQ(item.use_count(), 2);
    (void)run(a.recv());
    // Receiver b has not read the item yet, so the read by a alone must not release it.
    EXPECT_EQ(item.use_count(), 2);
    { auto gone = std::move(b); }  // unread by b: released with it
    EXPECT_EQ(item.use_count(), 1);
}

TEST(KitBroadcast, StreamEndsAfterTheLastSenderOnceDrained) {
    auto [tx, rx] = broadcast_channel<int>(4);
    // Two items fit into the four places, so no lag notice can occur; std::get<int> would throw on
    // one.
    auto waiting = spawn([](BroadcastReceiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> seen;
        for (;;) {
            auto item = co_await r.recv();
            if (std::holds_alternative<Closed>(item)) co_return seen;
            seen.push_back(std::get<int>(item));
        }
    }(std::move(rx)));
    {
        auto copy = tx;
        copy.send(1);
    }
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(waiting.join()), (std::vector<int>{1, 2}));
}

// The backlog counts what try_recv() would hand out (a lag notice as one),
// and sent_past() waits for the next send or the end; neither takes
// anything.
TEST(KitBroadcast, BacklogAndSentPastTakeNothing) {
    auto [tx, rx] = broadcast_channel<int>(2);
    // As the checks below show, the fields hold what is waiting to be read, whether the stream has
    // ended, and how many items were ever sent.
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{0, false, 0}));
    auto waiting = spawn(rx.sent_past(0));
    // Gives the task time to finish wrongly; without the pause, a wait that returned too early
    // could go unnoticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    tx.send(1);
    run(waiting.join());
    run(rx.sent_past(0));  // sent already: at once
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{1, false, 1}));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(1));
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{0, false, 1}));
    // Four sends into two places push out 2 and 3 and keep 4 and 5, and the total sent rises from
    // 1 to 5.
    for (int i = 2; i < 6; ++i) tx.send(i);
    // Two items lost, two kept: the lag notice and the two.
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{3, false, 5}));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(Lagged{2}));
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{2, false, 5}));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(4));
    // Five items have been sent, so only a sixth send or the end of the stream can complete this
    // wait.
    auto past = spawn(rx.sent_past(5));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(past.is_finished());
    { auto gone = std::move(tx); }
    run(past.join());  // the end counts too
    // The end is flagged while item 5 is still unread, and it is not counted as something waiting.
    EXPECT_EQ(rx.backlog(), (BroadcastBacklog{1, true, 5}));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(5));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(Closed{}));
}

// ---- watch ----------------------------------------------------------------

TEST(KitWatch, LatestValueAndChanges) {
    auto [tx, rx] = watch_channel<int>(0);
    EXPECT_EQ(rx.borrow(), 0);
    // The initial value counts as already seen.
    EXPECT_FALSE(rx.has_changed());
    // The copy is made before the sends, so it has an unseen change to report even if the task
    // starts late.
    auto waiting = spawn([](WatchReceiver<int> r) -> Task<int> {
        if (!co_await r.changed()) co_return -1;
        co_return r.borrow();
    }(rx));
    tx.send(1);
    tx.send(2);
    const int woke_with = run(waiting.join());
    // The task may wake between the two sends or after both, since a watch does not queue values.
    // The -1 for a vanished sender would fail here.
    EXPECT_TRUE(woke_with == 1 || woke_with == 2);
    EXPECT_TRUE(rx.has_changed());
    // Unlike borrow(), this marks the value as seen, which is why has_changed() turns false.
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    WatchReceiver<int> copy = rx;
    tx.send(3);
    EXPECT_TRUE(run(copy.changed()));
    EXPECT_TRUE(rx.has_changed());  // copies track what they saw on their own
    EXPECT_EQ(tx.borrow(), 3);
}

TEST(KitWatch, ChangedEndsWhenTheSenderIsGone) {
    auto [tx, rx] = watch_channel<std::string>("a");
    tx.send("b");
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(rx.changed()));  // the unseen "b" still counts
    // Nothing unseen is left and no sender can add more, so changed() answers false instead of
    // waiting, while the last value stays readable.
    EXPECT_FALSE(run(rx.changed()));
    EXPECT_EQ(rx.borrow(), "b");
}

}  // namespace
}  // namespace ralo_runtime
