// grep and find over a large generated tree, side by side with ripgrep and
// fd run in the same process on the same tree with the same filters (hidden
// entries skipped, .gitignore honoured, no symbolic links followed; the tree
// is a repository root), and ls of one folder of 20,050 entries beside
// coreutils' ls. The tree and the folder come from scripts/bench-search,
// which passes their paths in RALO_BENCH_TREE and RALO_BENCH_FOLDER. The
// external tools' output goes to /dev/null; ours is formatted as the model
// would see it.

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "ralo_coding/tools/find.hpp"
#include "ralo_coding/tools/grep.hpp"
#include "ralo_coding/tools/ls.hpp"
#include "ralo_runtime/runtime.hpp"

namespace {

const char* tree() {
    const char* t = std::getenv("RALO_BENCH_TREE");
    return t && *t ? t : nullptr;
}

constexpr const char* kPattern = "needle_[0-9]+_end";
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Lines of a tool's answer, so the report shows both sides did the same work.
double answer_lines(const ralo_agent::tool::ToolResult& r) {
    const auto& text = r.content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text;
    return static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
}

// Runs `command` (whose program is `program`) with its output to /dev/null;
// skipped when the program is not installed. Its answer's lines are counted
// once beforehand, to set beside ours.
void run_external(benchmark::State& state, const std::string& program, const std::string& command) {
    if (std::system(("command -v " + program + " > /dev/null").c_str()) != 0)
        return state.SkipWithError((program + " is not installed").c_str());
    double lines = 0;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
            lines += static_cast<double>(std::count(buf, buf + n, '\n'));
        ::pclose(out);
    }
    const std::string quiet = command + " > /dev/null";
    for (auto _ : state) {
        const int rc = std::system(quiet.c_str());
        if (rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) > 1)) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
    }
    state.counters["lines"] = lines;
}

void BM_GrepRalo(benchmark::State& state) {
    if (!tree()) return state.SkipWithError("RALO_BENCH_TREE not set");
    // Untimed: the first search reads the tree into the page cache, which
    // would otherwise count against whichever side runs first.
    (void)ralo_coding::tools::grep::run_grep(tree(), tree(), kPattern, std::nullopt, false, false, 0, kNoLimit, {});
    for (auto _ : state) {
        auto r = ralo_coding::tools::grep::run_grep(tree(), tree(), kPattern, std::nullopt, false, false, 0, kNoLimit,
                                                    {});
        state.counters["lines"] = answer_lines(r);
        benchmark::DoNotOptimize(r);
    }
}

void BM_GrepRipgrep(benchmark::State& state) {
    if (!tree()) return state.SkipWithError("RALO_BENCH_TREE not set");
    run_external(state, "rg",
                 std::string("rg --no-config --no-require-git -n --no-heading --color never '") + kPattern + "' '" +
                     tree() + "'");
}

void BM_FindRalo(benchmark::State& state) {
    if (!tree()) return state.SkipWithError("RALO_BENCH_TREE not set");
    for (auto _ : state) {
        auto r = ralo_coding::tools::find::run_find("*.rs", tree(), kNoLimit, {});
        state.counters["lines"] = answer_lines(r);
        benchmark::DoNotOptimize(r);
    }
}

void BM_FindFd(benchmark::State& state) {
    if (!tree()) return state.SkipWithError("RALO_BENCH_TREE not set");
    // The glob is fd's pattern and the tree its only search path: a "." beside
    // it would add the current folder to the search.
    run_external(state, "fdfind", std::string("fdfind --type f --color never --glob '*.rs' '") + tree() + "'");
}

const char* folder() {
    const char* f = std::getenv("RALO_BENCH_FOLDER");
    return f && *f ? f : nullptr;
}

void BM_LsRalo(benchmark::State& state) {
    if (!folder()) return state.SkipWithError("RALO_BENCH_FOLDER not set");
    const ralo_coding::tools::ls::LsTool ls{folder()};
    // A limit above the entries: every entry is sorted and the output limits cut.
    const ralo_agent::tool::Json args = {{"limit", 30000}};
    for (auto _ : state) {
        auto r = ralo_runtime::block_on(ls.execute("id", args, {}, nullptr));
        state.counters["lines"] = answer_lines(r);
        benchmark::DoNotOptimize(r);
    }
}

void BM_LsCoreutils(benchmark::State& state) {
    if (!folder()) return state.SkipWithError("RALO_BENCH_FOLDER not set");
    run_external(state, "ls", std::string("ls -1 -A --color=never '") + folder() + "'");
}

// Ours and the reference alternate, so both see the same machine load.
BENCHMARK(BM_GrepRalo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GrepRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_FindRalo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_FindFd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LsRalo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LsCoreutils)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
