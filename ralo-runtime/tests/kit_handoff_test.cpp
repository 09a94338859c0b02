#include "kit_test_util.hpp"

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

}  // namespace
}  // namespace ralo_runtime::kit_handoff_test
