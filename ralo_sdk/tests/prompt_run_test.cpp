#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_ai/registry.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace ralo_sdk::prompt_run_testing {

using namespace ralo_sdk::session;
using ralo_coding::session_runner::Retry;

using PromptRunHome = ralo_runtime::testing::ScopedHome;

// A session on the mock provider's model whose events are published by
// type (agent events) or as "retry"; in memory, or in a new file in
// `session_dir` when one is given.
std::shared_ptr<Session> prompt_run_session(const mock::MockProvider& provider,
                                            std::optional<std::filesystem::path> session_dir = std::nullopt) {
    auto options = options::SessionOptions::make_default();
    if (session_dir) {
        options.session = options::SessionSource{options::SessionSource::Create{}};
        options.session_dir = std::move(session_dir);
    }
    options.cwd = provider.directory() / "work";
    options.models_file = provider.catalog_path();
    options.model = "mock-1";
    options.provider = "mock";
    options.api_key = "k";
    options.no_context_files = true;
    const Session::BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return o.build(std::move(listener));
    };
    return Session::create_with(options, build, [](const SessionEvent& e) -> std::optional<Event> {
        if (const auto* agent = std::get_if<ralo_agent::events::AgentEvent>(&e)) {
            return Event::object({{"type", std::string(agent->type())}});
        }
        if (const auto* retry = std::get_if<Retry>(&e)) {
            return Event::object(
                {{"type", "retry " + std::to_string(retry->attempt) + " " + std::to_string(retry->delay_ms)}});
        }
        return std::nullopt;
    });
}

std::vector<std::string> prompt_run_types(const EventStream& events) {
    std::vector<std::string> out;
    while (auto next = events.try_next()) {
        if (next->index() == 0) out.push_back(std::get<0>(*next)["type"].get<std::string>());
    }
    return out;
}

TEST(PromptRun, RunsAgainstTheMockAndEndsSettled) {
    PromptRunHome home;
    mock::MockScript script{{{std::string("Hello")}}};
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", script));
    auto session = prompt_run_session(provider);
    auto events = session->events();

    ralo_runtime::block_on(session->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
    const auto types = prompt_run_types(events);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "agent_start");
    EXPECT_EQ(types.back(), "agent_settled");
    EXPECT_NE(std::find(types.begin(), types.end(), "agent_end"), types.end());
    EXPECT_FALSE(session->agent()->is_running());
    EXPECT_FALSE(session->busy());
    // The prompt and the reply were stored.
    EXPECT_EQ(session->agent()->with_manager([](auto& m) { return m.build_session_context().messages.size(); }), 2u);
}

TEST(PromptRun, CompositionRefusesAnUnknownModel) {
    PromptRunHome home;
    auto options = options::SessionOptions::make_default();
    options.cwd = home.dir.path() / "w";
    options.model = "no-such-model";
    try {
        options.build([](SessionEvent) {});
        FAIL() << "an unknown model was accepted";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "no model matches pattern 'no-such-model'");
    }
    EXPECT_TRUE(std::filesystem::is_directory(options.cwd));
}

// The level: the option, else the pattern's suffix, else the setting when it
// names a level, else off. Without tools nothing but the level differs.
TEST(PromptRun, CompositionChoosesTheThinkingLevel) {
    using ralo_ai::types::ThinkingLevel;
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    struct Case {
        const char* pattern;
        std::optional<ThinkingLevel> option;
        std::optional<std::string> setting;
        ThinkingLevel level;
    } cases[] = {
        {"mock-1:high", ThinkingLevel::Low, std::nullopt, ThinkingLevel::Low},
        {"mock-1:high", std::nullopt, "minimal", ThinkingLevel::High},
        {"mock-1", std::nullopt, "minimal", ThinkingLevel::Minimal},
        {"mock-1", std::nullopt, "loud", ThinkingLevel::Off},
    };
    for (const auto& c : cases) {
        auto options = options::SessionOptions::make_default();
        options.cwd = home.dir.path() / "w";
        options.models_file = provider.catalog_path();
        options.model = c.pattern;
        options.thinking_level = c.option;
        options.no_tools = true;
        ralo_coding::settings::Settings settings;
        settings.default_thinking_level = c.setting;
        options.settings = settings;
        const auto agent = options.build([](SessionEvent) {});
        EXPECT_EQ(agent->thinking_level(), c.level) << c.pattern;
        EXPECT_EQ(agent->model().id, "mock-1");
        EXPECT_TRUE(agent->available_tool_names().empty());
        EXPECT_EQ(agent->iterative_runtime(), nullptr);
    }
}

