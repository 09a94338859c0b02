/*
 * Checks the state an AgentSession keeps around its agent loop: the steering and follow-up queues,
 * the run token, the job registry and the configuration handed to the loop. Prompts go in through
 * the queue calls and come out through reclaim_queued, drain_queue or the hooks of loop_config,
 * while the listener receives a QueueUpdate with previews of what still waits. RunnerFixture
 * collects those updates. The last test replaces the stream function to see which options a call
 * finally carries.
 */
#include "ralo_coding/turn/iterative.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/runtime.hpp"

#include "ralo_runtime/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ralo_coding::session_runner_testing {

using namespace ralo_coding::session_runner;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::UserContent;

// A session in memory whose listener keeps the queue updates and drops other events, so the counts
// below are counts of updates alone.
struct RunnerFixture {
    std::shared_ptr<std::vector<QueueUpdate>> updates = std::make_shared<std::vector<QueueUpdate>>();
    std::shared_ptr<AgentSession> session;

    explicit RunnerFixture(bool subagents_allowed = true) {
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  {},
                                  "prompt",
                                  ralo_ai::model::Model{},
                                  ThinkingLevel::Medium,
                                  std::nullopt,
                                  [updates = updates](SessionEvent e) {
                                      // The event is taken by value, so the update can be moved
                                      // out of it without touching anyone else's copy.
                                      if (auto* q = std::get_if<QueueUpdate>(&e)) updates->push_back(std::move(*q));
                                  },
                                  subagents_allowed};
        session = AgentSession::create(std::move(parts));
    }
};

// The fixed timestamp makes two messages with the same text equal, which the comparisons after
// reclaiming and draining need.
AgentMessage runner_user(std::string text) { return AgentMessage::user(std::move(text), 0); }

TEST(PromptQueues, PreviewsAndQueueUpdates) {
    RunnerFixture f;
    // A preview stops at 80 characters: 100 go in, 80 are listed. The queued message itself stays
    // whole, as reclaiming it shows further down.
    f.session->queue_steering_with_mode(runner_user(std::string(100, 'a')), PromptMode::Normal);
    ASSERT_EQ(f.updates->size(), 1u);
    EXPECT_EQ(f.updates->back().steering, std::vector<std::string>{std::string(80, 'a')});
    EXPECT_TRUE(f.updates->back().follow_up.empty());

    // Characters, not bytes; an image-only message previews as empty; other
    // roles by name.
    std::string accented;
    // This letter takes two bytes in UTF-8, so 90 of them are 180 bytes and the 80-character
    // preview is 160 bytes long. A cut at 80 bytes would keep just 40 letters.
    for (int i = 0; i < 90; ++i) accented += "\u00e9";
    f.session->queue_follow_up_with_mode(runner_user(accented), PromptMode::Normal);
    f.session->queue_follow_up_with_mode(
        ralo_ai::types::UserMessage{UserContent(UserContent::Blocks{ContentBlock::image("AA", "image/png")}), 0},
        PromptMode::Normal);
    f.session->queue_follow_up_with_mode(ralo_agent::message::BranchSummaryMessage{"s", "id", 0}, PromptMode::Normal);
    EXPECT_EQ(f.updates->back().follow_up,
              (std::vector<std::string>{accented.substr(0, 160), "", "branchSummary"}));

    // Reclaiming empties both queues and returns the full messages, one steering and three
    // follow-ups. It also sends an update, so the listener no longer shows prompts that are gone.
    const auto reclaimed = f.session->reclaim_queued();
    ASSERT_EQ(reclaimed.size(), 4u);
    EXPECT_EQ(reclaimed[0], runner_user(std::string(100, 'a')));  // steering first
    EXPECT_EQ(reclaimed[1], runner_user(accented));
    EXPECT_TRUE(f.updates->back().steering.empty());
    EXPECT_TRUE(f.updates->back().follow_up.empty());
}

