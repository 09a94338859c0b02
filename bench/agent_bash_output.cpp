// The bash tool's handling of long output: `cat` of a generated file through
// the tool (progress updates on, spill file written) beside `cat` of the
// same file to /dev/null through the shell, the reference, and beside the
// same bytes through a pipe into a file, the part of the tool's work that
// no handling avoids. Outputs of 1 MB and 40 MB, as short lines and as one
// line; 1 GB too when RALO_BENCH_GB=1 (about 2 GB of disk while it runs).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ralo_agent/tools/bash.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"

namespace {

namespace stdfs = std::filesystem;

enum Shape { kLines = 0, kOneLine = 1 };

// The generated file of `size` bytes, made on first use and removed at exit.
const std::string& input(std::size_t size, Shape shape) {
    static const ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-bench-bash-");
    static std::map<std::pair<std::size_t, int>, std::string> files;
    auto [it, fresh] = files.try_emplace({size, shape});
    if (fresh) {
        it->second = (dir.path() / ("out-" + std::to_string(size) + "-" + std::to_string(shape))).string();
        std::ofstream out(it->second, std::ios::binary);
        std::string block;
        for (std::size_t n = 1; block.size() < (1u << 20); ++n) block += shape == kLines ? std::to_string(n) + "\n" : "x";
        for (std::size_t written = 0; written < size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    return it->second;
}

void BM_BashToolCat(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string& file = input(size, static_cast<Shape>(state.range(1)));
    const auto tool = ralo_agent::tools::bash::BashTool::make(stdfs::temp_directory_path());
    std::size_t updates = 0;
    ralo_agent::tool::ToolUpdateFn on_update = [&updates](ralo_agent::tool::ToolResult) { ++updates; };
    for (auto _ : state) {
        auto result = ralo_runtime::block_on(tool.execute("id", {{"command", "cat '" + file + "'"}}, {}, on_update));
        state.PauseTiming();
        if (result.details.is_object()) stdfs::remove(result.details["fullOutputPath"].get<std::string>());
        state.ResumeTiming();
    }
    state.counters["updates"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CatToDevNull(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string command = "cat '" + input(size, static_cast<Shape>(state.range(1))) + "' > /dev/null";
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CatThroughPipeToFile(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string& file = input(size, static_cast<Shape>(state.range(1)));
    const std::string command = "cat '" + file + "' | cat > '" + file + ".copy' && rm '" + file + ".copy'";
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sizes(benchmark::internal::Benchmark* b) {
    std::vector<std::int64_t> all = {1 << 20, 40 << 20};
    if (const char* gb = std::getenv("RALO_BENCH_GB"); gb && std::string(gb) == "1") all.push_back(1LL << 30);
    for (const auto size : all)
        for (const int shape : {kLines, kOneLine}) b->Args({size, shape});
    b->ArgNames({"bytes", "one_line"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_BashToolCat)->Apply(sizes);
BENCHMARK(BM_CatToDevNull)->Apply(sizes);
BENCHMARK(BM_CatThroughPipeToFile)->Apply(sizes);