TEST(PromptRun, AcceptanceRefusesAndQueues) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    for (const char* blank : {"  \n", "\xE3\x80\x80\xC2\xA0"}) {
        try {
            (void)session->accept_prompt(PromptArgs{blank, {}, std::nullopt});
            ADD_FAILURE() << "blank prompt accepted: " << blank;
        } catch (const SdkError& e) {
            EXPECT_EQ(e.text(), "prompt message is empty");
        }
    }
    // Spaces with an image: a text block of the spaces, then the image.
    const auto message = user_message(PromptArgs{"  ", {ImageInput{"image", "AA", "image/png"}}, std::nullopt});
    const auto* user = message.get_if<ralo_agent::message::AgentMessage::User>();
    ASSERT_NE(user, nullptr);
    const auto* blocks = user->content.blocks_if();
    ASSERT_NE(blocks, nullptr);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ(blocks->front(), ralo_ai::types::ContentBlock::text("  "));

    const auto started = session->accept_prompt(PromptArgs{"one", {}, std::nullopt});
    EXPECT_TRUE(started);
    try {
        (void)session->accept_prompt(PromptArgs{"two", {}, std::nullopt});
        FAIL() << "busy session accepted a prompt without behaviour";
    } catch (const SdkError& e) {
        EXPECT_EQ(e.text(), "agent is streaming: pass streamingBehavior \"steer\" or \"followUp\"");
        EXPECT_EQ(e.text().size(), 64u);
    }
    EXPECT_FALSE(session->accept_prompt(PromptArgs{"two", {}, StreamingBehavior::Steer}));
    EXPECT_EQ(session->agent()->reclaim_queued().size(), 1u);
}

// Transient failures are retried with doubling delays up to the limit; the
// run still ends with "agent_settled". With no retries allowed, one attempt.
TEST(PromptRun, RetriesTransientFailures) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    for (const std::uint32_t max_retries : {2u, 0u}) {
        auto session = prompt_run_session(provider);
        auto calls = std::make_shared<std::atomic<int>>(0);
        session->agent()->set_stream_fn(ralo_ai::stream::StreamFn(
            [calls](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                    const ralo_ai::stream::StreamOptions&) -> ralo_ai::event::EventStream {
                ++*calls;
                throw ralo_runtime::Error("HTTP 503 Service Unavailable");
            }));
        auto settings = session->agent()->settings();
        settings.retry.base_delay_ms = 1;
        settings.retry.max_retries = max_retries;
        session->agent()->update_settings(settings);
        auto events = session->events();
        ralo_runtime::block_on(session->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
        const auto types = prompt_run_types(events);
        EXPECT_EQ(calls->load(), static_cast<int>(max_retries) + 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), "retry 1 1"), max_retries > 0 ? 1 : 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "retry 2 2"), max_retries > 1 ? 1 : 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "agent_end"), static_cast<long>(max_retries) + 1);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), "agent_settled");
        EXPECT_FALSE(session->busy());
    }
}

