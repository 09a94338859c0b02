#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/turn/before_turn.hpp"

#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/json.hpp"
#include "ralo_runtime/runtime.hpp"
#include "session_test_env.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ralo_coding::before_turn_testing {

using namespace ralo_coding::session_runner;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using Json = ralo_runtime::json::Value;

// The classifier's answer choosing `effort` for `generations` calls.
std::string before_turn_answer(const ralo_ai::model::Model& model, std::string effort, std::string generations) {
    Json probabilities = Json::object();
    const auto levels = model.supported_thinking_levels();
    for (const auto level : levels) probabilities[std::string(level.name())] = 1.0 / double(levels.size());
    Json answers = Json::object();
    answers["effort"] = Json::object(
        {{"type", "choice"}, {"choice", effort}, {"probabilities", probabilities}, {"confidence", 0.8}});
    answers["generations"] = Json::object({{"type", "choice"},
                                           {"choice", generations},
                                           {"probabilities", {{"1", 0.1}, {"2", 0.2}, {"5", 0.3}, {"10", 0.4}}},
                                           {"confidence", 0.8}});
    return ralo_runtime::json::to_compact(
        Json::object({{"answers", answers}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
}

struct BeforeTurnFixture {
    session_testing::TempHome home;
    LoopbackServer classifier{ralo_test::TlsConfig{{"api.corvalis.ai"}}};
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<AgentSession> session;
    std::shared_ptr<PromptModeCell> mode = std::make_shared<PromptModeCell>(PromptMode::Normal);
    std::shared_ptr<ReasoningRunCell> cell;
    ralo_agent::config::BeforeTurnHook hook;

    explicit BeforeTurnFixture(settings::ReasoningEffortMode effort_mode, bool with_key = true) {
        if (with_key) {
            ::setenv("CORVALIS_API_KEY", "corvalis-key", 1);
        } else {
            ::unsetenv("CORVALIS_API_KEY");
        }
        ralo_runtime::testing::trust_extra_ca_file(classifier.ca_file());
        ralo_runtime::testing::redirect_host("api.corvalis.ai", 443, "127.0.0.1", classifier.port());
        ralo_ai::model::Model model;
        model.provider = "p";
        model.id = "m";
        model.api = "openai-completions";
        model.reasoning = true;
        settings::Settings settings;
        settings.reasoning_effort.mode = effort_mode;
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  std::move(settings),
                                  "",
                                  std::move(model),
                                  ThinkingLevel::Medium,
                                  std::nullopt,
                                  [seen = seen](SessionEvent e) { seen->push_back(std::move(e)); },
                                  false};
        session = AgentSession::create(std::move(parts));
        session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("fix the bug", 1)); });
        cell = new_reasoning_cell(*session);
        hook = before_turn_hook(session, mode, cell);
    }
    ~BeforeTurnFixture() {
        ralo_runtime::testing::reset_http_overrides();
        ::unsetenv("CORVALIS_API_KEY");
    }
    BeforeTurnFixture(const BeforeTurnFixture&) = delete;
    BeforeTurnFixture& operator=(const BeforeTurnFixture&) = delete;

    // One hook call, applied the way the loop applies it.
    ralo_agent::config::TurnUpdate turn(ThinkingLevel loop_level) {
        auto update = ralo_runtime::block_on(hook(loop_level));
        EXPECT_TRUE(update.has_value());
        if (update && update->on_applied) {
            update->on_applied(update->model.value_or(session->model()),
                               update->thinking_level.value_or(loop_level));
        }
        return update.value_or(ralo_agent::config::TurnUpdate{});
    }
};

