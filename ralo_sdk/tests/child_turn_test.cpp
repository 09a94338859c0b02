// Child sessions made from a composed parent, their outcomes, and single
// child turns against the loopback mock provider.

#include "sdk_test_support.hpp"

#include "ralo_coding/turn/child_turn.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace ralo_sdk::child_turn_testing {

using namespace ralo_sdk::session;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;
using ralo_ai::types::ThinkingLevel;
using ralo_coding::child_turn::AgentStatus;
using ralo_coding::child_turn::TurnOutcome;
using ralo_coding::session_runner::ForkTurns;

using ChildTurnHome = ralo_runtime::testing::ScopedHome;

// A parent with tools and sub-agents on, in memory, whose children answer
// "done: ok" through the mock; a child named "/root/stall..." fails with a
// transient error and waits out a long retry delay.
struct ChildTurnFixture {
    // Declared before `provider`, whose start takes a path inside it: members are initialised in
    // this order and destroyed in reverse.
    ChildTurnHome home;
    mock::MockProvider provider;
    std::shared_ptr<AgentSession> parent;

    // The script has one reply, and it serves later turns too: RunsAndRollsUpUsage gets it for
    // both of its prompts.
    ChildTurnFixture()
        : provider(ralo_runtime::block_on(
              mock::MockProvider::start(home.dir.path() / "mock", mock::MockScript{{{std::string("done: ok")}}}))) {
        auto options = test_support::subagent_mock_options(provider, home.dir.path() / "work");
        // A level set here on purpose lets ModelLevelPromptAndTools tell that a child took over
        // its parent's.
        options.thinking_level = ThinkingLevel::Minimal;
        parent = options.build([](SessionEvent) {});
    }

    // Passes no model and no effort, so the child takes the parent's. The name matters beyond
    // being a label: it ends the path by which the mock recognises a child that is to stall.
    std::shared_ptr<AgentSession> child(const std::string& name, ForkTurns fork = {}) {
        return parent->create_subagent_session(name, "/root/" + name, fork, std::nullopt, std::nullopt);
    }
};

// Builds a reply without a model call, both for the parent's history before a fork and for the
// last reply that `turn_outcome` reads.
AssistantMessage child_turn_reply(std::vector<ContentBlock> content, StopReason stop,
                                  std::optional<std::string> error = std::nullopt) {
    auto m = AssistantMessage::empty("openai-completions", "mock", "mock-1");
    m.content = std::move(content);
    m.stop_reason = stop;
    m.error_message = std::move(error);
    return m;
}

// A short text naming each message: "u:text", "a:text", "tool", ...
std::vector<std::string> child_turn_names(const std::vector<AgentMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        // A reply without text still gives "a:", so an empty reply that was kept can be seen in an
        // expected string.
        if (const auto* u = m.get_if<AgentMessage::User>()) out.push_back("u:" + u->content.as_text());
        else if (const auto* a = m.get_if<AgentMessage::Assistant>()) out.push_back("a:" + a->text());
        else out.push_back(std::string(m.role()));
    }
    return out;
}