// A detached prompt started from a plain thread; abort during the retry
// wait ends the run without another attempt, clears the flags and settles.
TEST(PromptRun, AbortDuringTheRetryWait) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    auto calls = std::make_shared<std::atomic<int>>(0);
    session->agent()->set_stream_fn(ralo_ai::stream::StreamFn(
        [calls](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                const ralo_ai::stream::StreamOptions&) -> ralo_ai::event::EventStream {
            ++*calls;
            throw ralo_runtime::Error("HTTP 503 Service Unavailable");
        }));
    auto settings = session->agent()->settings();
    settings.retry.base_delay_ms = 600000;
    settings.retry.max_agent_delay_ms = 600000;
    session->agent()->update_settings(settings);
    auto events = session->events();
    session->prompt_detached(PromptArgs{"hi", {}, std::nullopt});

    std::vector<std::string> seen;
    for (int i = 0; i < 1000 && std::find(seen.begin(), seen.end(), "retry 1 600000") == seen.end(); ++i) {
        for (auto& t : prompt_run_types(events)) seen.push_back(std::move(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(std::find(seen.begin(), seen.end(), "retry 1 600000"), seen.end());
    session->abort();
    ralo_runtime::block_on(session->wait_idle());
    // "agent_settled" follows the release of the run lock, so it may arrive
    // just after wait_idle returns.
    for (int i = 0; i < 1000 && (seen.empty() || seen.back() != "agent_settled"); ++i) {
        for (auto& t : prompt_run_types(events)) seen.push_back(std::move(t));
        if (seen.back() != "agent_settled") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(seen.back(), "agent_settled");
    EXPECT_FALSE(session->agent()->is_running());
    EXPECT_FALSE(session->busy());
}

// The stop reason of the last assistant message of the session's context,
// or none when the run stored no reply.
std::optional<ralo_ai::types::StopReason> prompt_run_last_stop(Session& session) {
    const auto messages = session.agent()->with_manager([](auto& m) { return m.build_session_context().messages; });
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto* reply = it->template get_if<ralo_coding::session_runner::AgentMessage::Assistant>()) {
            return reply->stop_reason;
        }
    }
    return std::nullopt;
}

// An abort from another thread after a detached prompt was accepted but
// before its run took the run lock still stops that prompt: its run starts,
// stores the prompt and ends aborted instead of getting a reply. The run
// after it is not touched by that abort.
TEST(PromptRun, AbortBeforeTheRunStartsStopsThatPrompt) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    {
        // Holding the run lock keeps the accepted run from starting.
        auto guard = ralo_runtime::block_on(ralo_runtime::AsyncMutex::lock_owned(session->run_lock()));
        session->prompt_detached(PromptArgs{"first", {}, std::nullopt});
        std::thread([&] { session->abort(); }).join();
    }
    ralo_runtime::block_on(session->wait_idle());
    const auto stop = prompt_run_last_stop(*session);
    EXPECT_TRUE(!stop || *stop == ralo_ai::types::StopReason::Aborted);
    EXPECT_FALSE(session->busy());

    ralo_runtime::block_on(session->prompt_with(PromptArgs{"second", {}, std::nullopt}));
    EXPECT_EQ(prompt_run_last_stop(*session), ralo_ai::types::StopReason::Stop);
}

// Ends a reply aborted once its call is cancelled and, when given, once
// `let_go` lets it.
ralo_runtime::Task<void> prompt_run_end_on_cancel(ralo_ai::event::EventSink sink, ralo_runtime::CancellationToken token,
                                                  ralo_ai::types::AssistantMessage aborted,
                                                  std::optional<ralo_runtime::CancellationToken> let_go = std::nullopt) {
    co_await token.cancelled();
    if (let_go) co_await let_go->cancelled();
    sink.send(ralo_ai::event::AssistantEvent::Error{ralo_ai::types::StopReason::Aborted, std::move(aborted)});
}