TEST(BeforeTurnHook, FixedModeAsksNothingAndFollowsTheSession) {
    BeforeTurnFixture f(settings::ReasoningEffortMode::Fixed);
    // Through the loop configuration the hook is installed.
    auto config = f.session->loop_config(f.mode);
    auto update = ralo_runtime::block_on(config.before_turn(ThinkingLevel::Low));
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->thinking_level, ThinkingLevel(ThinkingLevel::Medium));
    EXPECT_EQ(update->fast_mode, false);
    EXPECT_FALSE(update->context.has_value());
    EXPECT_FALSE(update->model.has_value());
    EXPECT_FALSE(static_cast<bool>(update->on_applied));
    EXPECT_TRUE(f.classifier.requests().empty());

    // A model switch between two calls: the new model and a rebuilt context.
    auto other = f.session->model();
    other.id = "m2";
    f.session->set_model(other);
    const auto after = f.turn(ThinkingLevel::Medium);
    ASSERT_TRUE(after.model.has_value());
    EXPECT_EQ(after.model->id, "m2");
    ASSERT_TRUE(after.context.has_value());
    EXPECT_EQ(after.context->messages.size(), 1u);
}

TEST(BeforeTurnHook, ChosenEffortIsLeasedPerTurn) {
    BeforeTurnFixture f(settings::ReasoningEffortMode::Tolm);
    const auto model = f.session->model();
    f.classifier.enqueue(Reply::json(200, before_turn_answer(model, "high", "2")));
    f.classifier.enqueue(Reply::json(200, before_turn_answer(model, "medium", "5")));
    f.classifier.enqueue(Reply::json(200, before_turn_answer(model, "low", "10")));

    // First call: asked, changed to high, reported once the loop applies it.
    EXPECT_EQ(f.turn(ThinkingLevel::Medium).thinking_level, ThinkingLevel(ThinkingLevel::High));
    ASSERT_EQ(f.classifier.requests().size(), 1u);
    EXPECT_EQ(f.classifier.requests()[0].header("authorization"), "Bearer corvalis-key");
    ASSERT_EQ(f.seen->size(), 1u);
    const auto* changed = std::get_if<ReasoningEffortChanged>(&f.seen->back());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->level, ThinkingLevel(ThinkingLevel::High));
    EXPECT_EQ(changed->generations, 2u);

    // The second call of the lease asks nothing; the third asks again.
    count_down_reasoning_lease(*f.cell, false, false);
    EXPECT_EQ(f.turn(ThinkingLevel::High).thinking_level, ThinkingLevel(ThinkingLevel::High));
    EXPECT_EQ(f.classifier.requests().size(), 1u);
    count_down_reasoning_lease(*f.cell, false, false);
    // An answer equal to the loop level starts a lease without an event.
    EXPECT_EQ(f.turn(ThinkingLevel::Medium).thinking_level, ThinkingLevel(ThinkingLevel::Medium));
    EXPECT_EQ(f.classifier.requests().size(), 2u);
    EXPECT_EQ(f.seen->size(), 1u);

    // A failed tool call ends the lease after the turn.
    count_down_reasoning_lease(*f.cell, true, false);
    EXPECT_EQ(f.turn(ThinkingLevel::Medium).thinking_level, ThinkingLevel(ThinkingLevel::Low));
    EXPECT_EQ(f.classifier.requests().size(), 3u);

    // A session level changed by the user drops the lease and wins.
    f.session->set_thinking_level(ThinkingLevel::Minimal);
    f.classifier.enqueue(Reply::json(200, before_turn_answer(model, "minimal", "1")));
    EXPECT_EQ(f.turn(ThinkingLevel::Low).thinking_level, ThinkingLevel(ThinkingLevel::Minimal));
    EXPECT_EQ(f.classifier.requests().size(), 4u);
}