// A flood of steering messages: each update lists the first 100 previews
// and counts the rest, so N messages cost N bounded updates; a preview reads
// only the start of a long message, text blocks joined by line feeds.
TEST(PromptQueues, UpdatesStayBoundedUnderAFlood) {
    RunnerFixture f;
    f.session->queue_follow_up_with_mode(
        ralo_ai::types::UserMessage{UserContent(UserContent::Blocks{ContentBlock::text("ab"),
                                                                    ContentBlock::image("AA", "image/png"),
                                                                    ContentBlock::text(std::string(1 << 20, 'c'))}),
                                    0},
        PromptMode::Normal);
    // The 80 characters are 2 of "ab", one line feed and 77 of the long block. The image between
    // the text blocks adds nothing, not even a second line feed.
    EXPECT_EQ(f.updates->back().follow_up, std::vector<std::string>{"ab\n" + std::string(77, 'c')});
    for (int i = 0; i < 1000; ++i) f.session->queue_steering_with_mode(runner_user(std::to_string(i)), PromptMode::Normal);
    // One update for the follow-up and one for each of the 1000 steering messages.
    ASSERT_EQ(f.updates->size(), 1001u);
    std::size_t listed = 0;
    for (const auto& u : *f.updates) listed += u.steering.size();
    // An update lists at most 100 previews and one line for the rest. Listing the whole queue each
    // time would add up to 1 + 2 + … + 1000 = 500500 lines.
    EXPECT_LE(listed, 1000u * 101);
    const auto& last = f.updates->back().steering;
    ASSERT_EQ(last.size(), 101u);
    EXPECT_EQ(last[0], "0");
    EXPECT_EQ(last[99], "99");
    EXPECT_EQ(last[100], "\u2026 900 more");
    // The limit applies to previews alone: all 1000 steering messages and the follow-up are still
    // there to be taken back.
    EXPECT_EQ(f.session->reclaim_queued().size(), 1001u);
}

// The flag says whether one prompt is delivered at a time (true) or all that wait (false).
// queued_mode tells the mode of what the next drain would deliver and takes nothing from the
// queue.
TEST(PromptQueues, DrainAndModeByDeliveryMode) {
    PromptQueue queue;
    // An empty queue has no mode at all, which a caller can tell apart from Normal.
    EXPECT_EQ(queued_mode(queue, true), std::nullopt);
    EXPECT_TRUE(drain_queue(queue, true).empty());
    for (auto [text, mode] : {std::pair{"1", PromptMode::Normal}, std::pair{"2", PromptMode::Workflow},
                              std::pair{"3", PromptMode::Normal}}) {
        queue.items.push_back(QueuedPrompt{runner_user(text), mode});
    }
    EXPECT_EQ(queued_mode(queue, true), PromptMode::Normal);
    // The head is Normal, but the second prompt is Workflow, and that decides the mode of a
    // delivery that takes all three together.
    EXPECT_EQ(queued_mode(queue, false), PromptMode::Workflow);
    EXPECT_EQ(drain_queue(queue, true), std::vector<AgentMessage>{runner_user("1")});
    EXPECT_EQ(drain_queue(queue, true), std::vector<AgentMessage>{runner_user("2")});
    // Prompts 1 and 2 are gone by now, so the drain below finds 3 and 4 and must return both in
    // the order they were queued.
    queue.items.push_back(QueuedPrompt{runner_user("4"), PromptMode::Normal});
    EXPECT_EQ(drain_queue(queue, false), (std::vector<AgentMessage>{runner_user("3"), runner_user("4")}));
    EXPECT_TRUE(queue.items.empty());
}

