/*
 * Feeds agent events by hand to an in-memory AgentSession and checks what they leave behind:
 * stored entries, usage totals, the listener's record, the cache-warming token and the context
 * estimate. EventsFixture builds the session and records what its listener receives, while
 * events_reply makes assistant messages that differ in stop reason and input count. The warming
 * rule is first tested alone, through warming_delay, and then through handle_event, where a new
 * warming cancels the old token.
 */
#include "ralo_coding/session_runner.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::session_events_testing {

using namespace ralo_coding::session_runner;
using ralo_agent::events::AgentEvent;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::StopReason;

// The output count is fixed at 2, which the totals check below relies on.
AssistantMessage events_reply(StopReason stop, std::uint64_t input) {
    auto a = AssistantMessage::empty("openai-completions", "p", "m");
    a.timestamp = 5;
    a.stop_reason = stop;
    a.usage.input = input;
    a.usage.output = 2;
    return a;
}

struct EventsFixture {
    // The listener captures its own copy of this pointer, so the record stays valid for as long as
    // the session can still send events, whichever of the two is destroyed first.
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<AgentSession> session;

    explicit EventsFixture(ralo_ai::model::Model model = {}) {
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  {},
                                  "",
                                  std::move(model),
                                  ThinkingLevel::Off,
                                  std::nullopt,
                                  [seen = seen](SessionEvent e) { seen->push_back(std::move(e)); },
                                  false};
        session = AgentSession::create(std::move(parts));
    }
    // Counts the manager's entries directly, so an event that stores nothing shows up as an
    // unchanged number.
    std::size_t stored() {
        return session->with_manager([](auto& m) { return m.entries().size(); });
    }
};

TEST(AgentEventHandling, PersistenceUsageAndListener) {
    EventsFixture f;
    const AgentMessage user = AgentMessage::user("hi", 1);
    f.session->handle_event(AgentEvent::MessageStart{user});
    // Start and end carry the same message, yet the count is 1 afterwards: the two events together
    // store one entry, not two.
    f.session->handle_event(AgentEvent::MessageEnd{user});
    EXPECT_EQ(f.stored(), 1u);

    // An aborted reply is kept like a finished one and its usage still counts: 7 tokens in, 2 out.
    f.session->handle_event(AgentEvent::MessageEnd{events_reply(StopReason::Aborted, 7)});
    EXPECT_EQ(f.stored(), 2u);
    EXPECT_EQ(f.session->totals().input, 7u);
    EXPECT_EQ(f.session->totals().output, 2u);

    // A shell execution is neither stored nor counted.
    f.session->handle_event(AgentEvent::MessageEnd{ralo_agent::message::BashExecutionMessage{"ls", "x"}});
    EXPECT_EQ(f.stored(), 2u);
    EXPECT_EQ(f.seen->size(), 4u);  // every event reaches the listener
}

// Messages that the model was sent as two are stored as two, even when
// they are equal to the last entry, timestamp included: the tool results
// of two identical calls under a repeated id, two steering messages with
// the same words finished in one millisecond.
TEST(AgentEventHandling, EqualMessagesInARowAreAllStored) {
    ralo_ai::types::ToolResultMessage result;
    result.tool_call_id = "call_1";
    result.tool_name = "read";
    result.content.push_back(ralo_ai::types::ContentBlock::text("same"));
    result.timestamp = 9;
    const AgentMessage cases[] = {AgentMessage(result), AgentMessage::user("same words", 9)};
    for (const auto& message : cases) {
        EventsFixture f;
        f.session->handle_event(AgentEvent::MessageEnd{message});
        f.session->handle_event(AgentEvent::MessageEnd{message});
        // Read back as context messages and not just as a count, so both copies must also survive
        // the rebuilding of the context.
        const auto stored = f.session->with_manager([](auto& m) { return m.build_session_context().messages; });
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0], message);
        EXPECT_EQ(stored[1], message);
    }
}