// An empty list gives "", which is what a fork of kind None expects. Spaces inside a message are
// not marked off, as in "u:do it a:done: ok".
std::string child_turn_joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The parent gets two user turns with tool traffic in between. A fork is to carry the user's
// messages and the replies without a tool call; replies that call a tool, tool results and shell
// runs stay behind.
TEST(ChildSession, ForkKeepsOnlyWhatWasAskedAndAnswered) {
    ChildTurnFixture f;
    f.parent->with_manager([](auto& m) {
        m.append_message(AgentMessage::user("u1", 1));
        // This reply has text as well as a call. The call decides: "a:calling" appears in none of
        // the expected strings.
        m.append_message(child_turn_reply(
            {ContentBlock::text("calling"), ralo_ai::types::ToolCall("c1", "read", ralo_runtime::json::Value::object(), std::nullopt)},
            StopReason::ToolUse));
        ralo_ai::types::ToolResultMessage result;
        result.tool_call_id = "c1";
        result.tool_name = "read";
        result.content = {ContentBlock::text("file text")};
        m.append_message(result);
        m.append_message(child_turn_reply({ContentBlock::text("a1")}, StopReason::Stop));
        m.append_message(AgentMessage::user("u2", 2));
        // Empty, but it holds no call, so it is kept and shows as the bare "a:" between u2 and a2.
        m.append_message(child_turn_reply({}, StopReason::Stop));
        // A shell run of the user's own, placed between two replies that are kept, to show that it
        // is dropped without taking its neighbours along.
        ralo_agent::message::BashExecutionMessage bash;
        bash.command = "ls";
        m.append_message(bash);
        m.append_message(child_turn_reply({ContentBlock::text("a2")}, StopReason::Stop));
    });
    // Last counts turns back from the end, and a turn starts at a user message: 1 begins at u2 and
    // 2 at u1. A count of 5 is more than the two turns there are and gives the whole conversation,
    // not an error.
    static constexpr struct {
        ForkTurns::Kind kind;
        std::uint64_t turns;
        const char* expected;
    } cases[] = {
        {ForkTurns::Kind::None, 0, ""},
        {ForkTurns::Kind::All, 0, "u:u1 a:a1 u:u2 a: a:a2"},
        {ForkTurns::Kind::Last, 1, "u:u2 a: a:a2"},
        {ForkTurns::Kind::Last, 2, "u:u1 a:a1 u:u2 a: a:a2"},
        {ForkTurns::Kind::Last, 5, "u:u1 a:a1 u:u2 a: a:a2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto child = f.child("fork" + std::to_string(n++), ForkTurns{c.kind, c.turns});
        // Read before the child has run a turn, so the context holds what the fork put there and
        // nothing else.
        const auto messages = child->with_manager([](auto& m) { return m.build_session_context().messages; });
        EXPECT_EQ(child_turn_joined(child_turn_names(messages)), c.expected) << c.turns;
    }
}

// A child is given the parent's conversation as the model is sent it: a
// failed reply that a retry replaced (or that ends the branch) is not the
// parent's answer, whatever failed in it; one the user's words follow
// stays, and what the retry stored is all there.
TEST(ChildSession, ForkLeavesOutAFailedReplyTheModelIsNotSent) {
    using ralo_ai::types::ToolCall;
    const auto call = [](const char* id, const char* name) {
        return ContentBlock(ToolCall(id, name, ralo_runtime::json::Value::object(), std::nullopt));
    };
    // A reply that broke off: `content` is what had arrived by then, which may be nothing.
    const auto failed = [](std::vector<ContentBlock> content) {
        return AgentMessage(child_turn_reply(std::move(content), StopReason::Error, std::string("cut")));
    };
    // The reply that asks for the child. It ends every branch below except the one that ends in
    // the failed reply, and as it holds a call it is in no expected string.
    const AgentMessage spawn = child_turn_reply({call("s1", "spawn_agent")}, StopReason::ToolUse);
    const auto result = [](const char* id) {
        ralo_ai::types::ToolResultMessage r;
        r.tool_call_id = id;
        r.tool_name = "bash";
        r.content = {ContentBlock::text("out")};
        return AgentMessage(r);
    };
    const auto user = [](const char* text) { return AgentMessage::user(text, 1); };
    // A marker that no expected string contains. A failed reply with only thinking, or with
    // nothing, would show as well if it were carried over, as an extra "a:".
    const ContentBlock cut_text = ContentBlock::text("CUT");
    const ContentBlock cut_thinking(ContentBlock::Thinking{"CUT", std::nullopt, false});
    // One parent branch and what a child sees of it, forked with All (`all`) and with Last 1
    // (`last_one`).
    struct Case {
        const char* name;
        std::vector<AgentMessage> branch;
        const char* all;
        const char* last_one;
    };
    // What follows the failed reply decides. Followed by another reply, or by nothing, it is left
    // out; followed by a user message, it stays, as with KEPT. HALF is followed by a tool result
    // and goes because it holds a call, failed or not. A steer counts as a turn start like a
    // prompt does: in the tool loop row Last 1 gives "u:steer" without "u:go".
    const Case cases[] = {
        {"cut mid-text, the retry calls spawn_agent", {user("go"), failed({cut_text}), spawn}, "u:go", "u:go"},
        {"cut mid-thinking", {user("go"), failed({cut_thinking}), spawn}, "u:go", "u:go"},
        {"cut mid-call", {user("go"), failed({cut_text, call("w1", "write")}), spawn}, "u:go", "u:go"},
        {"refused with 503: nothing arrived", {user("go"), failed({}), spawn}, "u:go", "u:go"},
        {"the retry answered, then a new prompt",
         {user("go"), failed({cut_text}), child_turn_reply({ContentBlock::text("answer")}, StopReason::Stop), user("next"),
          spawn},
         "u:go a:answer u:next", "u:next"},
        {"after a steer in a tool loop",
         {user("go"), child_turn_reply({call("b1", "bash")}, StopReason::ToolUse), result("b1"), user("steer"),
          failed({cut_text}), spawn},
         "u:go u:steer", "u:steer"},
        {"a failed reply at the end of the branch", {user("go"), failed({cut_text})}, "u:go", "u:go"},
        // Rows that stay as they were.
        {"a failed reply the user's words follow", {user("go"), failed({ContentBlock::text("KEPT")}), user("again"), spawn},
         "u:go a:KEPT u:again", "u:again"},
        {"a failed reply whose own call ran: a reply with a call, never given",
         {user("go"), failed({ContentBlock::text("HALF"), call("b1", "bash")}), result("b1"), spawn}, "u:go", "u:go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parent per row, since the branch is appended to its history and rows would
        // otherwise pile up.
        ChildTurnFixture f;
        f.parent->with_manager([&](auto& m) {
            for (const auto& message : c.branch) m.append_message(message);
            return 0;
        });
        // Both children come from the same parent, so this also shows that the first fork leaves
        // the parent's branch as it was for the second.
        for (const auto& [fork, expected] : {std::pair{ForkTurns{ForkTurns::Kind::All, 0}, c.all},
                                             std::pair{ForkTurns{ForkTurns::Kind::Last, 1}, c.last_one}}) {
            auto child = f.child(fork.kind == ForkTurns::Kind::All ? "all" : "one", fork);
            const auto messages = child->with_manager([](auto& m) { return m.build_session_context().messages; });
            EXPECT_EQ(child_turn_joined(child_turn_names(messages)), expected);
        }
    }
}

// First how model and effort are chosen or refused for a child, then what prompt and tools the
// child has compared with its parent.
TEST(ChildSession, ModelLevelPromptAndTools) {
    ChildTurnFixture f;
    // A level may follow the model after a colon, and a separate effort beats it: "mock-1:high"
    // with "low" gives Low. With neither, the parent's Minimal holds. Effort names are
    // case-sensitive, so "High" is refused. When both are wrong, the model's error is the one
    // reported. The Off in the last two rows is a filler, as those rows are to throw before a
    // level is compared.
    static constexpr struct {
        const char* model;
        const char* effort;
        ThinkingLevel level;
        const char* error;
    } cases[] = {
        {nullptr, nullptr, ThinkingLevel::Minimal, nullptr},
        {"mock-1:high", nullptr, ThinkingLevel::High, nullptr},
        {"mock-1:high", "low", ThinkingLevel::Low, nullptr},
        {nullptr, "max", ThinkingLevel::Max, nullptr},
        {nullptr, "High", ThinkingLevel::Off, "unknown subagent reasoning_effort 'High'"},
        {"nope", "bad", ThinkingLevel::Off, "no model matches subagent model 'nope'"},
    };
    for (const auto& c : cases) {
        // A null pointer has to become nullopt here, since a std::string must not be built from
        // null.
        const auto model = c.model ? std::optional<std::string>(c.model) : std::nullopt;
        const auto effort = c.effort ? std::optional<std::string>(c.effort) : std::nullopt;
        try {
            auto child = f.parent->create_subagent_session("t", "/root/t", {}, model, effort);
            // Reached when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(child->thinking_level(), c.level) << (c.model ? c.model : "-") << (c.effort ? c.effort : "-");
            EXPECT_EQ(child->model().id, "mock-1");
        } catch (const ralo_runtime::Error& e) {
            // Fatal, because the next line compares with `c.error` as a string, which must not be
            // null. It prints the message of an error that was not expected.
            ASSERT_NE(c.error, nullptr) << e.message();
            EXPECT_EQ(e.message(), c.error);
        }
    }

    auto child = f.child("probe");
    // The child's prompt is the parent's, unchanged, with a paragraph added that names the child's
    // path.
    EXPECT_EQ(child->system_prompt(),
              f.parent->system_prompt() +
                  "\n\nYou are child agent /root/probe. Complete only the assigned task. Return a concise result to "
                  "the parent agent.");
    // Base tools only: never the sub-agent tools, whatever the settings say.
    EXPECT_TRUE(child->settings().subagents.enabled);
    const auto names = child->available_tool_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "spawn_agent"), names.end());
    auto parent_names = f.parent->available_tool_names();
    // Cuts the six sub-agent tools off the parent's list. This relies on their being its last six
    // entries, so the number has to change when such a tool is added or removed, and so does the
    // cut if the order changes.
    parent_names.resize(parent_names.size() - 6);
    EXPECT_EQ(names, parent_names);
    EXPECT_FALSE(child->subagent_runtime());
}