TEST(AgentSessionState, AbortFlagsAndJobRegistry) {
    RunnerFixture f;
    // Taken before the abort, as a run in progress would hold it, to show that the cancellation
    // reaches tokens already handed out.
    const auto first = f.session->run_token();
    f.session->abort();
    EXPECT_TRUE(first.is_cancelled());
    const auto fresh = f.session->fresh_run_token();
    EXPECT_FALSE(fresh.is_cancelled());
    EXPECT_TRUE(first.is_cancelled());  // a cancelled token stays cancelled

    // Sub-agents follow the setting only where they are allowed at all.
    EXPECT_FALSE(f.session->subagents_enabled());
    // This session differs from the first in not allowing sub-agents. The first allows them and
    // still answers false, so the default settings leave them off.
    EXPECT_FALSE(RunnerFixture(false).session->subagents_enabled());

    auto runtime = iterative::IterativeRuntime::create(f.session);
    f.session->set_iterative_runtime(runtime);
    runtime->stop_all();  // nothing to stop
    EXPECT_EQ(runtime->job_count(), 0u);

    // A live job is cancelled and its session aborted, twice without harm;
    // a finished one is left alone.
    RunnerFixture job_session;
    // A record with its default status counts as live, so stop acts on it.
    iterative::JobRecord job;
    job.session = job_session.session;
    job.stop();
    job.stop();
    EXPECT_TRUE(job.cancel.is_cancelled());
    EXPECT_TRUE(job_session.session->run_token().is_cancelled());
    // No session is set here, so this record shows what stop does to the job's own token when the
    // job has already ended.
    iterative::JobRecord done;
    done.state.status = 3;
    done.stop();
    EXPECT_FALSE(done.cancel.is_cancelled());
}

}  // namespace ralo_coding::session_runner_testing

namespace ralo_coding::session_runner_testing {

// The steering mode keeps its default, one at a time, while follow-ups are set to All, so the two
// hooks show both ways of draining.
TEST(LoopConfiguration, CopiesSessionStateAndDrainsQueuesThroughHooks) {
    RunnerFixture f;
    auto s = f.session->settings();
    s.transport = ralo_ai::stream::Transport::Sse;
    s.follow_up_mode = settings::QueueMode::All;
    f.session->update_settings(s);
    for (const char* text : {"a", "b", "c"}) f.session->queue_steering_with_mode(runner_user(text), PromptMode::Normal);
    for (const char* text : {"x", "y"}) f.session->queue_follow_up_with_mode(runner_user(text), PromptMode::Normal);
    // Built after the settings were updated, so the transport checked below is the one just set
    // and not the default.
    auto config = f.session->loop_config(std::make_shared<PromptModeCell>(PromptMode::Normal));

    EXPECT_EQ(config.transport, ralo_ai::stream::Transport::Sse);
    EXPECT_EQ(config.thinking_level, ThinkingLevel::Medium);
    EXPECT_EQ(config.session_id, f.session->with_manager([](auto& m) { return m.session_id(); }));
    // These stay unset, so the session puts no choice of its own on them.
    EXPECT_FALSE(config.temperature || config.max_tokens || config.tool_choice);
    EXPECT_EQ(config.max_parallel_tools, 32u);
    ASSERT_TRUE(config.get_api_key && config.get_steering_messages && config.get_follow_up_messages);

    // One at a time: one taken, the update lists the other two.
    const auto before = f.updates->size();
    // The hook returns an asynchronous result, which block_on runs to its end on this thread. The
    // hook takes from the session's own queue, so the next update no longer lists "a".
    EXPECT_EQ(ralo_runtime::block_on(config.get_steering_messages()), std::vector<AgentMessage>{runner_user("a")});
    ASSERT_EQ(f.updates->size(), before + 1);
    EXPECT_EQ(f.updates->back().steering, (std::vector<std::string>{"b", "c"}));
    // "all" takes both follow-ups; an empty queue still sends an update.
    EXPECT_EQ(ralo_runtime::block_on(config.get_follow_up_messages()),
              (std::vector<AgentMessage>{runner_user("x"), runner_user("y")}));
    EXPECT_TRUE(ralo_runtime::block_on(config.get_follow_up_messages()).empty());
    // Three hook calls since the count was taken, one for steering and two for follow-ups, make
    // three updates, the last of them from a queue that was already empty.
    EXPECT_EQ(f.updates->size(), before + 3);
    EXPECT_TRUE(f.updates->back().follow_up.empty());
}

}  // namespace ralo_coding::session_runner_testing

