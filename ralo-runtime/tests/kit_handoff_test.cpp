#include "kit_test_util.hpp"

#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/channel.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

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

Task<void> echo(Receiver<int> in, Sender<int> out) {
    while (auto value = co_await in.recv()) out.send(*value + 1);
}

Task<int> ping_pong() {
    auto [to_echo, echo_in] = unbounded_channel<int>();
    auto [to_ping, ping_in] = unbounded_channel<int>();
    spawn(echo(std::move(echo_in), std::move(to_ping)));
    int value = 0;
    for (int i = 0; i < kRounds; ++i) {
        to_echo.send(value);
        value = *co_await ping_in.recv();
    }
    co_return value;
}

Task<int> one() { co_return 1; }

Task<int> spawn_and_join() {
    int sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += co_await spawn_next(one()).join();
    co_return sum;
}

Task<int> bounded_one_at_a_time() {
    int sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::vector<Task<int>> tasks;
        tasks.push_back(one());
        BoundedRunner<int> runner(std::move(tasks), 4);
        while (auto done = co_await runner.next()) sum += std::get<int>(done->outcome);
    }
    co_return sum;
}

// Tasks of the pool that hand work to each other and wait for the answer
// keep it on one worker: where every hand-off woke an idle worker, each
// round (two hand-offs) blocked at least two threads; now fewer than one
// blocks per round (the end of a spawned task may still wake one).
TEST(KitHandoff, WaitingTasksContinueOnTheWorkerThatWokeThem) {
    struct Case {
        std::string name;
        std::function<Task<int>()> body;
        int expected;
    };
    const std::vector<Case> cases = {
        {"channel round trips", ping_pong, kRounds},
        {"spawn_next and join", spawn_and_join, kRounds},
        {"bounded runner of one task", bounded_one_at_a_time, kRounds},
    };
    for (const auto& c : cases) {
        const long before = voluntary_switches();
        EXPECT_EQ(run(c.body()), c.expected) << c.name;
        EXPECT_LT(voluntary_switches() - before, kRounds) << c.name << ": " << kRounds << " rounds";
    }
}

}  // namespace
}  // namespace ralo_runtime::kit_handoff_test