// Covers how the last assistant message of a child becomes a status with either a result or an
// error.
TEST(ChildTurn, OutcomeFromTheLastReply) {
    ChildTurnFixture f;
    // An error or an abort wins over text that had arrived: "x" and "half" are not given as
    // results. An error without a message gets a standard one. A reply of blanks or of thinking
    // alone counts as empty and fails. Text blocks are joined with nothing between them and are
    // not trimmed: "\n a" and "b \n" give "\n ab \n".
    static const struct {
        std::vector<ContentBlock> content;
        StopReason stop;
        std::optional<std::string> error;
        TurnOutcome outcome;
    } cases[] = {
        {{ContentBlock::text("x")}, StopReason::Error, "boom", {AgentStatus::Failed, std::nullopt, "boom"}},
        {{}, StopReason::Error, std::nullopt, {AgentStatus::Failed, std::nullopt, "the child request failed"}},
        {{ContentBlock::text("half")}, StopReason::Aborted, std::nullopt,
         {AgentStatus::Interrupted, std::nullopt, "interrupted"}},
        {{ContentBlock::text(" \n\t")}, StopReason::Stop, std::nullopt,
         {AgentStatus::Failed, std::nullopt, "the child returned an empty result"}},
        {{ContentBlock::text("\xE3\x80\x80\xC2\xA0\xE2\x80\xA8")}, StopReason::Stop, std::nullopt,
         {AgentStatus::Failed, std::nullopt, "the child returned an empty result"}},
        {{ContentBlock::Thinking{"hm", std::nullopt, false}}, StopReason::Length, std::nullopt,
         {AgentStatus::Failed, std::nullopt, "the child returned an empty result"}},
        {{ContentBlock::text("\n a"), ContentBlock::text("b \n")}, StopReason::Stop, std::nullopt,
         {AgentStatus::Completed, "\n ab \n", std::nullopt}},
    };
    auto child = f.child("outcome");
    // Has to come before the loop, while the child has no messages yet.
    EXPECT_EQ(ralo_coding::child_turn::turn_outcome(*child),
              (TurnOutcome{AgentStatus::Failed, std::nullopt, "the child returned no assistant message"}));
    for (const auto& c : cases) {
        // The rows share one child, so replies of earlier rows are still in its history and the
        // newest must win. The user message put after the reply makes `turn_outcome` look past the
        // end of the history to find it.
        child->with_manager([&](auto& m) {
            m.append_message(child_turn_reply(c.content, c.stop, c.error));
            m.append_message(AgentMessage::user("after", 3));
        });
        EXPECT_EQ(ralo_coding::child_turn::turn_outcome(*child), c.outcome);
    }
}

