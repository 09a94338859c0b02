#include "ralo_sdk/session.hpp"

#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ralo_sdk::sdk_session_testing {

using namespace ralo_sdk::session;
using namespace std::chrono_literals;
using ralo_coding::session_runner::QueueUpdate;

std::shared_ptr<Session> sdk_make_session(std::uint64_t capacity) {
    auto options = options::SessionOptions::make_default();
    options.cwd = "/w";
    options.event_capacity = capacity;
    const Session::BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return AgentSession::create(AgentSession::Parts{
            ralo_coding::session::manager::SessionManager::in_memory(o.cwd), nullptr, {}, {}, "", {},
            ralo_ai::types::ThinkingLevel::Off, std::nullopt, std::move(listener), false});
    };
    return Session::create_with(options, build, [](const SessionEvent& e) -> std::optional<Event> {
        if (const auto* q = std::get_if<QueueUpdate>(&e)) {
            Event j = Event::object();
            j["type"] = "queue_update";
            j["steering"] = q->steering;
            return j;
        }
        return std::nullopt;
    });
}

Event sdk_typed(const char* type) { return Event::object({{"type", type}}); }

TEST(SdkSession, CapacityTable) {
    struct Case {
        std::uint64_t requested;
        std::size_t capacity;
    } cases[] = {{0, 1}, {1, 1}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {kMaxEventCapacity, kMaxEventCapacity}};
    for (const auto& c : cases) EXPECT_EQ(event_channel_capacity(c.requested), c.capacity) << c.requested;
    EXPECT_THROW(event_channel_capacity(kMaxEventCapacity + 1), SdkError);
    EXPECT_THROW(sdk_make_session(std::uint64_t{1} << 63), SdkError);
}

TEST(SdkSession, SubscribersLagAndListener) {
    auto s = sdk_make_session(0);
    s->emit(sdk_typed("before"));  // nobody subscribed: lost
    auto a = s->events();
    s->emit(sdk_typed("one"));
    auto b = s->events();
    s->emit(sdk_typed("two"));
    // Capacity 1: `a` fell one behind.
    auto first = a.try_next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->index(), 1u);
    EXPECT_EQ(std::get<1>(*first).count, 1u);
    auto second = a.try_next();
    ASSERT_TRUE(second && second->index() == 0);
    EXPECT_EQ(std::get<0>(*second)["type"], "two");
    auto only = b.try_next();
    ASSERT_TRUE(only && only->index() == 0);
    EXPECT_EQ(std::get<0>(*only)["type"], "two");
    EXPECT_FALSE(b.try_next());

    // Session events reach subscribers through the listener as JSON.
    s->agent()->queue_steering_with_mode(ralo_agent::message::AgentMessage::user("hi", 0),
                                         ralo_coding::session_runner::PromptMode::Normal);
    auto update = b.try_next();
    ASSERT_TRUE(update && update->index() == 0);
    EXPECT_EQ(ralo_runtime::json::to_compact(std::get<0>(*update)), R"({"type":"queue_update","steering":["hi"]})");
}

TEST(SdkSession, EventsAreConvertedOnlyForSubscribers) {
    auto options = options::SessionOptions::make_default();
    options.cwd = "/w";
    options.event_capacity = 8;
    const Session::BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return AgentSession::create(AgentSession::Parts{
            ralo_coding::session::manager::SessionManager::in_memory(o.cwd), nullptr, {}, {}, "", {},
            ralo_ai::types::ThinkingLevel::Off, std::nullopt, std::move(listener), false});
    };
    auto converted = std::make_shared<std::atomic<int>>(0);
    auto s = Session::create_with(options, build, [converted](const SessionEvent&) -> std::optional<Event> {
        ++*converted;
        return sdk_typed("converted");
    });
    const auto queue = [&] {
        s->agent()->queue_steering_with_mode(ralo_agent::message::AgentMessage::user("hi", 0),
                                             ralo_coding::session_runner::PromptMode::Normal);
    };
    queue();
    EXPECT_EQ(converted->load(), 0);
    {
        auto a = s->events();
        queue();
        EXPECT_EQ(converted->load(), 1);
        auto got = a.try_next();
        ASSERT_TRUE(got && got->index() == 0);
        EXPECT_EQ(std::get<0>(*got)["type"], "converted");
        EXPECT_FALSE(a.try_next());
    }
    queue();  // the subscriber is gone again
    EXPECT_EQ(converted->load(), 1);
}

TEST(SdkSession, AbortAndAbortBash) {
    auto s = sdk_make_session(8);
    s->abort_bash();  // nothing to cancel
    ralo_runtime::CancellationToken bash;
    s->set_bash_token(bash);
    const auto run = s->agent()->run_token();
    s->abort_bash();
    EXPECT_TRUE(bash.is_cancelled());
    EXPECT_FALSE(run.is_cancelled());
    s->abort();
    EXPECT_TRUE(run.is_cancelled());
}

// A run as the prompt run shapes it: take the run lock, run, clear both flags.
ralo_runtime::Task<void> sdk_fake_run(std::shared_ptr<Session> s, std::shared_ptr<std::atomic<bool>> finished) {
    co_await ralo_runtime::sleep_for(30ms);  // accepted, not started yet
    auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(s->run_lock());
    s->agent()->set_running(true);
    co_await ralo_runtime::sleep_for(30ms);
    finished->store(true);
    s->agent()->set_running(false);
    s->busy()->store(false);
}

TEST(SdkSession, WaitIdleWaitsForAnAcceptedRun) {
    auto s = sdk_make_session(8);
    ralo_runtime::block_on(s->wait_idle());  // idle: returns at once
    auto finished = std::make_shared<std::atomic<bool>>(false);
    s->busy()->store(true);
    ralo_runtime::spawn(sdk_fake_run(s, finished));
    ralo_runtime::block_on(s->wait_idle());
    EXPECT_TRUE(finished->load());
}

}  // namespace ralo_sdk::sdk_session_testing