// The expected delays fit the retention less a tenth of it, with at least 10 s taken off: 300 s
// gives 270 s, 3600 s gives 3240 s, and 11 s gives 1 s because a tenth would be too little. At 10
// s nothing is left, so there is no warming.
TEST(AgentEventHandling, WarmingDelayTable) {
    ralo_ai::model::Model cached;
    cached.api = "anthropic-messages";
    cached.prompt_cache = ralo_ai::model::PromptCache{300, std::nullopt};
    // The variants are copies of one cached model with a single property changed, so a failing row
    // points at that property.
    auto adaptive = cached;
    adaptive.compat.emplace();
    adaptive.compat->force_adaptive_thinking = true;
    auto short10 = cached;
    short10.prompt_cache->short_retention = 10;
    auto short11 = cached;
    short11.prompt_cache->short_retention = 11;
    auto hour = cached;
    hour.prompt_cache->short_retention = 3600;
    // Default settings warm the cache: the rows that use them expect a delay unless something else
    // in the row forbids it.
    settings::Settings on;
    settings::Settings off;
    off.cache_warming = settings::CacheWarmingMode::Off;
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        const settings::Settings* settings;
        const ralo_ai::model::Model* model;
        ThinkingLevel level;
        AssistantMessage reply;
        // Empty when no warming is to be scheduled, which differs from a delay of zero.
        std::optional<ms> delay;
    } cases[] = {
        {"300 s retention", &on, &cached, ThinkingLevel::Off, events_reply(StopReason::Stop, 1), ms(270000)},
        {"an hour", &on, &hour, ThinkingLevel::Off, events_reply(StopReason::Stop, 1), ms(3240000)},
        {"setting off", &off, &cached, ThinkingLevel::Off, events_reply(StopReason::Stop, 1), std::nullopt},
        {"aborted", &on, &cached, ThinkingLevel::Off, events_reply(StopReason::Aborted, 1), std::nullopt},
        {"no cached input", &on, &cached, ThinkingLevel::Off, events_reply(StopReason::Stop, 0), std::nullopt},
        {"thinking without adaptive compat", &on, &cached, ThinkingLevel::High, events_reply(StopReason::Stop, 1),
         std::nullopt},
        {"thinking with adaptive compat", &on, &adaptive, ThinkingLevel::High, events_reply(StopReason::Stop, 1),
         ms(270000)},
        {"10 s retention", &on, &short10, ThinkingLevel::Off, events_reply(StopReason::Stop, 1), std::nullopt},
        {"11 s retention", &on, &short11, ThinkingLevel::Off, events_reply(StopReason::Stop, 1), ms(1000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(warming_delay(*c.settings, *c.model, c.level, c.reply), c.delay) << c.name;
    }

    // A scheduled warming replaces (cancels) the pending one.
    EventsFixture f(cached);
    const auto before = f.session->warm_token();
    // This reply has the same shape as the first row of the table, so it qualifies for a warming.
    f.session->handle_event(AgentEvent::MessageEnd{events_reply(StopReason::Stop, 1)});
    EXPECT_TRUE(before.is_cancelled());
    EXPECT_FALSE(f.session->warm_token().is_cancelled());
}

TEST(AgentEventHandling, ContextUsageCachedPerRevision) {
    ralo_ai::model::Model model;
    model.context_window = 1000;
    EventsFixture f(model);
    // Eight characters are estimated as 2 tokens; the second number of the pair is the model's
    // window.
    f.session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("abcdefgh", 1)); });
    EXPECT_EQ(f.session->context_usage(), std::make_pair(std::uint64_t{2}, std::uint64_t{1000}));
    // Four more characters make 3 tokens. An estimate kept from before this append would still say
    // 2, so the change of the manager has to invalidate it.
    f.session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("abcd", 2)); });
    EXPECT_EQ(f.session->context_usage().first, 3u);
}

}  // namespace ralo_coding::session_events_testing
