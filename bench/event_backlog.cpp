// What an aborted model call's reader pays for the updates still queued in
// its channel: taking them one by one with `next` until the terminal event
// (the reference, as the agent loop did after an abort), against
// `next_skipping_updates`, which takes the backlog in one step. The queue is
// refilled outside the timed part; freeing the dropped events is timed in
// both.

#include <benchmark/benchmark.h>

#include "ralo_ai/event.hpp"

#include "ralo_runtime/runtime.hpp"

#include <optional>
#include <string>

namespace {

using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventSink;
using ralo_ai::event::EventStream;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::StopReason;

ralo_runtime::Task<bool> backlog_by_next(EventStream* s) {
    while (auto e = co_await s->next()) {
        if (e->is_terminal()) co_return true;
    }
    co_return false;
}

ralo_runtime::Task<bool> backlog_skipping(EventStream* s) {
    auto e = co_await s->next_skipping_updates();
    co_return e && e->is_terminal();
}

template <bool Skipping>
void BM_AbortedBacklog(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto aborted = AssistantMessage::empty("a", "p", "m");
    aborted.stop_reason = StopReason::Aborted;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<EventStream> stream;
        {
            auto [sink, s] = EventStream::channel();
            for (std::size_t i = 0; i < n; ++i) sink.send(AssistantEvent::TextDelta{0, "abcd"});
            sink.send(AssistantEvent::Error{StopReason::Aborted, aborted});
            stream.emplace(std::move(s));
        }
        state.ResumeTiming();
        const bool ended = ralo_runtime::block_on(Skipping ? backlog_skipping(&*stream) : backlog_by_next(&*stream));
        benchmark::DoNotOptimize(ended);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_AbortedBacklog<false>)->Name("backlog/next")->Arg(161)->Arg(9000)->Arg(135000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AbortedBacklog<true>)->Name("backlog/skipping")->Arg(161)->Arg(9000)->Arg(135000)->Unit(benchmark::kMicrosecond);
