// What a workflow run that parses a huge JSON text takes: the peak heap and
// the outcome with the default limits, how long a stop takes to land once
// the reading is under way, and beside them the peak heap of the runtime's
// JSON document for the same text (what the run built, uncharged, before
// any value was made). Figures are counters; nothing is asserted.

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_workflow/interp/interp.hpp"

#include "heap_count.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace ralo_workflow;
using Clock = std::chrono::steady_clock;

constexpr std::string_view meta_line = "export const meta = { name: 'n', description: 'd' }\n";
// The text of 24 million empty arrays, 72 MB.
constexpr std::string_view huge_parse =
    "return JSON.parse('[' + '[],'.padEnd(72000000, '[],') + '[]]').length";

std::string run_outcome(interp::Interp& in, std::string_view body) {
    auto parsed = script::Script::parse(std::string(meta_line) + std::string(body));
    in.script = std::get<std::shared_ptr<const script::Script>>(parsed);
    try {
        const interp::Flow flow = ralo_runtime::block_on(in.run());
        return "returned " + value::Value::display(flow.value);
    } catch (const interp::RunError& e) {
        return e.message;
    }
}

void report_peak(benchmark::State& state, std::size_t base) {
    state.counters["peak_MiB"] = heap_count::peak_mib_since(base);
}

// The script with the default limits: it ends with the budget's
// error, and the heap it took stays near the budget.
void json_parse_default_limits(benchmark::State& state) {
    for (auto _ : state) {
        const std::size_t base = heap_count::reset_peak();
        interp::Interp in;
        const std::string outcome = run_outcome(in, huge_parse);
        report_peak(state, base);
        state.SetLabel(outcome.substr(0, 60));
    }
}

// The same with a stop given once 64 MiB of values were made: the time
// from the stop to the end of the run.
void json_parse_stop_latency(benchmark::State& state) {
    for (auto _ : state) {
        interp::Interp in;
        in.budget = std::make_shared<value::Budget>(in.max_run_bytes);
        std::atomic<bool> finished{false};
        Clock::time_point stopped_at;
        std::thread stopper([&] {
            while (!finished.load() && in.budget->held() < (std::size_t{64} << 20)) std::this_thread::yield();
            stopped_at = Clock::now();
            in.run_token.cancel();
        });
        const std::string outcome = run_outcome(in, huge_parse);
        const auto ended = Clock::now();
        finished = true;
        stopper.join();
        state.counters["stop_to_end_ms"] =
            std::chrono::duration<double, std::milli>(ended - stopped_at).count();
        state.SetLabel(outcome.substr(0, 60));
    }
}

// Reference: the runtime's JSON document of the same 72 MB text.
void json_document_reference(benchmark::State& state) {
    std::string text = "[";
    for (int i = 0; i < 24'000'000; ++i) text += "[],";
    text += "[]]";
    for (auto _ : state) {
        const std::size_t base = heap_count::reset_peak();
        auto document = ralo_runtime::json::parse(text);
        report_peak(state, base);
        benchmark::DoNotOptimize(document);
    }
}

BENCHMARK(json_parse_default_limits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse_stop_latency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(json_document_reference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
