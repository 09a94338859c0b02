/*
 * Exercises the task runtime: how spawned tasks report their value, a thrown error or an abort
 * through JoinHandle, how blocking work stays off the pool, what block_on passes on or refuses,
 * and how memory releases are queued. testing::run drives a coroutine from the test thread under a
 * watchdog, while spawn starts one on its own whose outcome is collected by join. Several tasks
 * and jobs work on locals of the test through pointers or references, so the test has to wait for
 * them before those locals go away.
 */
#include "kit_test_util.hpp"

#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/detail/start_threads.hpp"
#include "ralo_runtime/memory_return.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/suspended.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <string>
#include <thread>

namespace ralo_runtime::kit_runtime_test {
namespace {

using testing::run;

Task<int> add(int a, int b) { co_return a + b; }

// The unreachable co_return is what makes this a coroutine, so the throw ends up in the task
// instead of leaving the call itself. The message is taken by value so that the coroutine frame
// owns it.
Task<int> throw_runtime_error(std::string what) {
    throw std::runtime_error(what);
    co_return 0;
}

// Throws something that is not a std::exception, so there is no message to report.
Task<int> throw_int() {
    throw 42;
    co_return 0;
}

Task<void> wait_for(CancellationToken token) { co_await token.cancelled(); }

TEST(KitRuntime, SpawnAndJoinGiveTheValue) {
    EXPECT_EQ(run([]() -> Task<int> { co_return co_await spawn(add(20, 22)).join(); }()), 42);
    bool ran = false;
    run([](bool* flag) -> Task<void> {
        co_await spawn([](bool* f) -> Task<void> {
            *f = true;
            co_return;
        }(flag)).join();
    }(&ran));
    EXPECT_TRUE(ran);
}

TEST(KitRuntime, ThrowingTaskIsReportedAsPanicked) {
    struct Case {
        std::string what;
        std::string expected;  // {} is the task id
    };
    const Case cases[] = {
        {"boom", "task {} panicked with message \"boom\""},
        {"say \"hi\" \\ bye", "task {} panicked with message \"say \\\"hi\\\" \\\\ bye\""},
        {"line\nnext\ttab\r", "task {} panicked with message \"line\\nnext\\ttab\\r\""},
        {"bell\x07" "esc\x1b" " del\x7f" " c1\xc2\x85", "task {} panicked with message \"bell\\u{7}esc\\u{1b} del\\u{7f} c1\\u{85}\""},
        {"caf\xc3\xa9", "task {} panicked with message \"caf\xc3\xa9\""},
        {"", "task {} panicked"},
    };
    for (const Case& c : cases) {
        auto handle = spawn(throw_runtime_error(c.what));
        try {
            run(handle.join());
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const JoinError& e) {
            std::string expected = c.expected;
            // The id is known only after the spawn. The first {} is the placeholder, as the text
            // before it is fixed.
            expected.replace(expected.find("{}"), 2, std::to_string(handle.id()));
            EXPECT_EQ(e.what(), expected);
            EXPECT_TRUE(e.is_panic());
            EXPECT_EQ(e.id(), handle.id());
        }
    }
    auto handle = spawn(throw_int());
    try {
        run(handle.join());
        ADD_FAILURE() << "no error";
    } catch (const JoinError& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("task {} panicked", handle.id()));
    }
}

TEST(KitRuntime, AbortedTaskIsReportedAsCancelled) {
    // Never cancelled, so the abort is the only thing that can end the task.
    CancellationToken never;
    // Aborted while suspended, and aborted before it ever ran.
    for (int started = 0; started < 2; ++started) {
        std::atomic<int> waiting{0};
        auto handle = spawn([](CancellationToken t, std::atomic<int>& reached) -> Task<void> {
            co_await testing::count_once_suspended(reached);
            co_await wait_for(t);
        }(never, waiting));
        if (started) {
            // Once the task waits; its outcome is the same either way.
            for (int i = 0; i < 10'000 && waiting.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(waiting.load(), 1);
        }
        handle.abort();
        try {
            run(handle.join());
            ADD_FAILURE() << "no error";
        } catch (const JoinError& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("task {} was cancelled", handle.id()));
            EXPECT_TRUE(e.is_cancelled());
        }
    }
}

// An abort that comes after the end changes nothing, and join can be asked again for the same
// value.
TEST(KitRuntime, AbortAfterTheEndKeepsTheValue) {
    auto handle = spawn(add(1, 2));
    EXPECT_EQ(run(handle.join()), 3);
    handle.abort();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(run(handle.join()), 3);
}

TEST(KitRuntime, TaskIdsIncrease) {
    auto a = spawn(add(0, 0));
    auto b = spawn(add(0, 0));
    EXPECT_GT(a.id(), 0u);
    EXPECT_GT(b.id(), a.id());
}

TEST(KitRuntime, DroppedHandleDetachesTheTask) {
    CancellationToken gate;
    auto [tx, rx] = unbounded_channel<int>();
    // The returned handle dies at the end of this statement, before the gate opens, so the 7 can
    // only come from a task that outlived its handle.
    spawn([](CancellationToken g, Sender<int> out) -> Task<void> {
        co_await g.cancelled();
        out.send(7);
    }(gate, tx));
    gate.cancel();
    EXPECT_EQ(run(rx.recv()), std::optional<int>(7));
}

TEST(KitRuntime, TasksRunInParallel) {
    // Two tasks that each wait (blocking their thread) for the other one to
    // arrive can only both finish on a pool of several threads.
    std::atomic<int> arrived{0};
    auto rendezvous = [](std::atomic<int>* count) -> Task<bool> {
        count->fetch_add(1);
        // Bounds the wait: on a pool with one thread the first task would block the second from
        // starting, and should return false rather than spin for good.
        const auto deadline = std::chrono::steady_clock::now() + testing::kWatchdog;
        while (count->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        co_return count->load() >= 2;
    };
    auto a = spawn(rendezvous(&arrived));
    auto b = spawn(rendezvous(&arrived));
    EXPECT_TRUE(run(a.join()));
    EXPECT_TRUE(run(b.join()));
}

TEST(KitRuntime, SpawnBlockingRunsOffThePool) {
    auto on_pool = run(spawn_blocking([] { return on_runtime_thread(); }));
    EXPECT_FALSE(on_pool);
    EXPECT_TRUE(run([]() -> Task<bool> { co_return on_runtime_thread(); }()));
    // The exception arrives with its own type, not wrapped in a JoinError as it is for a spawned
    // task.
    EXPECT_THROW(run(spawn_blocking([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
    // The unique_ptr capture makes the callable move-only, so this also checks that it is never
    // copied.
    int moved_only = run(spawn_blocking([p = std::make_unique<int>(5)] { return *p; }));
    EXPECT_EQ(moved_only, 5);
}

TEST(KitRuntime, StartedThreadsTakeTheFirstJobs) {
    detail::start_threads();
    // Counted after the start, so a thread added later for the job or the coroutine would exceed
    // it.
    const std::size_t started = testing::thread_count();
    // Submitted at once, before the blocking thread just started waits for
    // work: that thread takes the job, no second one is started for it.
    std::promise<std::thread::id> ran_on;
    detail::run_blocking([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(run([]() -> Task<bool> { co_return on_runtime_thread(); }()));
    EXPECT_LE(testing::thread_count(), started);
}

// Blocking a pool thread could starve the very task it waits for, so block_on throws Error there
// instead of waiting.
TEST(KitRuntime, BlockOnRefusesRuntimeThreads) {
    bool refused = run([]() -> Task<bool> {
        try {
            block_on(add(1, 1));
        } catch (const Error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(refused);
}

// Unlike join, block_on lets the original exception type through.
TEST(KitRuntime, BlockOnRethrowsTheTaskError) {
    EXPECT_THROW(block_on(throw_runtime_error("x")), std::runtime_error);
}

}  // namespace
}  // namespace ralo_runtime::kit_runtime_test

namespace ralo_runtime::kit_runtime_test {
namespace {

// Many short tasks ended from several threads at once: the state behind a
// task's cancellation slot must outlive Asio's tear-down of the coroutine,
// also when block_on's caller lets go of it the moment the task is done.
TEST(KitRuntime, ManyShortTasksEndCleanly) {
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&done] {
            for (int i = 0; i < 300; ++i) {
                CancellationToken token;
                // The delay alternates between 0 and 1 ms, so tasks end both at once and after a
                // real wait. Nobody cancels the token, so each race must finish: 4 threads * 300
                // rounds = 1200.
                const bool finished = block_on(race(token, sleep_for(std::chrono::milliseconds(i % 2))));
                if (finished) done.fetch_add(1);
                block_on(sleep_for(std::chrono::milliseconds(i % 2), token));
                block_on(spawn(add(i, 1)).join());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(done.load(), 1200);
}

// Releases asked for at once, from many threads, run one at a time off
// the callers' threads, each once, in the order each thread asked; one that
// throws does not keep the next from running.
TEST(KitRuntime, ReleasesBeforeATrimRunOneAtATime) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> running{0};
    // High-water mark of jobs running at the same time; it must stay at 1.
    std::atomic<int> most{0};
    std::mutex mu;
    std::vector<std::vector<int>> order(kThreads);
    std::promise<void> all_ran;
    std::atomic<int> left{kThreads * kEach};
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t) {
        askers.emplace_back([&, t] {
            const auto asker = std::this_thread::get_id();
            for (int i = 0; i < kEach; ++i) {
                // The loop values are captured by copy because a job may run after its iteration,
                // or even its asking thread, has ended. The rest is by reference and stays valid
                // until all_ran is set.
                return_freed_memory_after([&, t, i, asker] {
                    const int now = running.fetch_add(1) + 1;
                    // Raises the maximum without a lock: a failed exchange reloads seen, and the
                    // loop stops once the stored value is at least now.
                    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    EXPECT_NE(std::this_thread::get_id(), asker);
                    {
                        // Guards the lists on their own account, so that overlapping jobs would
                        // show up in the count and not as a data race here.
                        std::lock_guard lock(mu);
                        order[static_cast<std::size_t>(t)].push_back(i);
                    }
                    running.fetch_sub(1);
                    // fetch_sub gives the value before the subtraction, so 1 marks the last of the
                    // 8 * 25 = 200 jobs.
                    if (left.fetch_sub(1) == 1) all_ran.set_value();
                    // Thrown after the bookkeeping, so a failing job still counts as run. It hits
                    // i = 0, 5, 10, 15 and 20, which is 40 jobs in all.
                    if (i % 5 == 0) throw std::runtime_error("out of memory, say");
                });
            }
        });
    }
    for (auto& a : askers) a.join();
    // Joining the askers proves only that the requests were made; the jobs may still be running.
    all_ran.get_future().wait();
    EXPECT_EQ(most.load(), 1);
    for (const auto& each : order) {
        // Each list must be exactly 0 to 24, which rules out lost, repeated and reordered jobs.
        // How jobs of different threads interleave is left open.
        std::vector<int> want(kEach);
        for (int i = 0; i < kEach; ++i) want[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(each, want);
    }
}

}  // namespace
}  // namespace ralo_runtime::kit_runtime_test
