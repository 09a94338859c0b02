/*
 * Runs batches of tool calls against fake tools and checks the events reported, the results
 * returned and how many calls overlap. A test builds a config and a context holding its tools,
 * hands the calls straight to the batch, and compares the recorder's event lines and the outcome's
 * messages with what it expects. Tools and tests meet through shared state: named gates that force
 * an order of finishing, or a counter of running calls. Hooks, cancellation, over-deep details and
 * oversized outputs are covered by tools and arguments made for each.
 */
#include "loop_fakes.hpp"

#include "ralo_runtime/json/value.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

using namespace loop_fakes;
using ralo_agent::agent_loop::BatchOutcome;
using ralo_agent::agent_loop::execute_tool_batch;
using ralo_agent::tool::ExecutionMode;

namespace {

// Named one-shot gates: a call waits for the gate in "wait" (if any), then
// opens the gate in "open".
struct BatchGates {
    // Guards the map, since calls of one batch may look up gates at the same time.
    std::mutex mu;
    std::map<std::string, CancellationToken> gates;
    // Looking up an unknown name makes a closed gate, so a waiter and an opener can arrive in
    // either order and still meet at the same one. The returned copy of the token must share its
    // state with the one in the map, or opening a gate would wake nobody.
    CancellationToken get(const std::string& name) {
        std::lock_guard lock(mu);
        return gates[name];
    }
};

// Takes its arguments by value because a coroutine keeps them in its frame; references to the
// caller's locals could dangle once it suspends. A call whose gate in "wait" is never opened does
// not finish, so a batch must contain, or its sink must provide, whatever opens it.
ralo_runtime::Task<ToolResult> batch_gate_body(std::shared_ptr<BatchGates> gates, Json args) {
    if (args.contains("wait")) co_await gates->get(args["wait"].get<std::string>()).cancelled();
    gates->get(args["open"].get<std::string>()).cancel();
    co_return ToolResult::text("opened " + args["open"].get<std::string>());
}

AgentToolRef batch_gate_tool(std::shared_ptr<BatchGates> gates, ExecutionMode mode = ExecutionMode::Parallel) {
    // The lambda is a plain function that passes its captures on as arguments, so the coroutine
    // owns its own share of the gates and does not depend on the lambda's lifetime.
    return make_tool(
        "gate",
        [gates](std::string, Json args, CancellationToken, ToolUpdateFn) { return batch_gate_body(gates, std::move(args)); },
        mode);
}

// For tests that only look at events afterwards. One that must react to an event while the batch
// runs calls execute_tool_batch with its own sink instead.
BatchOutcome run_batch(const AgentContext& context, std::vector<ToolCall> calls, const AgentLoopConfig& config,
                       CancellationToken cancel, Recorder& recorder) {
    return run_fake(execute_tool_batch(context, calls, config, std::move(cancel), recorder.sink()));
}

// Puts the order and the error flag into one list, so a single comparison checks both: a failed c1
// followed by a good c4 reads "c1 error", "c4".
std::vector<std::string> batch_ids(const BatchOutcome& outcome) {
    std::vector<std::string> ids;
    for (const auto& m : outcome.results()) ids.push_back(m.tool_call_id + (m.is_error ? " error" : ""));
    return ids;
}

// Each call but the last waits until the batch has reported the end of the
// call after it, so the calls end in reverse order.
const std::vector<ToolCall> kReversedCalls = {
    call_of("c1", "gate", R"({"wait":"ended c2","open":"g1"})"),
    call_of("c2", "gate", R"({"wait":"ended c3","open":"g2"})"),
    call_of("c3", "gate", R"({"open":"g3"})"),
};

// c3 waits for nothing and ends first; its end event opens "ended c3", which frees c2, whose end
// frees c1. The calls have to overlap for this: run one at a time, c1 would wait for a c2 that
// never starts and the test would hang.
TEST(ToolBatch, ParallelCallsFinishOutOfOrderResultsInCallOrder) {
    auto gates = std::make_shared<BatchGates>();
    // Needed only for the stream function the config is built from; the calls come from the test,
    // not from a model's reply.
    FakeModel model;
    auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
    AgentContext context;
    context.tools = {batch_gate_tool(gates)};
    Recorder recorder;
    AgentEventSink sink = [gates, inner = recorder.sink()](AgentEvent e) {
        // The gate is opened from the end event and not from the tool's body, so the next call
        // cannot finish before the batch has reported this one. The event has to be read here,
        // before it is moved into the recorder.
        if (const auto* end = e.get_if<AgentEvent::ToolExecutionEnd>()) gates->get("ended " + end->tool_call_id).cancel();
        inner(std::move(e));
    };
    const auto outcome = run_fake(execute_tool_batch(context, kReversedCalls, config, CancellationToken(), sink));
    // Ends appear as they happen, but the result messages follow after the last end and in call
    // order.
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"tool_execution_start c1", "tool_execution_start c2", "tool_execution_start c3",
                                        "tool_execution_end c3", "tool_execution_end c2", "tool_execution_end c1",
                                        "message_start toolResult c1", "message_end toolResult c1",
                                        "message_start toolResult c2", "message_end toolResult c2",
                                        "message_start toolResult c3", "message_end toolResult c3"}));
    EXPECT_EQ(batch_ids(outcome), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_FALSE(outcome.terminate);
}

