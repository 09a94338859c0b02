#include "ralo_sdk/session.hpp"

#include "ralo_runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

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
    // Every running command is stopped, not only the last one started; one
    // that has ended is not.
    using Kind = ralo_sdk::session::StopSet::Kind;
    ralo_runtime::CancellationToken first, second, ended, compaction;
    const auto first_entry = s->join_stop_set(Kind::Shell, first);
    { const auto gone = s->join_stop_set(Kind::Shell, ended); }
    const auto second_entry = s->join_stop_set(Kind::Shell, second);
    const auto compaction_entry = s->join_stop_set(Kind::Other, compaction);
    const auto run = s->agent()->run_token();
    s->abort_bash();
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_FALSE(ended.is_cancelled());
    EXPECT_FALSE(run.is_cancelled());
    // Other work is for `abort` and `close` only.
    EXPECT_FALSE(compaction.is_cancelled());
    s->abort();
    EXPECT_TRUE(run.is_cancelled());
    EXPECT_TRUE(compaction.is_cancelled());
}

// A run gives back what it still holds when it goes, and only that: once
// it has cleared the busy flag, the flag the next prompt takes stays set.
TEST(SdkSession, ARunGivesBackOnlyItsOwnShare) {
    static constexpr struct {
        std::string_view given_back;  // b: busy flag cleared, S: settled
        bool next_prompt;             // accepted before the run goes
        RunActivityState after;
    } cases[] = {
        {"bS", true, {true, 1}},
        {"b", true, {true, 1}},
        {"", false, {false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given_back));
        const auto activity = std::make_shared<RunActivity>();
        std::optional<RunActivity::Run> next;
        {
            auto run = RunActivity::try_accept(activity);
            ASSERT_TRUE(run);
            EXPECT_EQ(activity->current(), (RunActivityState{true, 1}));
            EXPECT_FALSE(RunActivity::try_accept(activity)) << "the flag is taken";
            if (c.given_back.find('b') != std::string_view::npos) run->clear_busy();
            if (c.given_back.find('S') != std::string_view::npos) run->settled();
            if (c.next_prompt) {
                next = RunActivity::try_accept(activity);
                ASSERT_TRUE(next);
            }
            // A share moved on gives back nothing where it was.
            auto moved = std::move(*run);
            run.reset();
            EXPECT_EQ(activity->current().busy, true);
        }
        EXPECT_EQ(activity->current(), c.after);
    }
}

// Whether a task has ended, by polling the context only the test runs.
bool sdk_ended(boost::asio::io_context& ctx, const std::optional<std::exception_ptr>& ended) {
    ctx.poll();
    ctx.restart();
    return ended.has_value();
}