// The counts are unsigned, so a plain subtraction of 10 from 7 would wrap to a huge number; the
// difference has to stop at 0.
TEST(ChildTurn, UsageDeltaNeverNegative) {
    ralo_ai::types::Usage before;
    before.input = 10;
    before.output = 5;
    before.cost.total = 2.0;
    before.reasoning = 4;
    // Starts as a copy, so what is not changed below is equal on both sides.
    ralo_ai::types::Usage after = before;
    after.input = 7;  // shrank: counts as 0
    after.output = 9;
    after.cost.total = 2.5;
    after.reasoning = 6;
    after.cache_read_available = true;
    auto d = ralo_coding::child_turn::usage_delta(before, after);
    EXPECT_EQ(d.input, 0u);
    // 9 - 5 for output; below it 2.5 - 2.0 for the cost and 6 - 4 for reasoning.
    EXPECT_EQ(d.output, 4u);
    EXPECT_DOUBLE_EQ(d.cost.total, 0.5);
    EXPECT_EQ(d.reasoning, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(d.cache_read_available);
    before.reasoning.reset();
    // A count missing from `before` is taken as 0, so the whole 6 is the difference.
    EXPECT_EQ(ralo_coding::child_turn::usage_delta(before, after).reasoning, std::optional<std::uint64_t>(6));
    after.reasoning.reset();
    // With the count missing on both sides the difference is missing too, which is not the same as
    // 0.
    EXPECT_FALSE(ralo_coding::child_turn::usage_delta(before, after).reasoning.has_value());
}

// A finished turn rolls its usage up into the parent; a dropped parent only
// loses the roll-up; the watcher of a turn that ended never aborts later.
TEST(ChildTurn, RunsAndRollsUpUsage) {
    ChildTurnFixture f;
    auto child = f.child("worker");
    // Taken before the turn, so the check below is on what the turn added.
    const auto parent_before = f.parent->totals().total_tokens;
    // Given both a time limit and a token, so that the turn has something to watch while it runs.
    auto turn = ralo_coding::child_turn::run_child_turn(f.parent, child, "do it", 600000,
                                                        ralo_runtime::CancellationToken{});
    const auto [delta, outcome] = ralo_runtime::block_on(std::move(turn));
    EXPECT_EQ(outcome, (TurnOutcome{AgentStatus::Completed, "done: ok", std::nullopt}));
    EXPECT_GT(delta.total_tokens, 0u);
    EXPECT_EQ(f.parent->totals().total_tokens, parent_before + delta.total_tokens);
    EXPECT_FALSE(child->is_running());
    // The run ended by itself, so its token must not have been cancelled on the way out.
    EXPECT_FALSE(child->run_token().is_cancelled());

    // A weak_ptr that was never set locks to null, just as one does whose parent is gone.
    std::weak_ptr<AgentSession> gone;
    auto again = ralo_coding::child_turn::run_child_turn(gone, child, "more", std::nullopt, std::nullopt);
    const auto [delta2, outcome2] = ralo_runtime::block_on(std::move(again));
    EXPECT_EQ(outcome2.status, AgentStatus::Completed);
    EXPECT_GT(delta2.total_tokens, 0u);
    // Still the total after the first turn: the second one's usage is reported in `delta2` but
    // added nowhere here.
    EXPECT_EQ(f.parent->totals().total_tokens, parent_before + delta.total_tokens);
    // The second turn went on in the same conversation, so the child holds both prompts and both
    // replies.
    EXPECT_EQ(child_turn_joined(child_turn_names(
                  child->with_manager([](auto& m) { return m.build_session_context().messages; }))),
              "u:do it a:done: ok u:more a:done: ok");
}

// A turn that leaves the child's context over its budget compacts the
// child after its last attempt, as a top-level prompt run does.
TEST(ChildTurn, CompactsTheChildWhenOverBudget) {
    ChildTurnFixture f;
    auto child = f.child("compacting");
    // A copy: the changes reach the child through `update_settings` below.
    auto settings = child->settings();
    // Leaves a budget of 10 tokens whatever the model's window is: a window of 1000 would give a
    // reserve of 990. One short turn is enough to go over it.
    settings.compaction.reserve_tokens = child->model().context_window - 10;
    settings.compaction.keep_recent_tokens = 1;
    child->update_settings(settings);
    auto turn = ralo_coding::child_turn::run_child_turn(f.parent, child, "do it", std::nullopt, std::nullopt);
    const auto outcome = ralo_runtime::block_on(std::move(turn)).second;
    // Counts the compaction entries in the child's stored history, so one that ran twice would be
    // noticed.
    const auto compactions = child->with_manager([](auto& m) {
        std::size_t n = 0;
        for (const auto& e : m.entries()) {
            // The `template` keyword is required, because the type of `e` depends on the lambda's
            // auto parameter.
            if (e.template get_if<ralo_coding::session::entry::SessionEntry::Compaction>()) ++n;
        }
        return n;
    });
    EXPECT_EQ(compactions, 1u);
    // The compaction comes after the reply and must not change the turn's outcome.
    EXPECT_EQ(outcome.status, AgentStatus::Completed) << outcome.error.value_or("");
    EXPECT_FALSE(child->is_running());
}

// Time limits and tokens stop a turn; a token cancelled before the turn
// starts stops it before any model call; a running child takes the prompt
// as steering.
TEST(ChildTurn, WatcherAndBusyChild) {
    ChildTurnFixture f;
    auto stalled = f.child("stall_timer");
    // The name starts with "stall", so the child fails and sits in its long retry delay. The limit
    // of 50 has to end that wait, or `block_on` would sit through it.
    auto timed = ralo_coding::child_turn::run_child_turn(f.parent, stalled, "wait", 50, std::nullopt);
    const auto timed_out = ralo_runtime::block_on(std::move(timed));
    // Asks just that the turn did not complete, which leaves open whether it counts as failed or
    // interrupted.
    EXPECT_NE(timed_out.second.status, AgentStatus::Completed);
    EXPECT_FALSE(stalled->is_running());

    auto early = f.child("early");
    // Compared again after the two stopped turns below, to show that neither sent a request.
    const auto calls_before = f.provider.requests().size();
    ralo_runtime::CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = ralo_coding::child_turn::run_child_turn(f.parent, early, "never", std::nullopt, cancelled);
    const auto stopped_outcome = ralo_runtime::block_on(std::move(stopped)).second;
    EXPECT_NE(stopped_outcome.status, AgentStatus::Completed);
    EXPECT_EQ(f.provider.requests().size(), calls_before);
    EXPECT_FALSE(early->is_running());

    // An interrupt seen once the fresh token exists stops the run as well.
    auto interrupted = f.child("interrupted");
    // No limit and no token here, so the check, which answers true at once, is the only thing that
    // can stop this run.
    auto checked = ralo_coding::child_turn::run_child_turn(f.parent, interrupted, "never", std::nullopt, std::nullopt,
                                                           ralo_coding::child_turn::StopCheck([] { return true; }));
    EXPECT_NE(ralo_runtime::block_on(std::move(checked)).second.status, AgentStatus::Completed);
    EXPECT_EQ(f.provider.requests().size(), calls_before);

    auto busy = f.child("busy");
    // Marks the child as running although no run is there. The prompt is then queued as steering,
    // and with nobody to take it from the queue it can be counted below.
    ASSERT_TRUE(busy->try_set_running());
    auto queued = ralo_coding::child_turn::run_child_turn(f.parent, busy, "steer me", std::nullopt, std::nullopt);
    const auto queued_outcome = ralo_runtime::block_on(std::move(queued)).second;
    // The turn does not wait for the steered run. Its outcome is read from a history that has no
    // reply yet, hence this error.
    EXPECT_EQ(queued_outcome.error, std::optional<std::string>("the child returned no assistant message"));
    ASSERT_EQ(busy->steering_queue()->items.size(), 1u);
    // The turn did not set the running mark, so it must not clear it.
    EXPECT_TRUE(busy->is_running());
    // The test took the mark itself and gives it back before the child is destroyed.
    busy->set_running(false);
}

}  // namespace ralo_sdk::child_turn_testing
