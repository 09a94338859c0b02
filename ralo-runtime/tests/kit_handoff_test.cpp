#include "kit_test_util.hpp"

#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/channel.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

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

// A task that hands each item to another and waits for the answer keeps
// the exchange on one worker: where every hand-off woke an idle worker, a
// round trip blocked at least one thread; now nearly none does.
TEST(KitHandoff, ChannelRoundTripsStayOnOneWorker) {
    const long before = voluntary_switches();
    EXPECT_EQ(run(ping_pong()), kRounds);
    EXPECT_LT(voluntary_switches() - before, kRounds / 4) << kRounds << " round trips";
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
