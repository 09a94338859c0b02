// A close that must not block its caller (a Python loop's thread) makes its
// stops before it returns and leaves the wait for what they stopped to be
// stored to a task of its own: held while the stopped command is still
// ending, it has returned, nothing is stored yet, and what it returned
// ends only once the result is stored.

#include "sdk_test_support.hpp"

#include "ralo_runtime/process_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace close_in_background_test {

using namespace ralo_sdk;
using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using Json = ralo_runtime::json::Value;
using namespace std::chrono_literals;

// Holds every pass that looks for a stopped command's processes until the
// test lets go: the stopped command cannot end, nor its result be stored,
// meanwhile.
struct PassGate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    int reached = 0;
};

// Never destroyed: a pass of the close's own blocking job may still be on
// its way through the hook after the test has let go and returned.
PassGate& gate() {
    static auto* held = new PassGate();
    return *held;
}

void hold_pass() {
    auto& g = gate();
    std::unique_lock lock(g.mu);
    ++g.reached;
    g.cv.notify_all();
    g.cv.wait(lock, [&g] { return !g.held; });
}

std::size_t stored_cancelled_commands(Session& s) {
    std::size_t n = 0;
    for (const auto& m : s.messages()) {
        if (const auto* bash = m.get_if<ralo_agent::message::AgentMessage::BashExecution>()) n += bash->cancelled;
    }
    return n;
}

TEST(ClosingInTheBackground, ReturnsWhileTheStoppedCommandEndsAndEndsOnceItIsStored) {
    MockBed bed;
    auto s = bed.session();
    auto events = s->events();
    Json cmd = Json::object({{"type", "bash"}, {"command", "echo started; exec sleep 30"}});
    auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
    auto first = ralo_runtime::block_on(ralo_runtime::with_timeout(20s, events.next()));
    ASSERT_TRUE(first && first->index() == 0);

    auto& held = gate();
    {
        std::lock_guard lock(held.mu);
        held.held = true;
        held.reached = 0;
    }
    ralo_runtime::testing::on_processes_listed(hold_pass);
    struct Unhook {
        ~Unhook() {
            ralo_runtime::testing::on_processes_listed(nullptr);
            // Whatever still passes through the hook goes on at once.
            auto& g = gate();
            {
                std::lock_guard lock(g.mu);
                g.held = false;
            }
            g.cv.notify_all();
        }
    } unhook;
    // Called on a thread of its own: a close that waited for the store
    // would wait there for as long as the hold lasts, which is longer than
    // the test waits for the call to return.
    auto called = std::async(std::launch::async, [&] { return s->close_in_background(60s); });
    const bool returned = called.wait_for(20s) == std::future_status::ready;
    if (!returned) {
        std::lock_guard lock(held.mu);
        held.held = false;
        held.cv.notify_all();
    }
    ASSERT_TRUE(returned);
    auto closing = ralo_runtime::spawn(called.get());
    {
        // The stopped command is ending, held in its end.
        std::unique_lock lock(held.mu);
        ASSERT_TRUE(held.cv.wait_for(lock, 20s, [&] { return held.reached > 0; }));
    }
    // The close has returned with its stops made, and waits for the store.
    EXPECT_EQ(stored_cancelled_commands(*s), 0u);
    EXPECT_FALSE(closing.is_finished());
    EXPECT_FALSE(running.is_finished());
    {
        std::lock_guard lock(held.mu);
        held.held = false;
    }
    held.cv.notify_all();
    EXPECT_NO_THROW(ralo_runtime::block_on(closing.join()));
    // Once it has ended, the stopped command's result is stored.
    EXPECT_EQ(stored_cancelled_commands(*s), 1u);
    const auto answer = ralo_runtime::block_on(running.join()).to_json();
    EXPECT_EQ(answer["data"]["cancelled"], true);
}

// A close in the background and the one a dropped object makes, or a plain
// close from another thread, may overlap: each ends what the commands
// started and lets go of the watchdog, one after the other, and every one
// of them ends.
TEST(ClosingInTheBackground, ClosesOfOneSessionAtOnceEachEnd) {
    MockBed bed;
    auto s = bed.session();
    Json cmd = Json::object({{"type", "bash"}, {"command", "echo ran"}});
    const auto ran = ralo_runtime::block_on(s->execute(protocol::Command::read(cmd))).to_json();
    ASSERT_EQ(ran["success"], true);
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<ralo_runtime::Task<void>>> backgrounds;
    for (int i = 0; i < 2; ++i)
        backgrounds.push_back(std::async(std::launch::async, [&] {
            started.wait();
            return s->close_in_background(20s);
        }));
    auto plain = std::async(std::launch::async, [&] {
        started.wait();
        s->close(20s);
    });
    go.set_value();
    EXPECT_NO_THROW(plain.get());
    for (auto& background : backgrounds) EXPECT_NO_THROW(ralo_runtime::block_on(background.get()));
}

}  // namespace close_in_background_test
