#include "kit_test_util.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/watch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace ralo_runtime::kit_handoff_test {
namespace {

using testing::run;

// Each time a thread of the process blocks, it counts one voluntary context
// switch: a hand-off that wakes an idle worker costs at least one (the
// handing thread goes to sleep), one that the same worker continues costs
// none.
long voluntary_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

constexpr int kRounds = 2000;

// A waiter and the task that wakes it. The waker signals, then keeps its
// worker busy until the test lets it stop; the waiter must run meanwhile.
struct Probe {
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken{false};
    std::atomic<bool> stop{false};
    std::pair<Sender<int>, Receiver<int>> channel = unbounded_channel<int>();
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    std::pair<WatchSender<int>, WatchReceiver<int>> watch = watch_channel(0);
    CancellationToken token;
};

// Bounded: a broken wake-up fails the test instead of hanging it.
constexpr auto kProbeBound = std::chrono::seconds(10);

bool wait_for_flag(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + kProbeBound;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag.load();
}

Task<void> wait_on_channel(std::shared_ptr<Probe> p) {
    p->waiting = true;
    co_await p->channel.second.recv();
    p->woken = true;
}

Task<void> wait_on_mutex(std::shared_ptr<Probe> p) {
    p->waiting = true;
    auto guard = co_await p->mutex.lock();
    p->woken = true;
}

Task<void> wait_on_watch(std::shared_ptr<Probe> p) {
    p->waiting = true;
    auto rx = p->watch.second;
    co_await rx.changed();
    p->woken = true;
}

Task<void> wait_on_token(std::shared_ptr<Probe> p) {
    p->waiting = true;
    co_await p->token.cancelled();
    p->woken = true;
}

// Signals, then computes without suspending until the test says stop.
Task<void> wake_and_compute(std::shared_ptr<Probe> p, void (*signal)(Probe&)) {
    signal(*p);
    wait_for_flag(p->stop);
    co_return;
}

// A task woken while its waker goes on computing runs on an idle worker at
// once: queued behind the waker's step, it waited for all of that step (and
// for ever had the waker blocked instead).
TEST(KitHandoff, WokenTaskRunsWhileTheWakerComputes) {
    static constexpr struct {
        const char* name;
        Task<void> (*wait)(std::shared_ptr<Probe>);
        void (*signal)(Probe&);
    } cases[] = {
        {"channel send", wait_on_channel, [](Probe& p) { p.channel.first.send(1); }},
        {"mutex unlock", wait_on_mutex, [](Probe& p) { p.held.reset(); }},
        {"watch send", wait_on_watch, [](Probe& p) { p.watch.first.send(1); }},
        {"token cancel", wait_on_token, [](Probe& p) { p.token.cancel(); }},
    };
    for (const auto& c : cases) {
        auto probe = std::make_shared<Probe>();
        ASSERT_TRUE(probe->held) << c.name;
        auto waiter = spawn(c.wait(probe));
        ASSERT_TRUE(wait_for_flag(probe->waiting)) << c.name;
        auto waker = spawn(wake_and_compute(probe, c.signal));
        EXPECT_TRUE(wait_for_flag(probe->woken)) << c.name << ": the waiter did not run while its waker computed";
        probe->stop = true;
        run(waker.join());
        run(waiter.join());
    }
}

Task<int> answer(int value) { co_return value + 1; }

Task<int> join_each_at_once() {
    int value = 0;
    for (int i = 0; i < kRounds; ++i) value = co_await spawn_next(answer(value)).join();
    co_return value;
}

Task<int> run_each_bounded() {
    int value = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::vector<Task<int>> one;
        one.push_back(answer(value));
        BoundedRunner<int> runner(std::move(one), 1);
        value = std::get<int>((*co_await runner.next()).outcome);
    }
    co_return value;
}

// A task that ends without ever waiting still makes Asio queue a last step
// of its own; its joiner is woken from that step, not beside it, so the
// two are not queued together (which woke an idle worker for each task).
TEST(KitHandoff, TasksEndingAtOnceWakeNoOtherWorker) {
    const struct {
        const char* name;
        Task<int> (*drive)();
    } cases[] = {{"spawn_next and join", join_each_at_once}, {"bounded runner", run_each_bounded}};
    for (const auto& c : cases) {
        const long before = voluntary_switches();
        EXPECT_EQ(run(c.drive()), kRounds) << c.name;
        EXPECT_LT(voluntary_switches() - before, kRounds / 20) << c.name << ": " << kRounds << " tasks";
    }
}

}  // namespace
}  // namespace ralo_runtime::kit_handoff_test
