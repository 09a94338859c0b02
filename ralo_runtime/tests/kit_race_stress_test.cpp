// Cancels from foreign threads landing at random points of a race's
// completion: whatever the timing, the process must not crash, every race
// must return, and a race reports "cancelled" only when the token fired.
// Each loop is bounded in count and in time.

#include "kit_test_util.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ralo_runtime {
namespace race_stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Busy-waits about `ns` nanoseconds: sleeping is far too coarse to land
// inside a completion that takes microseconds.
void spin_for(std::chrono::nanoseconds ns) {
    const auto until = Clock::now() + ns;
    while (Clock::now() < until) {
    }
}

// One round of the wait under test, given a fresh token.
using Round = std::function<Task<void>(CancellationToken token)>;

// The token of the round a task is running, for the cancelling threads.
struct Slot {
    std::mutex mu;
    std::optional<CancellationToken> token;
};

Task<void> run_rounds(Round round, std::shared_ptr<Slot> slot, int rounds, Clock::time_point stop_at) {
    for (int i = 0; i < rounds && Clock::now() < stop_at; ++i) {
        CancellationToken token;
        {
            std::lock_guard lock(slot->mu);
            slot->token = token;
        }
        co_await round(token);
    }
}

// Runs `tasks` tasks of up to `rounds` rounds each (and for at most
// `budget`) while two foreign threads keep cancelling the token of a random
// task after a random spin of up to `max_delay`.
void hammer(const Round& round, int tasks, int rounds, std::chrono::nanoseconds max_delay, Clock::duration budget,
            unsigned seed) {
    const auto stop_at = Clock::now() + budget;
    std::vector<std::shared_ptr<Slot>> slots;
    for (int t = 0; t < tasks; ++t) slots.push_back(std::make_shared<Slot>());
    std::atomic<bool> stop{false};
    std::vector<std::thread> cancellers;
    for (unsigned c = 0; c < 2; ++c) {
        cancellers.emplace_back([&, seed = seed * 2 + c] {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<long long> delay(0, max_delay.count());
            std::uniform_int_distribution<std::size_t> pick(0, slots.size() - 1);
            while (!stop.load()) {
                spin_for(std::chrono::nanoseconds(delay(rng)));
                std::optional<CancellationToken> token;
                {
                    Slot& slot = *slots[pick(rng)];
                    std::lock_guard lock(slot.mu);
                    token = slot.token;
                }
                if (token) token->cancel();
            }
        });
    }
    std::vector<JoinHandle<void>> running;
    for (auto& slot : slots) running.push_back(spawn(run_rounds(round, slot, rounds, stop_at)));
    for (auto& r : running) testing::run(r.join());
    stop.store(true);
    for (auto& c : cancellers) c.join();
}

// A race may only report "cancelled" once the token fired.
#define RALO_EXPECT_CANCEL_HONEST(won, token) EXPECT_TRUE((won) || (token).is_cancelled())

