/*
 * Runs BoundedRunner over tasks that block at gates, so that a test decides which task finishes
 * next and can see how many run together. drive() makes one gated() task per gate, hands them to a
 * runner, and opens a further gate only after a result has come out, which makes the opening order
 * the expected delivery order. The shared Gates object carries tokens and counters between the
 * tasks, the driver and the test body. It is held by shared_ptr because tasks can outlive the
 * runner that started them.
 */
#include "kit_test_util.hpp"

#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ralo_runtime {
namespace {

using testing::run;

// Tasks held at a gate each, counting how many run at once.
struct Gates {
    // Constructing by count makes n separate tokens. Copies of a single token would share its
    // state, and one cancel would open every gate.
    explicit Gates(std::size_t n) : gates(n) {}
    std::vector<CancellationToken> gates;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

Task<int> gated(std::shared_ptr<Gates> g, int index) {
    g->started.fetch_add(1);
    const int now = g->running.fetch_add(1) + 1;
    int seen = g->max_running.load();
    // Raises max_running to now unless it is already as high. A failed exchange reloads seen: with
    // now 3 and seen 1, if another task stores 2 first, the loop retries against 2 and then stores
    // 3.
    while (now > seen && !g->max_running.compare_exchange_weak(seen, now)) {
    }
    co_await g->gates[index].cancelled();
    // Leaves the running count before the task ends, so a successor started in its place brings
    // the count back to the limit and not above it.
    g->running.fetch_sub(1);
    g->finished.fetch_add(1);
    // Thrown after the counters are updated, so the failing task still counts as finished. drive()
    // expects a JoinError for exactly this index.
    if (index == 4) throw std::runtime_error("tool broke");
    co_return index * 10;
}

// Opens the gates one at a time in `order`, each after the previous result
// was delivered, and returns the indices in delivery order.
Task<std::vector<std::size_t>> drive(std::shared_ptr<Gates> g, std::size_t limit, std::vector<int> order) {
    std::vector<Task<int>> tasks;
    // Calling gated() only creates the task; its body, and with it the started count, waits until
    // the task is run.
    for (std::size_t i = 0; i < g->gates.size(); ++i) tasks.push_back(gated(g, static_cast<int>(i)));
    BoundedRunner<int> runner(std::move(tasks), limit);
    std::vector<std::size_t> delivered;
    std::size_t next_gate = 0;
    auto open_next = [&] {
        if (next_gate < order.size()) g->gates[order[next_gate++]].cancel();
    };
    // The first gate opens only once the first batch has started, so that
    // batch is surely in flight at once (tasks start on other threads).
    const int first_batch = static_cast<int>(std::min(std::max<std::size_t>(limit, 1), order.size()));
    // Runs beside the loop below, which stays suspended in next() until a gate opens. The lambda
    // is a temporary, so its data is passed as parameters, which live in the coroutine frame, and
    // not as captures.
    auto first_open = spawn([](std::shared_ptr<Gates> gates, int first, int want) -> Task<void> {
        const auto deadline = std::chrono::steady_clock::now() + testing::kWatchdog;
        while (gates->started.load() < want && std::chrono::steady_clock::now() < deadline)
            co_await sleep_for(std::chrono::milliseconds(1));
        gates->gates[first].cancel();
    }(g, order.empty() ? 0 : order[0], first_batch));
    // The gate order[0] belongs to first_open, so the loop goes on from order[1].
    next_gate = 1;
    while (auto done = co_await runner.next()) {
        delivered.push_back(done->index);
        if (done->index == 4) {
            EXPECT_EQ(std::get<JoinError>(done->outcome).what(),
                      fmt::format("task {} panicked with message \"tool broke\"",
                                  std::get<JoinError>(done->outcome).id()));
        } else {
            EXPECT_EQ(std::get<int>(done->outcome), static_cast<int>(done->index) * 10);
        }
        open_next();
    }
    co_await first_open.join();
    co_return delivered;
}

TEST(KitBounded, AtMostNInFlightAndResultsInCompletionOrder) {
    // Each gate opened is among the first `limit` tasks not yet delivered, so
    // the order cannot stall.
    const std::vector<int> order = {2, 1, 0, 5, 4, 3, 8, 7, 6};
    auto g = std::make_shared<Gates>(order.size());
    // With limit 3, tasks 0, 1 and 2 start. Delivering 2, 1 and 0 lets 3, 4 and 5 in, so task 5 is
    // already waiting when its gate is the next to open.
    auto delivered = run(drive(g, 3, order));
    EXPECT_EQ(delivered, std::vector<std::size_t>(order.begin(), order.end()));
    EXPECT_EQ(g->max_running.load(), 3);
}

TEST(KitBounded, LimitZeroRunsOneAtATime) {
    const std::vector<int> order = {0, 1, 2, 3, 4};
    auto g = std::make_shared<Gates>(order.size());
    auto delivered = run(drive(g, 0, order));
    EXPECT_EQ(delivered, std::vector<std::size_t>(order.begin(), order.end()));
    EXPECT_EQ(g->max_running.load(), 1);
}

TEST(KitBounded, NothingToRun) {
    BoundedRunner<int> runner({}, 4);
    EXPECT_EQ(run(runner.next()), std::nullopt);
}

TEST(KitBounded, DroppedRunnerLetsStartedTasksFinishAndStartsNoMore) {
    auto g = std::make_shared<Gates>(5);
    {
        std::vector<Task<int>> tasks;
        for (int i = 0; i < 5; ++i) tasks.push_back(gated(g, i));
        auto runner = std::make_shared<BoundedRunner<int>>(std::move(tasks), 2);
        CancellationToken stop;
        // The task holds its own reference to the runner, so the runner goes away only when both
        // this reference and the one in the enclosing block are gone.
        auto waiting = spawn([](std::shared_ptr<BoundedRunner<int>> r, CancellationToken t) -> Task<bool> {
            co_return (co_await race(t, r->next())).has_value();
        }(runner, stop));
        const auto deadline = std::chrono::steady_clock::now() + testing::kWatchdog;
        while (g->started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        stop.cancel();
        EXPECT_FALSE(run(waiting.join()));
    }
    // Opens the gates of the three unstarted tasks too, so that a task started by mistake could
    // run through and show up in the counts below.
    for (auto& gate : g->gates) gate.cancel();
    run([](std::shared_ptr<Gates> gates) -> Task<void> {
        while (gates->finished.load() < 2) co_await sleep_for(std::chrono::milliseconds(1));
    }(g));
    EXPECT_EQ(g->started.load(), 2);
    EXPECT_EQ(g->finished.load(), 2);
}

}  // namespace
}  // namespace ralo_runtime
