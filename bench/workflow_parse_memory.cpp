// Peak heap of parsing a workflow script, per shape of script: long chains
// of links and many short statements, each parsed with no size limit (what
// the front end costs per source byte) and at the default limit (what a
// script from a model can cost). The figures are counters; the time is
// only what Google Benchmark reports beside them.

#include "ralo_workflow/script.hpp"

#include "heap_count.hpp"

#include <benchmark/benchmark.h>

#include <limits>
#include <string>

namespace {

using ralo_workflow::script::Script;

constexpr std::string_view meta_line = "export const meta = { name: 'n', description: 'd' }\n";

std::string chains(int count, std::string_view link, std::size_t links = std::size_t{1} << 18) {
    std::string s(meta_line);
    for (int c = 0; c < count; ++c) {
        s += "x = a";
        for (std::size_t i = 0; i < links; ++i) s += link;
        s += '\n';
    }
    return s;
}

std::string statements(std::size_t bytes) {
    std::string s(meta_line);
    for (int i = 0; s.size() < bytes; ++i) s += "v" + std::to_string(i) + " = b + c * 2;\n";
    return s;
}

void parse_peak(benchmark::State& state, const std::string& source, std::size_t limit) {
    bool accepted = false;
    for (auto _ : state) {
        const std::size_t base = heap_count::reset_peak();
        auto result = Script::parse(source, limit);
        accepted = std::holds_alternative<std::shared_ptr<const Script>>(result);
        benchmark::DoNotOptimize(result);
        state.counters["peak_MiB"] = heap_count::peak_mib_since(base);
        state.counters["peak_per_source_byte"] = static_cast<double>(heap_count::peak.load() - base) / source.size();
    }
    state.counters["source_MiB"] = static_cast<double>(source.size()) / (1024.0 * 1024.0);
    state.counters["accepted"] = accepted ? 1 : 0;
}

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

#define PARSE_CASE(name, source)                                                                          \
    void name##_unlimited(benchmark::State& state) { parse_peak(state, source, unlimited); }              \
    void name##_default_limit(benchmark::State& state) {                                                  \
        parse_peak(state, source, ralo_workflow::script::max_script_bytes);                               \
    }                                                                                                     \
    BENCHMARK(name##_unlimited)->Iterations(1)->Unit(benchmark::kMillisecond);                            \
    BENCHMARK(name##_default_limit)->Iterations(1)->Unit(benchmark::kMillisecond)

PARSE_CASE(chain_of_members, chains(1, ".b"));
PARSE_CASE(chain_of_indexes, chains(1, "[0]"));
PARSE_CASE(chain_of_sums, chains(1, " + 1"));
PARSE_CASE(eight_chains_of_indexes, chains(8, "[0]"));
PARSE_CASE(short_statements_6MiB, statements(6'300'000));
PARSE_CASE(chain_of_indexes_at_the_limit, chains(1, "[0]", (ralo_workflow::script::max_script_bytes - 64) / 3));
PARSE_CASE(empty_statements_at_the_limit,
           std::string(meta_line) + std::string(ralo_workflow::script::max_script_bytes - meta_line.size(), ';'));
PARSE_CASE(short_statements_at_the_limit, statements(ralo_workflow::script::max_script_bytes - 32));

}  // namespace
