/*
 * Checks that a session's model, level, usage totals, events and store stay in step when one of
 * them is switched. SwitchFixture starts a session on an in-memory store and collects the events
 * sent to its callback; the tests then change the model, the level, the settings or the whole
 * store and look at what was recorded. The last test uses a file and opens it a second time.
 */
#include "ralo_coding/session_runner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "session_test_env.hpp"

namespace ralo_coding::session_switching_testing {

using namespace ralo_coding::session_runner;
using session::entry::SessionEntry;
using session::manager::SessionManager;

struct SwitchFixture {
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<AgentSession> session;

    SwitchFixture() {
        ralo_ai::model::Model model;
        model.provider = "p";
        model.id = "m1";
        // The callback holds its own copy of the shared pointer, not the fixture, so the vector
        // lives as long as the callback does.
        session = AgentSession::create(AgentSession::Parts{
            SessionManager::in_memory("/w"), std::make_shared<ralo_ai::registry::Registry>(), {}, {}, "",
            std::move(model), ThinkingLevel::Low, std::nullopt,
            [seen = seen](SessionEvent e) { seen->push_back(std::move(e)); }, false});
    }
    std::string last_entry_type() {
        return session->with_manager([](auto& m) { return std::string(m.entries().back().type()); });
    }
};

TEST(SessionSwitching, ModelAndLevelAreRecordedFirst) {
    SwitchFixture f;
    // Taken before the switch, so the cancellation checked below comes from set_model.
    const auto warm = f.session->warm_token();
    ralo_ai::model::Model next;
    next.provider = "q";
    next.id = "m2";
    f.session->set_model(next);
    EXPECT_TRUE(warm.is_cancelled());
    EXPECT_EQ(f.last_entry_type(), "model_change");
    ASSERT_EQ(f.seen->size(), 1u);
    const auto* changed = std::get_if<ModelChanged>(&f.seen->back());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->provider, "q");
    EXPECT_EQ(changed->model_id, "m2");
    EXPECT_EQ(f.session->model().id, "m2");

    f.session->set_thinking_level(ThinkingLevel::High);
    EXPECT_EQ(f.last_entry_type(), "thinking_level_change");
    EXPECT_EQ(f.session->thinking_level(), ThinkingLevel::High);
}

TEST(SessionSwitching, SettingsCancelWarmingByModeAndRunState) {
    SwitchFixture f;
    settings::Settings streaming;
    f.session->set_running(true);
    // Both updates pass the same settings, so the run state alone decides: this one token outlives
    // the update made during the run and is cancelled by the one after it.
    auto warm = f.session->warm_token();
    f.session->update_settings(streaming);
    EXPECT_FALSE(warm.is_cancelled());  // streaming while a run is in progress: kept
    f.session->set_running(false);
    f.session->update_settings(streaming);
    EXPECT_TRUE(warm.is_cancelled());
}

TEST(SessionSwitching, ReplaceManagerTakesLevelKeepsUnknownModelAndResetsTotals) {
    SwitchFixture f;
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m1");
    a.usage.input = 9;
    // The 9 input tokens arrive with a finished message; the store put in below carries no usage,
    // so the total falls back to 0.
    f.session->handle_event(ralo_agent::events::AgentEvent::MessageEnd{a});
    EXPECT_EQ(f.session->totals().input, 9u);

    auto other = SessionManager::in_memory("/w");
    other.append_model_change("nowhere", "unknown");
    other.append_thinking_level_change(ThinkingLevel::Minimal);
    f.session->replace_manager(std::move(other));
    EXPECT_EQ(f.session->model().id, "m1");
    EXPECT_EQ(f.session->thinking_level(), ThinkingLevel::Minimal);
    EXPECT_EQ(f.session->totals().input, 0u);
    // Still the entry written above: taking over a store appends nothing to it, even though the
    // model it records differs from the running m1.
    EXPECT_EQ(f.last_entry_type(), "thinking_level_change");
    EXPECT_TRUE(f.session->available_tool_names().empty());
}

TEST(SessionSwitching, TheFileSwitchedToRecordsWhatTheSessionGoesOnWith) {
    // The session goes on with the level the file records and with its own
    // model (its registry knows no other); the next entry leaves the file
    // naming both, so opening it again goes on with them too.
    struct Row {
        const char* name;
        std::function<void(SessionManager&)> fill;
    };
    const std::vector<Row> rows = {
        {"a file recording nothing", [](SessionManager& m) { m.append_message(AgentMessage::user("u", 1)); }},
        {"a file recording a model the registry does not know",
         [](SessionManager& m) {
             m.append_model_change("nowhere", "unknown");
             m.append_thinking_level_change(ThinkingLevel::Minimal);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        session_testing::TempHome home;
        SwitchFixture f;
        auto other = SessionManager::create("/w", home.path() / "s");
        row.fill(other);
        // Copied now, because the store is moved into the session on the next line.
        const auto path = *other.file_path();
        f.session->replace_manager(std::move(other));
        const auto level = f.session->thinking_level();
        f.session->with_manager([](SessionManager& m) { m.append_message(AgentMessage::user("next", 1)); });
        // Read from the disk and not from the session, so the records must be in the file by now:
        // in the second row p and m1 have to follow the nowhere and unknown it began with.
        const auto recorded = SessionManager::open(path).recorded_model_and_level();
        EXPECT_EQ(recorded.model, std::make_pair(std::string("p"), std::string("m1")));
        EXPECT_EQ(recorded.thinking_level, level);
    }
}

}  // namespace ralo_coding::session_switching_testing