namespace ralo_coding::session_runner_testing {

// A call whose reply limit cannot hold the least thinking budget and an
// answer goes without thinking on the APIs that take a budget, and the
// session's listener reads why; any other call goes as it was asked.
TEST(LoopConfiguration, AReplyLimitTooSmallForABudgetGoesWithoutThinkingAndSaysSo) {
    // The border is a reply limit of 2048: 2047 loses thinking, 2048 keeps it. In the rows with a
    // small window the prompt counts too. At about four bytes a token, 27000 bytes are 6750 tokens
    // and leave roughly 1442 of 8192, below the border although the model allows 4096. A prompt of
    // 8000 bytes is about 2000 tokens and leaves more than 4096, so the model's own limit holds.
    struct Case {
        const char* api;
        std::uint64_t window;
        std::uint64_t max_tokens;
        std::size_t prompt_bytes;
        bool without;  // thinking taken off
    } cases[] = {
        {"anthropic-messages", 200000, 1024, 10, true},
        {"anthropic-messages", 200000, 2047, 10, true},
        {"anthropic-messages", 200000, 2048, 10, false},
        {"bedrock-converse-stream", 200000, 1500, 10, true},
        {"bedrock-converse-stream", 200000, 4096, 10, false},
        {"google-generative-ai", 200000, 1500, 10, true},
        // The room a nearly full window leaves lowers the limit below it.
        {"anthropic-messages", 8192, 4096, 27000, true},
        {"bedrock-converse-stream", 8192, 4096, 27000, true},
        {"anthropic-messages", 8192, 4096, 8000, false},
        // Reasoning effort, no budget: nothing changes.
        {"openai-completions", 200000, 1024, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}/{} prompt {}", c.api, c.window, c.max_tokens, c.prompt_bytes));
        auto fallbacks = std::make_shared<std::vector<ReasoningEffortFallback>>();
        ralo_ai::model::Model model;
        // Gemini 2.5 models take a thinking budget, so the Google row needs such an id. The
        // std::string makes the comparison one of text; two plain char pointers would be compared
        // by address.
        model.id = c.api == std::string("google-generative-ai") ? "gemini-2.5-pro" : "m-1";
        model.provider = "p";
        model.api = c.api;
        model.reasoning = true;
        model.context_window = c.window;
        model.max_tokens = c.max_tokens;
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  {},
                                  "prompt",
                                  model,
                                  ThinkingLevel::High,
                                  std::nullopt,
                                  [fallbacks](SessionEvent e) {
                                      if (auto* f = std::get_if<ReasoningEffortFallback>(&e)) fallbacks->push_back(*f);
                                  },
                                  false};
        auto session = AgentSession::create(std::move(parts));
        // Empty until the stream function runs, which tells a call that never got there from one
        // that arrived with default options.
        auto seen = std::make_shared<std::optional<ralo_ai::stream::StreamOptions>>();
        // Records the options as they arrive after the session's adjustments, then throws, so no
        // request is sent and no event stream has to be built.
        session->set_stream_fn(ralo_ai::stream::StreamFn(
            [seen](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                   const ralo_ai::stream::StreamOptions& options) -> ralo_ai::event::EventStream {
                *seen = options;
                throw ralo_runtime::Error("stop here");
            }));
        auto config = session->loop_config(std::make_shared<PromptModeCell>(PromptMode::Normal));
        ralo_ai::types::Context context;
        context.messages.push_back(ralo_ai::types::UserMessage{UserContent(std::string(c.prompt_bytes, 'x')), 0});
        ralo_ai::stream::StreamOptions options;
        // Asked for in the options of the call too, so an Off seen later can only come from the
        // adjustment made on the way.
        options.thinking_level = ThinkingLevel::High;
        // The error thrown by the recording function comes back through the configured one, which
        // shows that the call got as far as the stream function.
        EXPECT_THROW(config.stream_fn(model, context, options), ralo_runtime::Error);
        ASSERT_TRUE(seen->has_value());
        EXPECT_EQ((*seen)->thinking_level, c.without ? ThinkingLevel::Off : ThinkingLevel::High);
        // One notice when thinking was taken off and none otherwise. The check has to stop the
        // test on failure, because front() below needs an element.
        ASSERT_EQ(fallbacks->size(), c.without ? 1u : 0u);
        if (c.without) {
            EXPECT_EQ(fallbacks->front().level, ThinkingLevel::Off);
            EXPECT_NE(fallbacks->front().reason.find("goes without thinking"), std::string::npos);
        }
    }
}

}  // namespace ralo_coding::session_runner_testing