// Counts how many calls run at once.
struct BatchPeak {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
};

ToolBody batch_busy_body(std::shared_ptr<BatchPeak> peak) {
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the closure must outlive the call. The peak is held by shared pointer so that the test can
    // read it after the run.
    return [peak](std::string, Json, CancellationToken, ToolUpdateFn update) -> Task<ToolResult> {
        const int n = ++peak->now;
        int seen = peak->peak.load();
        // Raises the peak without losing a higher value from another call. A failed exchange
        // reloads seen: with n = 2 and seen = 1, if another call stores 3 first, seen becomes 3
        // and the loop ends, leaving 3 in place.
        while (n > seen && !peak->peak.compare_exchange_weak(seen, n)) {
        }
        // Adds one update event per call, which the event count in ManyCallsStayWithinTheLimit
        // relies on.
        update(ToolResult::text("tick"));
        // Suspends while the call is still counted, giving others a chance to overlap. Without it
        // each call could finish before the next began, and the peak would stay at 1 even in a
        // parallel batch.
        co_await ralo_runtime::sleep_for(std::chrono::milliseconds(1));
        --peak->now;
        co_return ToolResult::text("done");
    };
}

TEST(ToolBatch, SequentialModeRunsOneAtATime) {
    struct Case {
        std::string name;
        bool parallel_tools;
        // The tool of the tenth call. Both tools are registered in both cases, so in the second
        // one the sequential tool is present but not called, and the config setting alone has to
        // keep the calls apart.
        std::string last_tool;
    };
    const Case cases[] = {
        {"a sequential tool anywhere in the batch", true, "seq"},
        {"parallel tools turned off", false, "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peak = std::make_shared<BatchPeak>();
        FakeModel model;
        auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
        config.parallel_tools = c.parallel_tools;
        AgentContext context;
        context.tools = {make_tool("busy", batch_busy_body(peak)),
                         make_tool("seq", batch_busy_body(peak), ExecutionMode::Sequential)};
        std::vector<ToolCall> calls;
        for (int i = 0; i < 8; ++i) calls.push_back(call_of("c" + std::to_string(i), "busy"));
        // An unknown tool must give an error result in its own place and not stop the call after
        // it.
        calls.push_back(call_of("c8", "nosuch"));
        calls.push_back(call_of("c9", c.last_tool));
        Recorder recorder;
        const auto outcome = run_batch(context, calls, config, CancellationToken(), recorder);
        EXPECT_EQ(peak->peak.load(), 1);
        std::vector<std::string> ends;
        for (const auto& line : recorder.lines()) {
            // Start and update lines are left out, so the indexes below match call numbers.
            if (line.starts_with("tool_execution_end")) ends.push_back(line);
        }
        ASSERT_EQ(ends.size(), 10U);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(ends[i], "tool_execution_end c" + std::to_string(i));
        EXPECT_EQ(ends[8], "tool_execution_end c8 error");
        EXPECT_EQ(outcome.messages.size(), 10U);
    }
}

TEST(ToolBatch, FailedTaskKeepsItsCallAndHooksApply) {
    FakeModel model;
    auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
    config.before_tool_call = [](std::string_view, const Json& args) -> Task<std::optional<BeforeToolCallResult>> {
        // Blocks without giving a reason, so the result must carry the default text checked below.
        if (args.contains("block")) co_return BeforeToolCallResult{true, std::nullopt, true};
        // Does not block, so the reason and the last flag must be disregarded and c4 must run as
        // usual.
        if (args.contains("ignored")) co_return BeforeToolCallResult{false, "no effect", true};
        co_return std::nullopt;
    };
    config.after_tool_call = [](std::string_view, const Json& args, const ToolResult&,
                                bool) -> Task<std::optional<AfterToolCallResult>> {
        // Thrown after the tool has already run: the failure replaces its "opened a" result but
        // must still be tied to c1 and its tool name.
        if (args.contains("panic")) throw std::runtime_error("hook \"broke\"");
        if (args.contains("flag")) {
            // Sets only the error flag and the details; the content is left unset, so the tool's
            // own "opened c" must survive.
            AfterToolCallResult change;
            change.is_error = true;
            change.details = Json::object();
            co_return change;
        }
        co_return std::nullopt;
    };
    AgentContext context;
    context.tools = {batch_gate_tool(std::make_shared<BatchGates>())};
    Recorder recorder;
    const auto outcome = run_batch(context,
                                   {call_of("c1", "gate", R"({"open":"a","panic":1})"),
                                    call_of("c2", "gate", R"({"open":"b","block":1})"),
                                    call_of("c3", "gate", R"({"open":"c","flag":1})"),
                                    call_of("c4", "gate", R"({"open":"d","ignored":1})"),
                                    call_of("", "gate", R"({"open":"e"})")},
                                   config, CancellationToken(), recorder);
    ASSERT_EQ(outcome.messages.size(), 4U);  // the call without an id gets no message
    EXPECT_EQ(batch_ids(outcome), (std::vector<std::string>{"c1 error", "c2 error", "c3 error", "c4"}));
    // Expects the first block to be text; another kind would give a null pointer here.
    const auto text = [&](std::size_t i) { return outcome.result(i).content[0].get_if<ContentBlock::Text>()->text; };
    // Only the two ends of the message are compared, as the part between them identifies the task.
    // The quotes inside the hook's message must come out escaped.
    EXPECT_TRUE(text(0).starts_with("tool task failed: task ")) << text(0);
    EXPECT_TRUE(text(0).ends_with(R"( panicked with message "hook \"broke\"")")) << text(0);
    EXPECT_EQ(outcome.result(0).tool_name, "gate");
    EXPECT_EQ(text(1), "Tool execution was blocked");
    EXPECT_EQ(text(2), "opened c");
    // An empty object set by the hook is kept apart from no details at all, which is what c4 has.
    EXPECT_EQ(outcome.result(2).details, Json::object());
    EXPECT_EQ(outcome.result(3).details, std::nullopt);
    EXPECT_FALSE(outcome.terminate);  // only the blocked call asked to stop
}

// Wraps the number 1 in as many objects as asked: 2 levels give {"a":{"a":1}}.
ralo_runtime::Task<ToolResult> deep_details_body(Json args) {
    Json details = 1;
    for (int i = 0; i < args["levels"].get<int>(); ++i) details = Json::object({{"a", std::move(details)}});
    ToolResult r = ToolResult::text("made");
    r.details = std::move(details);
    co_return r;
}

// Details nested past what a stored result can hold are cut once, before
// the result is reported and stored, and the model reads which.
TEST(ToolBatch, DetailsTooDeepToStoreAreCutAndSaidSo) {
    using ralo_agent::tool::kMaxDetailsDepth;
    FakeModel model;
    auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
    AgentContext context;
    context.tools = {make_tool("deep", [](std::string, Json args, CancellationToken, ToolUpdateFn) {
        return deep_details_body(std::move(args));
    })};
    Recorder recorder;
    // Covers the limit itself, which must pass untouched, one level more, and a depth far beyond
    // it.
    const auto outcome = run_batch(context,
                                   {call_of("at", "deep", fmt::format(R"({{"levels":{}}})", kMaxDetailsDepth)),
                                    call_of("past", "deep", fmt::format(R"({{"levels":{}}})", kMaxDetailsDepth + 1)),
                                    call_of("far", "deep", R"({"levels":5000})")},
                                   config, CancellationToken(), recorder);
    ASSERT_EQ(outcome.messages.size(), 3U);
    // The limit is spelled out as 124 here while the calls use the constant, so changing the
    // constant means changing this text too.
    const std::string said = R"([The value of the tool result's details is nested more than 124 levels deep: )"
                             R"(its deeper parts were replaced by "[nested too deeply]".])";
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& m = outcome.result(i);
        SCOPED_TRACE(m.tool_call_id);
        ASSERT_TRUE(m.details);
        // Together the two checks fix the depth at exactly the limit: cut details keep as many
        // levels as are allowed, not fewer.
        EXPECT_FALSE(ralo_runtime::json::nests_deeper_than(*m.details, kMaxDetailsDepth));
        EXPECT_TRUE(ralo_runtime::json::nests_deeper_than(*m.details, kMaxDetailsDepth - 1));
        // The notice is a block of its own after the tool's text, present only where something was
        // cut.
        ASSERT_EQ(m.content.size(), i == 0 ? 1U : 2U);
        EXPECT_EQ(m.content[0].get_if<ContentBlock::Text>()->text, "made");
        if (i > 0) {
            EXPECT_EQ(m.content[1].get_if<ContentBlock::Text>()->text, said);
        }
    }
}

TEST(ToolBatch, CancelledBeforeTheBatchEveryCallStillGetsAResult) {
    FakeModel model;
    auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
    auto hook_calls = std::make_shared<int>(0);
    config.before_tool_call = [hook_calls](std::string_view, const Json&) -> Task<std::optional<BeforeToolCallResult>> {
        // Counts how many calls get as far as the hook, which itself lets them through.
        ++*hook_calls;
        co_return BeforeToolCallResult{};
    };
    auto gates = std::make_shared<BatchGates>();
    AgentContext context;
    context.tools = {batch_gate_tool(gates)};
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "parallel" : "sequential");
        config.parallel_tools = parallel;
        *hook_calls = 0;
        CancellationToken cancel;
        cancel.cancel();
        Recorder recorder;
        const auto outcome = run_batch(context, kReversedCalls, config, cancel, recorder);
        // Both modes must report the same: all starts, then the ends in call order, then the
        // messages. The waits in these calls do no harm because no body runs.
        EXPECT_EQ(recorder.lines(),
                  (std::vector<std::string>{"tool_execution_start c1", "tool_execution_start c2",
                                            "tool_execution_start c3", "tool_execution_end c1 error",
                                            "tool_execution_end c2 error", "tool_execution_end c3 error",
                                            "message_start toolResult c1 error", "message_end toolResult c1 error",
                                            "message_start toolResult c2 error", "message_end toolResult c2 error",
                                            "message_start toolResult c3 error", "message_end toolResult c3 error"}));
        for (const auto& m : outcome.results()) {
            EXPECT_EQ(m.content[0].get_if<ContentBlock::Text>()->text, "Operation aborted");
        }
        EXPECT_EQ(*hook_calls, 1);  // only the first call is prepared
    }
    // g3 is the telling gate: c3 opens it without waiting, whereas c1 and c2 would be stuck before
    // opening theirs. The gates are shared by both rounds, so this covers both modes.
    EXPECT_FALSE(gates->get("g3").is_cancelled());  // no tool ran
}