// A prompt given up while it holds the busy flag lets the next prompt take
// the flag over, once: the run that took it waits until the given-up one
// has settled, the given-up run clearing the flag clears nothing of the
// next, and a prompt nobody gave up (or a running agent with no prompt
// holding the flag) still refuses.
TEST(SdkSession, APromptGivenUpLetsTheNextTakeOver) {
    static constexpr struct {
        const char* name;
        bool given_up;        // the holder's prompt given up first
        bool agent_running;   // the next prompt asks as a running agent would
        bool taken_over;
    } cases[] = {
        {"given up, waiting for its run", true, false, true},
        {"given up, its agent running", true, true, true},
        {"not given up", false, false, false},
        {"not given up, its agent running", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto activity = std::make_shared<RunActivity>();
        ralo_runtime::CancellationToken withdrawn;
        auto first = RunActivity::try_accept(activity, withdrawn);
        ASSERT_TRUE(first);
        if (c.given_up) withdrawn.cancel();
        const auto ask = [&](ralo_runtime::CancellationToken own) {
            return c.agent_running ? RunActivity::try_take_over(activity, std::move(own))
                                   : RunActivity::try_accept(activity, std::move(own));
        };
        ralo_runtime::CancellationToken next_withdrawn;
        auto next = ask(next_withdrawn);
        ASSERT_EQ(next.has_value(), c.taken_over);
        if (!c.taken_over) continue;
        EXPECT_EQ(activity->current(), (RunActivityState{true, 2}));
        EXPECT_FALSE(ask({})) << "taken over twice";

        boost::asio::io_context ctx;
        std::optional<std::exception_ptr> ended;
        boost::asio::co_spawn(ctx, next->predecessor_settled(), [&](std::exception_ptr e) { ended = std::move(e); });
        EXPECT_FALSE(sdk_ended(ctx, ended)) << "the given-up run has not settled";
        first->clear_busy();
        EXPECT_EQ(activity->current(), (RunActivityState{true, 2})) << "the flag is the next run's";
        EXPECT_FALSE(sdk_ended(ctx, ended));
        first->settled();
        EXPECT_TRUE(sdk_ended(ctx, ended));
        EXPECT_EQ(activity->current(), (RunActivityState{true, 1}));

        // The run that took over, given up in its turn, is taken over too.
        next_withdrawn.cancel();
        auto third = ask({});
        ASSERT_TRUE(third);
        next.reset();
        EXPECT_EQ(activity->current(), (RunActivityState{true, 1}));
        third.reset();
        EXPECT_EQ(activity->current(), (RunActivityState{false, 0}));
    }
    // A running agent with no prompt holding the flag takes none.
    EXPECT_FALSE(RunActivity::try_take_over(std::make_shared<RunActivity>()));
}

// wait_idle on an io_context that only the test thread runs: `poll()` runs
// what is ready and returns, so between two polls nothing moves but what the
// test does, and a timer wait_idle armed could fire only once its time is
// up, which a poll right after the run lets go does not wait for.
struct SdkIdleWaiter {
    boost::asio::io_context ctx;
    boost::asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;  // set once wait_idle has ended

    explicit SdkIdleWaiter(const std::shared_ptr<Session>& s) {
        boost::asio::co_spawn(ctx, s->wait_idle(),
                              boost::asio::bind_cancellation_slot(
                                  cancel.slot(), [this](std::exception_ptr e) { ended = std::move(e); }));
        ctx.poll();
    }
    SdkIdleWaiter(const SdkIdleWaiter&) = delete;
    SdkIdleWaiter& operator=(const SdkIdleWaiter&) = delete;
    ~SdkIdleWaiter() {
        // A failed case leaves no waiter parked on a context that is gone.
        if (!ended) cancel.emit(boost::asio::cancellation_type::terminal);
        ctx.poll();
    }

    bool returned() {
        ctx.poll();
        return ended.has_value();
    }
};

// The steps of a prompt run as they reach what wait_idle looks at, one
// letter each: A the prompt accepted (busy and unsettled), L the run lock taken, R the agent marked running, r the mark cleared,
// b the busy flag cleared, U the run lock let go, S "agent_settled" sent.
struct SdkRunSteps {
    std::shared_ptr<Session> s;
    std::optional<RunActivity::Run> share;
    std::optional<ralo_runtime::AsyncMutexGuard> guard;

    void apply(std::string_view steps) {
        for (const char step : steps) {
            switch (step) {
                case 'A':
                    share = RunActivity::try_accept(s->shared_activity());
                    ASSERT_TRUE(share);
                    break;
                case 'L':
                    guard = s->run_lock()->try_lock();
                    ASSERT_TRUE(guard) << "the run lock is taken";
                    break;
                case 'R': ASSERT_TRUE(s->agent()->try_set_running()); break;
                case 'r': s->agent()->set_running(false); break;
                case 'b': share->clear_busy(); break;
                case 'U': guard.reset(); break;
                case 'S': share->settled(); break;
                default: FAIL() << "unknown step " << step;
            }
        }
    }
};

// wait_idle started with the run at `held`: it waits (holding the run lock
// exactly when the agent is still marked running), stays waiting through
// every step of `rest` but the last, which is "agent_settled" going out,
// and returns at the poll right after that one, with no timer to wait for. Cancelled instead while it waits, it ends at once and leaves
// neither the run lock nor a waiter nor a reference to the session behind.
TEST(SdkSession, WaitIdleWakesWhenTheRunSettles) {
    static constexpr struct {
        const char* name;
        std::string_view held;
        std::string_view rest;
        bool waiter_holds_lock;
    } cases[] = {
        {"accepted, not started", "A", "LRrbUS", false},
        {"running under the run lock", "ALR", "rbUS", false},
        {"ended, lock let go, not settled", "ALRrbU", "S", false},
        // A cancelled run lets go of the lock before its end clears the mark.
        {"cancelled, the mark outliving the lock", "ALRU", "rbS", true},
    };
    for (const auto& c : cases) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (cancel ? ", wait cancelled" : ""));
            auto s = sdk_make_session(8);
            const std::weak_ptr<Session> weak = s;
            SdkRunSteps run{s, std::nullopt, std::nullopt};
            run.apply(c.held);
            {
                SdkIdleWaiter waiter(s);
                EXPECT_FALSE(waiter.returned());
                EXPECT_EQ(c.waiter_holds_lock, !run.guard && s->run_lock()->is_locked());
                if (cancel) {
                    waiter.cancel.emit(boost::asio::cancellation_type::terminal);
                    ASSERT_TRUE(waiter.returned());
                    EXPECT_THROW(std::rethrow_exception(*waiter.ended), boost::system::system_error);
                    EXPECT_EQ(s->run_lock()->is_locked(), run.guard.has_value());
                    EXPECT_EQ(s->run_lock()->waiting(), 0u);
                } else {
                    for (std::size_t i = 0; i < c.rest.size(); ++i) {
                        run.apply(c.rest.substr(i, 1));
                        EXPECT_EQ(waiter.returned(), i + 1 == c.rest.size()) << "after step " << c.rest[i];
                    }
                    ASSERT_TRUE(waiter.ended.has_value());
                    EXPECT_FALSE(*waiter.ended);
                    EXPECT_FALSE(s->run_lock()->is_locked());
                }
            }
            run.guard.reset();
            run.share.reset();
            run.s.reset();
            s.reset();
            EXPECT_TRUE(weak.expired()) << "something still holds the session";
        }
    }
}