TEST(KitRaceStress, ForeignCancelsAtRandomPointsOfCompletion) {
    struct Case {
        const char* name;
        Round round;
        int tasks;
        int rounds;
        std::chrono::nanoseconds max_delay;
    };
    std::vector<Case> cases;
    cases.push_back({"race against a zero sleep",
                     [](CancellationToken token) -> Task<void> {
                         const bool finished = co_await race(token, sleep_for(0ms));
                         RALO_EXPECT_CANCEL_HONEST(finished, token);
                     },
                     16, 2000, 20us});
    cases.push_back({"race against an immediate value",
                     [](CancellationToken token) -> Task<void> {
                         auto value = co_await race(token, []() -> Task<int> { co_return 7; }());
                         RALO_EXPECT_CANCEL_HONEST(value.has_value(), token);
                         if (value) {
                             EXPECT_EQ(*value, 7);
                         }
                     },
                     16, 2000, 20us});
    cases.push_back({"sleep with a token",
                     [](CancellationToken token) -> Task<void> {
                         const bool slept = co_await sleep_for(std::chrono::milliseconds(0), token);
                         RALO_EXPECT_CANCEL_HONEST(slept, token);
                     },
                     16, 2000, 20us});
    cases.push_back({"race against a deadline",
                     [](CancellationToken token) -> Task<void> {
                         auto timed = with_timeout(0ms, sleep_for(0ms));
                         auto finished = co_await race(token, std::move(timed));
                         RALO_EXPECT_CANCEL_HONEST(finished.has_value(), token);
                     },
                     16, 2000, 20us});
    cases.push_back({"channel receive while another task sends",
                     [](CancellationToken token) -> Task<void> {
                         auto [tx, rx] = unbounded_channel<int>();
                         auto send = [](Sender<int> s) -> Task<void> {
                             s.send(1);
                             co_return;
                         };
                         spawn(send(std::move(tx)));
                         auto got = co_await race(token, rx.recv());
                         RALO_EXPECT_CANCEL_HONEST(got.has_value(), token);
                         if (got) {
                             EXPECT_EQ(*got, std::optional<int>(1));
                         }
                     },
                     16, 2000, 20us});
    cases.push_back({"process wait",
                     [](CancellationToken token) -> Task<void> {
                         Child child = Command("true").stdin_to(Stdio::null).spawn();
                         auto status = co_await child.wait(token);
                         RALO_EXPECT_CANCEL_HONEST(status.has_value(), token);
                         if (!status) status = co_await child.wait();
                         EXPECT_TRUE(status->success());
                     },
                     4, 40, 2ms});

    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hammer(c.round, c.tasks, c.rounds, c.max_delay, 5s, seed++);
    }
}

// Body reads of a streaming response cut by cancels and task aborts from
// foreign threads at random moments; the client keeps working afterwards.
TEST(KitRaceStress, ForeignCancelsDuringHttpBodyReads) {
    ralo_test::LoopbackServer server;
    server.set_handler([](const ralo_test::RecordedRequest&) {
        ralo_test::Reply reply(200);
        reply.chunked();
        for (int i = 0; i < 40; ++i) {
            reply.chunk("data: " + std::to_string(i) + "\n\n");
            if (i % 8 == 7) reply.delay(1ms);
        }
        return reply;
    });
    const std::string url = server.url("/stream");
    const Round round = [url](CancellationToken token) -> Task<void> {
        Request request;
        request.url = url;
        auto response = co_await http_client().send(std::move(request), token);
        if (!response) {
            EXPECT_TRUE(token.is_cancelled());
            co_return;
        }
        for (int reads = 0; reads < 1000; ++reads) {
            auto chunk = co_await response->next_chunk(token);
            if (!chunk) {
                EXPECT_TRUE(token.is_cancelled());
                // A cut body stays cut.
                EXPECT_FALSE((co_await response->next_chunk(token)).has_value());
                co_return;
            }
            if (chunk->end) co_return;
        }
        ADD_FAILURE() << "body never ended";
    };
    hammer(round, 8, 40, 4ms, 10s, 99);

    // The same reads aborted through their task handle from a foreign thread.
    std::mt19937 rng(7);
    std::uniform_int_distribution<long long> delay(0, 4'000'000);
    const auto stop_at = Clock::now() + 10s;
    for (int i = 0; i < 100 && Clock::now() < stop_at; ++i) {
        auto reading = spawn(round(CancellationToken()));
        const std::chrono::nanoseconds wait(delay(rng));
        std::thread aborter([reading, wait] {
            spin_for(wait);
            reading.abort();
        });
        try {
            testing::run(reading.join());
        } catch (const JoinError& e) {
            EXPECT_TRUE(e.is_cancelled()) << e.what();
        }
        aborter.join();
    }

    Request after;
    after.url = url;
    const std::string body = block_on([](Request r) -> Task<std::string> {
        auto response = co_await http_client().send(std::move(r));
        co_return (co_await response->read_all()).value_or("<cancelled>");
    }(std::move(after)));
    EXPECT_TRUE(body.starts_with("data: 0\n\n")) << body;
    EXPECT_TRUE(body.ends_with("data: 39\n\n")) << body;
}

#undef RALO_EXPECT_CANCEL_HONEST

}  // namespace race_stress
}  // namespace ralo_runtime