// A model that starts a reply, tells `called`, and ends it aborted as
// prompt_run_end_on_cancel does.
ralo_ai::stream::StreamFn prompt_run_stream_until_cancelled(
    ralo_runtime::CancellationToken called, std::optional<ralo_runtime::CancellationToken> let_go = std::nullopt) {
    return ralo_ai::stream::StreamFn(
        [called, let_go](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                         const ralo_ai::stream::StreamOptions& options) -> ralo_ai::event::EventStream {
            auto [sink, stream] = ralo_ai::event::EventStream::channel();
            auto partial = ralo_ai::types::AssistantMessage::empty("openai-completions", "mock", "mock-1");
            sink.send(ralo_ai::event::AssistantEvent::Start{partial});
            auto aborted = partial;
            aborted.stop_reason = ralo_ai::types::StopReason::Aborted;
            aborted.error_message = "Request aborted";
            ralo_runtime::spawn(prompt_run_end_on_cancel(sink, options.cancel_token, std::move(aborted), let_go));
            called.cancel();
            return std::move(stream);
        });
}

ralo_runtime::Task<void> prompt_run_given_up(std::shared_ptr<Session> session, PromptArgs args,
                                             ralo_runtime::CancellationToken withdrawn,
                                             std::shared_ptr<std::atomic<std::uint64_t>> queued) {
    queued->store(co_await session->prompt_with(std::move(args), std::move(withdrawn)));
}

// A prompt its caller gives up ends itself alone. Not begun yet (another
// holder of the run lock), it never begins: nothing stored, no model call,
// only "agent_settled". Running, it ends aborted as by `abort`, and the next
// prompt runs untouched. Queued, its ticket takes it back out of the queue
// and the run it waited on goes on.
TEST(PromptRun, APromptGivenUpEndsOnlyItself) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    auto events = session->events();
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
        ralo_runtime::CancellationToken withdrawn;
        auto guard = ralo_runtime::block_on(ralo_runtime::AsyncMutex::lock_owned(session->run_lock()));
        const PromptArgs never{"never", {}, std::nullopt};
        auto accepted = session->accept_prompt(never);
        ASSERT_TRUE(accepted);
        auto run = ralo_runtime::spawn(session->run_prompt(never, std::move(*accepted), withdrawn));
        withdrawn.cancel();
        guard.reset();
        ralo_runtime::block_on(run.join());
    }
    ralo_runtime::block_on(session->wait_idle());
    EXPECT_EQ(prompt_run_types(events), std::vector<std::string>{"agent_settled"});
    EXPECT_EQ(session->agent()->with_manager([](auto& m) { return m.build_session_context().messages.size(); }), 0u);
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_FALSE(session->busy());

    ralo_runtime::CancellationToken called;
    session->agent()->set_stream_fn(prompt_run_stream_until_cancelled(called));
    ralo_runtime::CancellationToken withdrawn;
    auto run = ralo_runtime::spawn(prompt_run_given_up(session, PromptArgs{"stop me", {}, std::nullopt}, withdrawn, queued));
    ralo_runtime::block_on(called.cancelled());
    EXPECT_TRUE(session->agent()->is_running());
    // Queued behind the running prompt, then taken back.
    ralo_runtime::CancellationToken kept;
    ralo_runtime::block_on(prompt_run_given_up(session, PromptArgs{"queued", {}, StreamingBehavior::FollowUp}, kept, queued));
    ASSERT_NE(queued->load(), 0u);
    EXPECT_TRUE(session->withdraw_queued(queued->load()));
    EXPECT_FALSE(session->withdraw_queued(queued->load())) << "withdrawn twice";
    EXPECT_FALSE(session->agent()->run_token().is_cancelled()) << "taking a queued prompt back aborted the run";
    withdrawn.cancel();
    ralo_runtime::block_on(run.join());
    EXPECT_EQ(prompt_run_last_stop(*session), ralo_ai::types::StopReason::Aborted);
    EXPECT_FALSE(session->agent()->is_running());
    EXPECT_TRUE(session->agent()->reclaim_queued().empty());
    const auto types = prompt_run_types(events);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "agent_settled");
    EXPECT_NE(std::find(types.begin(), types.end(), "agent_end"), types.end());

    session->agent()->set_stream_fn(std::nullopt);
    ralo_runtime::block_on(session->prompt_with(PromptArgs{"next", {}, std::nullopt}));
    EXPECT_EQ(prompt_run_last_stop(*session), ralo_ai::types::StopReason::Stop);
}


