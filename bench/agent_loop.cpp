// Engine overhead of the agent loop: a 20-turn run (19 replies that each call
// one tool, then a final text reply) against a model that answers at once.
// The reference drives the same 20 scripted model calls without the loop, so
// the difference is what the loop itself costs per turn.

#include <benchmark/benchmark.h>

#include "ralo_agent/agent_loop.hpp"
#include "ralo_runtime/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ralo_agent::config;
using ralo_agent::message::AgentMessage;
using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventStream;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::StopReason;
using ralo_ai::types::ToolCall;
using ralo_runtime::CancellationToken;

constexpr int kTurns = 20;

AssistantMessage bench_message(std::vector<ContentBlock> content, StopReason reason) {
    auto m = AssistantMessage::empty("bench", "bench", "bench-model");
    m.content = std::move(content);
    m.stop_reason = reason;
    return m;
}

// The events of one reply: a tool call for the first turns, text at the end.
std::vector<AssistantEvent> bench_reply(int turn) {
    std::vector<AssistantEvent> events;
    events.emplace_back(AssistantEvent::Start{bench_message({}, StopReason::Pending)});
    if (turn + 1 < kTurns) {
        ToolCall call{"call-" + std::to_string(turn), "echo", Json::parse(R"({"text":"hello"})"), std::nullopt};
        events.emplace_back(AssistantEvent::ToolCallStart{0, ToolCall{call.id, call.name, Json::object(), {}}});
        events.emplace_back(AssistantEvent::ToolCallDelta{0, R"({"text":"hello"})"});
        events.emplace_back(AssistantEvent::ToolCallEnd{0, call});
        events.emplace_back(AssistantEvent::Done{StopReason::ToolUse, bench_message({call}, StopReason::ToolUse)});
    } else {
        events.emplace_back(AssistantEvent::TextStart{0});
        events.emplace_back(AssistantEvent::TextDelta{0, "done"});
        events.emplace_back(AssistantEvent::TextEnd{0, "done"});
        events.emplace_back(AssistantEvent::Done{StopReason::Stop, bench_message({ContentBlock::text("done")}, StopReason::Stop)});
    }
    return events;
}

const std::vector<std::vector<AssistantEvent>>& bench_script() {
    static const auto script = [] {
        std::vector<std::vector<AssistantEvent>> s;
        for (int t = 0; t < kTurns; ++t) s.push_back(bench_reply(t));
        return s;
    }();
    return script;
}

// Answers each call at once with the next reply of the script.
StreamFn bench_stream_fn() {
    auto next = std::make_shared<std::size_t>(0);
    return [next](const Model&, const ralo_ai::types::Context&, const ralo_ai::stream::StreamOptions&) {
        auto [sink, stream] = EventStream::channel();
        for (const auto& e : bench_script()[(*next)++ % kTurns]) sink.send(e);
        return std::move(stream);
    };
}

class BenchEcho : public ralo_agent::tool::AgentTool {
public:
    std::string_view name() const override { return "echo"; }
    std::string description() const override { return "Echoes its text."; }
    Json parameters() const override {
        return Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
    }
    ralo_runtime::Task<ToolResult> execute(std::string, Json args, CancellationToken, ToolUpdateFn) const override {
        co_return ToolResult::text(args["text"].get<std::string>());
    }
};

ralo_runtime::Task<std::size_t> bench_drive_model_only(StreamFn fn) {
    std::size_t events = 0;
    const Model model;
    const ralo_ai::types::Context context;
    const ralo_ai::stream::StreamOptions options;
    for (int t = 0; t < kTurns; ++t) {
        auto stream = fn(model, context, options);
        while (auto e = co_await stream.next()) ++events;
    }
    co_return events;
}

void report(benchmark::State& state, std::uint64_t allocations) {
    const double turns = static_cast<double>(state.iterations()) * kTurns;
    // Seconds per turn (shown with an SI prefix: "12u" is 12 µs).
    state.counters["time_per_turn"] = benchmark::Counter(turns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_turn"] = static_cast<double>(allocations) / turns;
}

// Reference: the 20 scripted model calls alone, read to their end.
void BM_FakeModel20Calls(benchmark::State& state) {
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto fn = bench_stream_fn();
        const auto before = g_allocations.load();
        benchmark::DoNotOptimize(ralo_runtime::block_on(bench_drive_model_only(fn)));
        allocations += g_allocations.load() - before;
    }
    report(state, allocations);
}
BENCHMARK(BM_FakeModel20Calls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An earlier conversation of `count` messages: questions and answers.
std::vector<AgentMessage> bench_history(std::size_t count) {
    std::vector<AgentMessage> history;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            history.push_back(AgentMessage::user("an earlier question", 1));
        } else {
            history.emplace_back(bench_message({ContentBlock::text("an earlier answer")}, StopReason::Stop));
        }
    }
    return history;
}

// The whole loop: 20 turns, 19 tool calls, after an earlier conversation of
// the argument's number of messages (the per-turn cost should not grow
// with it).
void BM_AgentLoop20Turns(benchmark::State& state) {
    const auto tool = std::make_shared<BenchEcho>();
    const auto history = bench_history(static_cast<std::size_t>(state.range(0)));
    std::uint64_t allocations = 0;
    std::size_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto config = AgentLoopConfig::with_stream(Model{}, bench_stream_fn());
        AgentContext context;
        context.system_prompt = "You are a benchmark.";
        context.messages = history;
        context.messages.push_back(AgentMessage::user("go", 1));
        context.tools = {tool};
        AgentEventSink sink = [](AgentEvent e) { benchmark::DoNotOptimize(e); };
        state.ResumeTiming();
        const auto before = g_allocations.load();
        const auto added = ralo_runtime::block_on(ralo_agent::agent_loop::run_agent_loop_continue(
            std::move(context), std::move(config), CancellationToken(), sink));
        allocations += g_allocations.load() - before;
        messages = added.size();
    }
    state.counters["messages"] = static_cast<double>(messages);
    report(state, allocations);
}
BENCHMARK(BM_AgentLoop20Turns)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