// An output of the given size, and after it a short note.
ralo_runtime::Task<ToolResult> sized_body(Json args) {
    // The markers at both ends show whether a cut kept the beginning and the end. They make the
    // text 8 bytes longer than asked, which the size checks add back.
    ToolResult r = ToolResult::text("HEAD" + std::string(args["bytes"].get<std::size_t>(), 'o') + "TAIL");
    r.content.push_back(ContentBlock::text("[a note]"));
    co_return r;
}

// One turn's results together leave room in the model's window: in a
// small window or a large batch each result is cut to its share, keeping
// its beginning and its end and saying so, and a short note after it stays
// whole; where the tools' own limit fits, nothing more is cut.
TEST(ToolBatch, ATurnsResultsLeaveRoomInTheWindow) {
    struct Case {
        const char* name;
        std::uint64_t window;
        std::size_t calls;
        std::size_t bytes;  // each output
        bool cut;
    } cases[] = {
        {"eight outputs of 24 KB in a 20k window", 20000, 8, 24 * 1024, true},
        {"one output of 50 KB in a 20k window", 20000, 1, 50 * 1024, true},
        {"one output of 50 KB in a 200k window", 200000, 1, 50 * 1024, false},
        {"64 outputs of 50 KB in a 128k window", 128000, 64, 50 * 1024, true},
        {"four small outputs in a 20k window", 20000, 4, 500, false},
        {"an unknown window", 0, 8, 60 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        Model m;
        m.context_window = c.window;
        auto config = AgentLoopConfig::with_stream(m, model.stream_fn());
        AgentContext context;
        context.tools = {make_tool("sized", [](std::string, Json args, CancellationToken, ToolUpdateFn) {
            return sized_body(std::move(args));
        })};
        std::vector<ToolCall> calls;
        for (std::size_t i = 0; i < c.calls; ++i) {
            calls.push_back(call_of("c" + std::to_string(i), "sized", fmt::format(R"({{"bytes":{}}})", c.bytes)));
        }
        Recorder recorder;
        const auto outcome = run_batch(context, calls, config, CancellationToken(), recorder);
        ASSERT_EQ(outcome.messages.size(), c.calls);
        std::size_t total = 0;
        for (const auto& message : outcome.results()) {
            ASSERT_EQ(message.content.size(), 2u);
            EXPECT_EQ(message.content[1].get_if<ContentBlock::Text>()->text, "[a note]");
            const std::string& text = message.content[0].get_if<ContentBlock::Text>()->text;
            // The 8 is the length of "[a note]", so the total covers both blocks of each result.
            total += text.size() + 8;
            EXPECT_TRUE(text.starts_with("HEAD") && text.ends_with("TAIL"));
            // The phrase must be present when a result was cut and absent when it was not, so
            // needless cutting fails as well.
            EXPECT_EQ(text.find("so that the turn's results fit the model's context window") != std::string::npos, c.cut);
            if (!c.cut) {
                EXPECT_EQ(text.size(), c.bytes + 8);
            }
        }
        // An unknown window is 0 and would give a bound of just 200 bytes a call, so the total is
        // not checked for it.
        if (c.window > 0) {
            // For eight calls in a 20000 window the bound is 20000 / 2 * 4 + 8 * 200 = 41600
            // bytes, while the uncut outputs alone would come to 8 * 24584 = 196672.
            EXPECT_LE(total, c.window / 2 * 4 + c.calls * 200);
        }
    }
}

TEST(ToolBatch, ManyCallsStayWithinTheLimit) {
    // 100 calls, at most 3 at once: the peak the tools observe is bounded.
    auto peak = std::make_shared<BatchPeak>();
    FakeModel model;
    auto config = AgentLoopConfig::with_stream(Model{}, model.stream_fn());
    config.max_parallel_tools = 3;
    AgentContext context;
    context.tools = {make_tool("busy", batch_busy_body(peak))};
    std::vector<ToolCall> calls;
    for (int i = 0; i < 100; ++i) calls.push_back(call_of("c" + std::to_string(i), "busy"));
    Recorder recorder;
    const auto outcome = run_batch(context, calls, config, CancellationToken(), recorder);
    ASSERT_EQ(outcome.messages.size(), 100U);
    // The calls may finish in another order within the limit; their results must not.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(outcome.result(i).tool_call_id, "c" + std::to_string(i));
    // An upper bound and not an equality, since scheduling need not bring three calls together at
    // one moment.
    EXPECT_LE(peak->peak.load(), 3);
    EXPECT_EQ(recorder.lines().size(), 100U * 5);  // start, update, end, message start and end
}

}  // namespace