// A running prompt given up lets the next prompt in at once, while its run
// still winds down (its model call held here): the next run begins once the
// given-up one has sent its "agent_settled", and a prompt without a
// behaviour asked meanwhile is refused, the session being busy with a run
// nobody gave up.
TEST(PromptRun, APromptGivenUpLetsTheNextPromptIn) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    auto events = session->events();
    ralo_runtime::CancellationToken called, let_go;
    session->agent()->set_stream_fn(prompt_run_stream_until_cancelled(called, let_go));
    ralo_runtime::CancellationToken withdrawn;
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto first = ralo_runtime::spawn(prompt_run_given_up(session, PromptArgs{"first", {}, std::nullopt}, withdrawn, queued));
    ralo_runtime::block_on(called.cancelled());
    withdrawn.cancel();
    session->agent()->set_stream_fn(std::nullopt);

    auto next = session->accept_prompt(PromptArgs{"next", {}, std::nullopt});
    ASSERT_TRUE(next);
    EXPECT_TRUE(session->agent()->is_running()) << "the given-up run has ended already";
    EXPECT_THROW((void)session->accept_prompt(PromptArgs{"third", {}, std::nullopt}), SdkError);
    auto second = ralo_runtime::spawn(session->run_prompt(PromptArgs{"next", {}, std::nullopt}, std::move(*next)));
    let_go.cancel();
    ralo_runtime::block_on(first.join());
    ralo_runtime::block_on(second.join());

    const auto types = prompt_run_types(events);
    const auto settled = std::find(types.begin(), types.end(), "agent_settled");
    ASSERT_NE(settled, types.end());
    EXPECT_EQ(std::count(types.begin(), settled, "agent_start"), 1) << "the next run began before the first settled";
    EXPECT_EQ(std::count(types.begin(), types.end(), "agent_settled"), 2);
    EXPECT_EQ(types.back(), "agent_settled");
    EXPECT_EQ(prompt_run_last_stop(*session), ralo_ai::types::StopReason::Stop);
    EXPECT_FALSE(session->busy());
}

// Stop, then Send at once: the "abort" command stops the run in progress
// when it is asked (not when its task first runs), so the prompt sent after
// it is left alone, and it answers once that run has settled, while the
// next run still waits on its model. A "prompt" command asked is accepted
// at once, so an abort asked right after it stops it as well.
ralo_runtime::Task<protocol::Response> prompt_run_command(std::shared_ptr<Session> session, protocol::Command command,
                                                          AskedCommand asked) {
    co_return co_await session->execute(std::move(command), {}, std::move(asked));
}