TEST(BeforeTurnHook, FailuresBecomeFallbacksOnEveryCall) {
    struct Case {
        const char* name;
        bool with_key;
        std::optional<Reply> reply;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no credential", false, std::nullopt,
         "Corvalis credentials are unavailable; run /login corvalis or set CORVALIS_API_KEY"},
        {"server busy", true, Reply::text(500, "  busy \n"),
         "Tolm reasoning selection failed with 500 Internal Server Error: busy; retry with valid Corvalis "
         "credentials or set Dynamic reasoning to fixed"},
        {"bad answer", true, Reply::json(200, "{}"),
         "parse Tolm reasoning selection response; expected Sorvex Choice JSON"},
    };
    for (const auto& c : cases) {
        BeforeTurnFixture f(settings::ReasoningEffortMode::Tolm, c.with_key);
        for (int call = 0; call < 2; ++call) {
            if (c.reply) f.classifier.enqueue(*c.reply);
            EXPECT_EQ(f.turn(ThinkingLevel::Low).thinking_level, ThinkingLevel(ThinkingLevel::Medium)) << c.name;
        }
        ASSERT_EQ(f.seen->size(), 2u) << c.name;  // asked again each call
        const auto* fallback = std::get_if<ReasoningEffortFallback>(&f.seen->back());
        ASSERT_NE(fallback, nullptr) << c.name;
        EXPECT_EQ(fallback->level, ThinkingLevel(ThinkingLevel::Medium)) << c.name;
        EXPECT_EQ(fallback->reason, c.reason) << c.name;
    }
}

}  // namespace ralo_coding::before_turn_testing

namespace ralo_coding::before_turn_testing {

// The after-turn half: one call of the lease used per turn, the rest dropped
// after a failed tool call or before input the loop is about to take.
TEST(BeforeTurnHook, AfterTurnCountsTheLeaseDown) {
    BeforeTurnFixture f(settings::ReasoningEffortMode::Fixed);
    auto after = after_turn_hook(f.session, f.mode, true, true, f.cell);
    const AgentMessage reply = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
    const std::vector<AgentMessage> none;
    ralo_ai::types::ToolResultMessage ok;
    ok.tool_call_id = "c";
    auto failed = ok;
    failed.is_error = true;

    struct Case {
        const char* name;
        std::vector<ralo_ai::types::ToolResultMessage> results;
        bool continues;
        int queued;  // 0 nothing, 1 a follow-up, 2 a steering message
        std::optional<ThinkingLevel> expected;
        std::uint8_t lease;
    };
    const std::vector<Case> cases = {
        {"one call used", {ok}, true, 0, ThinkingLevel::High, 4},
        {"a failed tool", {ok, failed}, true, 0, std::nullopt, 0},
        {"a follow-up while the batch continues", {ok}, true, 1, ThinkingLevel::High, 4},
        {"a follow-up when the run would end", {}, false, 1, std::nullopt, 0},
        {"a steering message", {ok}, true, 2, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        f.session->reclaim_queued();
        if (c.queued == 1) f.session->queue_follow_up_with_mode(AgentMessage::user("later", 1), PromptMode::Normal);
        if (c.queued == 2) f.session->queue_steering_with_mode(AgentMessage::user("now", 1), PromptMode::Normal);
        f.cell->with([](ReasoningRunState& s) {
            s.chosen_level = ThinkingLevel::High;
            s.lease = 5;
        });
        const ralo_agent::config::TurnInfo turn{reply, c.results, none, c.continues};
        ralo_runtime::block_on(after(turn));
        const auto [level, lease] = f.cell->with([](ReasoningRunState& s) { return std::pair(s.chosen_level, s.lease); });
        EXPECT_EQ(level, c.expected) << c.name;
        EXPECT_EQ(lease, c.lease) << c.name;
    }
    // The last call of a lease clears the choice.
    f.session->reclaim_queued();
    f.cell->with([](ReasoningRunState& s) {
        s.chosen_level = ThinkingLevel::High;
        s.lease = 1;
    });
    const std::vector<ralo_ai::types::ToolResultMessage> results = {ok};
    ralo_runtime::block_on(after(ralo_agent::config::TurnInfo{reply, results, none, true}));
    EXPECT_EQ(f.cell->with([](ReasoningRunState& s) { return s.chosen_level; }), std::nullopt);
}

}  // namespace ralo_coding::before_turn_testing
