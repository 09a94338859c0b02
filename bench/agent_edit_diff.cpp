// The edit tool's diff on large rewrites: every line, every other line or a
// single line of a generated file of 10k, 40k and 120k lines (and one line of
// a million) changed, beside `diff -u` of the same two texts written to
// files, the reference.

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ralo_agent/diff.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

enum Change { kEveryLine = 0, kEveryOtherLine = 1, kOneLine = 2 };

std::pair<std::string, std::string> texts(std::size_t lines, Change change) {
    std::string a, b;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
        a += line;
        const bool changed = change == kEveryLine || (change == kEveryOtherLine && i % 2 == 1) ||
                             (change == kOneLine && i == lines / 2);
        b += changed ? "    renamed_" + line.substr(4) : line;
    }
    return {a, b};
}

void BM_EditDiff(benchmark::State& state) {
    const auto [a, b] = texts(static_cast<std::size_t>(state.range(0)), static_cast<Change>(state.range(1)));
    std::size_t size = 0;
    for (auto _ : state) {
        auto d = ralo_agent::diff::unified(a, b, "a/f", "b/f");
        size = d.text.size();
        benchmark::DoNotOptimize(d);
    }
    state.counters["diff_bytes"] = static_cast<double>(size);
}

void BM_DiffU(benchmark::State& state) {
    const auto [a, b] = texts(static_cast<std::size_t>(state.range(0)), static_cast<Change>(state.range(1)));
    const auto dir = ralo_runtime::TempDir::create("ralo-bench-diff-");
    std::ofstream(dir.path() / "a") << a;
    std::ofstream(dir.path() / "b") << b;
    const std::string command = "diff -u '" + (dir.path() / "a").string() + "' '" + (dir.path() / "b").string() +
                                "' > /dev/null";
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return state.SkipWithError("diff failed");
    }
}

void cases(benchmark::internal::Benchmark* b) {
    for (const int lines : {10000, 40000, 120000})
        for (const int change : {kEveryLine, kEveryOtherLine, kOneLine}) b->Args({lines, change});
    // One line of a million: the work should follow the change, not the file.
    b->Args({1000000, kOneLine});
    b->ArgNames({"lines", "change"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_EditDiff)->Apply(cases);
BENCHMARK(BM_DiffU)->Apply(cases);