TEST(PromptRun, TheAbortCommandAnswersOnceTheRunItStoppedHasSettled) {
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider);
    auto events = session->events();
    ralo_runtime::CancellationToken first_called, first_let_go;
    session->agent()->set_stream_fn(prompt_run_stream_until_cancelled(first_called, first_let_go));
    session->prompt_detached(PromptArgs{"first", {}, std::nullopt});
    ralo_runtime::block_on(first_called.cancelled());

    const protocol::Command abort{protocol::Command::Abort{}};
    auto stop = ralo_runtime::spawn(prompt_run_command(session, abort, session->ask_command(abort)));
    ralo_runtime::CancellationToken next_called;
    session->agent()->set_stream_fn(prompt_run_stream_until_cancelled(next_called));
    const protocol::Command next{protocol::Command::Prompt{"next", {}, std::nullopt}};
    auto send = ralo_runtime::spawn(prompt_run_command(session, next, session->ask_command(next)));
    EXPECT_TRUE(ralo_runtime::block_on(send.join()).success);
    // The first run holds on to its model call until let go.
    EXPECT_FALSE(stop.is_finished()) << "answered before the run it stopped had ended";
    first_let_go.cancel();
    const auto answered = ralo_runtime::block_on(stop.join());
    EXPECT_TRUE(answered.success);
    ralo_runtime::block_on(next_called.cancelled());
    EXPECT_TRUE(session->agent()->is_running()) << "the abort stopped the prompt sent after it";
    EXPECT_FALSE(session->agent()->run_token().is_cancelled());

    // A prompt command asked, then an abort: that prompt is stopped though
    // its task has not run yet.
    session->abort();
    ralo_runtime::block_on(session->wait_idle());
    const protocol::Command later{protocol::Command::Prompt{"later", {}, std::nullopt}};
    auto asked = session->ask_command(later);
    session->abort();
    ASSERT_TRUE(ralo_runtime::block_on(prompt_run_command(session, later, std::move(asked))).success);
    ralo_runtime::block_on(session->wait_idle());
    const auto stop_reason = prompt_run_last_stop(*session);
    EXPECT_EQ(stop_reason, ralo_ai::types::StopReason::Aborted);
    const auto types = prompt_run_types(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "agent_settled"), 3);
}

// An abort while a long reply streams in, its updates queued faster than
// the run hands them on, stores the reply exactly as the provider ended it:
// the session file's line for it holds the provider's aborted message as is.
TEST(PromptRun, AbortStoresTheProvidersAbortedReplyAsIs) {
    using ralo_ai::event::AssistantEvent;
    using ralo_ai::types::AssistantMessage;
    PromptRunHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    auto session = prompt_run_session(provider, home.dir.path() / "sessions");
    ralo_runtime::CancellationToken called;
    session->agent()->set_stream_fn(ralo_ai::stream::StreamFn(
        [called](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                 const ralo_ai::stream::StreamOptions& options) -> ralo_ai::event::EventStream {
            auto [sink, stream] = ralo_ai::event::EventStream::channel();
            auto partial = AssistantMessage::empty("openai-completions", "mock", "mock-1");
            partial.timestamp = 1700000000123;
            sink.send(AssistantEvent::Start{partial});
            sink.send(AssistantEvent::TextStart{0});
            for (int i = 0; i < 20000; ++i) sink.send(AssistantEvent::TextDelta{0, "abcd"});
            auto aborted = partial;
            aborted.content = {ralo_ai::types::ContentBlock::text("abcdabcd \u00e9\n")};
            aborted.usage.input = 12;
            aborted.usage.output = 2;
            aborted.stop_reason = ralo_ai::types::StopReason::Aborted;
            aborted.error_message = "Request aborted";
            ralo_runtime::spawn(prompt_run_end_on_cancel(sink, options.cancel_token, std::move(aborted)));
            called.cancel();
            return std::move(stream);
        }));
    session->prompt_detached(PromptArgs{"hi", {}, std::nullopt});
    ralo_runtime::block_on(called.cancelled());
    session->abort();
    ralo_runtime::block_on(session->wait_idle());

    const auto path = session->agent()->with_manager([](auto& m) { return m.file_path(); });
    ASSERT_TRUE(path);
    std::ifstream in(*path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    // The line as written, not as read back: the stored bytes are pinned.
    static constexpr std::string_view stored =
        R"("message":{"role":"assistant","content":[{"type":"text","text":"abcdabcd )" "\xC3\xA9" R"(\n"}],)"
        R"("api":"openai-completions","provider":"mock","model":"mock-1","usage":{"input":12,"output":2,)"
        R"("cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":0,"cost":{"input":0.0,"output":0.0,)"
        R"("cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"stopReason":"aborted","errorMessage":"Request aborted",)"
        R"("timestamp":1700000000123})";
    EXPECT_NE(last.find(stored), std::string::npos) << last;
}

}  // namespace ralo_sdk::prompt_run_testing