// A run as the prompt run shapes it, accepted already: it waits for
// `start`, takes the run lock and marks the agent running, tells `running`,
// then waits for `finish` before it ends the way a run does.
ralo_runtime::Task<void> sdk_gated_run(std::shared_ptr<Session> s, RunActivity::Run share,
                                       ralo_runtime::CancellationToken start, ralo_runtime::CancellationToken running,
                                       ralo_runtime::CancellationToken finish,
                                       std::shared_ptr<std::atomic<bool>> finished) {
    co_await start.cancelled();
    auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(s->run_lock());
    s->agent()->set_running(true);
    running.cancel();
    co_await finish.cancelled();
    finished->store(true);
    s->agent()->set_running(false);
    share.clear_busy();
    guard.reset();
    share.settled();
}

// wait_idle waits through a prompt accepted but not started, then through
// its run holding the lock, and returns once that run has ended.
TEST(SdkSession, WaitIdleWaitsForAnAcceptedRun) {
    auto s = sdk_make_session(8);
    ralo_runtime::block_on(s->wait_idle());  // idle: returns at once
    auto share = s->accept_prompt(PromptArgs{"hi", {}, std::nullopt});
    ASSERT_TRUE(share);
    ralo_runtime::CancellationToken start, running, finish;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ralo_runtime::spawn(sdk_gated_run(s, std::move(*share), start, running, finish, finished));
    SdkIdleWaiter waiter(s);
    EXPECT_FALSE(waiter.returned()) << "a prompt accepted, its run not started";
    start.cancel();
    ralo_runtime::block_on(running.cancelled());
    EXPECT_FALSE(waiter.returned()) << "the run holds the lock";
    finish.cancel();
    waiter.ctx.run();  // until wait_idle has ended
    ASSERT_TRUE(waiter.ended.has_value());
    EXPECT_FALSE(*waiter.ended);
    EXPECT_TRUE(finished->load());
}

// A run whose task is dropped before its first step (never awaited, as when
// the spawn that would start it fails; cancelled before it runs; its
// executor shut down with it still queued) gives back the busy flag and its
// unsettled count taken at acceptance, lets go of the session, and the next
// prompt starts a run.
TEST(SdkSession, ARunDroppedBeforeItStartsGivesBackItsShare) {
    enum class Way : std::uint8_t { NeverAwaited, CancelledFirst, ExecutorGone };
    static constexpr struct {
        const char* name;
        Way way;
    } cases[] = {
        {"never awaited", Way::NeverAwaited},
        {"cancelled before its first step", Way::CancelledFirst},
        {"its executor shut down first", Way::ExecutorGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sdk_make_session(8);
        const std::weak_ptr<Session> weak = s;
        {
            auto accepted = s->accept_prompt(PromptArgs{"hi", {}, std::nullopt});
            ASSERT_TRUE(accepted);
            EXPECT_EQ(s->activity().current(), (RunActivityState{true, 1}));
            auto run = s->run_prompt(PromptArgs{"hi", {}, std::nullopt}, std::move(*accepted));
            EXPECT_TRUE(s->busy()) << "the share is in the task";
            switch (c.way) {
                case Way::NeverAwaited: {
                    auto dropped = std::move(run);
                    break;
                }
                case Way::CancelledFirst: {
                    boost::asio::io_context ctx;
                    boost::asio::cancellation_signal cancel;
                    std::optional<std::exception_ptr> ended;
                    boost::asio::co_spawn(ctx, std::move(run),
                                          boost::asio::bind_cancellation_slot(
                                              cancel.slot(), [&](std::exception_ptr e) { ended = std::move(e); }));
                    cancel.emit(boost::asio::cancellation_type::terminal);
                    ctx.run();
                    ASSERT_TRUE(ended.has_value());
                    EXPECT_THROW(std::rethrow_exception(*ended), boost::system::system_error);
                    break;
                }
                case Way::ExecutorGone: {
                    boost::asio::io_context ctx;
                    boost::asio::co_spawn(ctx, std::move(run), [](const std::exception_ptr&) {});
                    break;  // destroyed with the task queued, never run
                }
            }
        }
        // Checked before wait_idle, which would wait for ever on a share kept.
        ASSERT_EQ(s->activity().current(), (RunActivityState{false, 0}));
        ralo_runtime::block_on(s->wait_idle());
        EXPECT_TRUE(s->accept_prompt(PromptArgs{"again", {}, std::nullopt})) << "the next prompt starts a run";
        s.reset();
        EXPECT_TRUE(weak.expired()) << "a dropped run still holds the session";
    }
}

}  // namespace ralo_sdk::sdk_session_testing
