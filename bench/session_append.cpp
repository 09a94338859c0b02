// Appending to a session whose file cannot be written (a file stands where
// its folder belongs), so every append fails and keeps its bytes pending,
// beside a reference: the same appends to a session kept in memory. The
// time per append should not grow with the number of appends already
// pending. And appends that reach the file, by one store or by two taking
// turns.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "ralo_coding/session/manager.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

using ralo_agent::message::AgentMessage;
using ralo_coding::session::manager::SessionManager;

AgentMessage kilobyte_result(std::int64_t i) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = "call_" + std::to_string(i);
    r.tool_name = "read";
    r.content = {ralo_ai::types::ContentBlock::text(std::string(1000, 'o'))};
    r.timestamp = i;
    return AgentMessage(std::move(r));
}

void append_all(SessionManager& m, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        try {
            m.append_message(kilobyte_result(i));
        } catch (const ralo_runtime::Error&) {
        }
    }
}

void BM_AppendsWhileWritesFail(benchmark::State& state) {
    const auto dir = ralo_runtime::TempDir::create("ralo-bench-append-");
    const auto blocker = dir.path() / "blocker";
    std::ofstream(blocker) << "a file where a folder should be";
    for (auto _ : state) {
        auto m = SessionManager::create("/work/project", blocker);
        append_all(m, state.range(0));
        benchmark::DoNotOptimize(m.has_unsaved());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendsWhileWritesFail)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Appends to a session file: each checks that the path still names this
// session's file before it writes and syncs. Run with TMPDIR on a tmpfs to
// see the check rather than the disk's sync.
void BM_AppendsToFile(benchmark::State& state) {
    const auto dir = ralo_runtime::TempDir::create("ralo-bench-append-");
    for (auto _ : state) {
        auto m = SessionManager::create("/work/project", dir.path());
        append_all(m, state.range(0));
        benchmark::DoNotOptimize(m.has_unsaved());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendsToFile)->Arg(1000)->Unit(benchmark::kMillisecond);

// Two stores of one session file taking turns (two processes that opened
// the same session): every append finds the file changed by the other and
// looks at its header.
void BM_TwoStoresTakingTurns(benchmark::State& state) {
    const auto dir = ralo_runtime::TempDir::create("ralo-bench-append-");
    for (auto _ : state) {
        auto a = SessionManager::create("/work/project", dir.path());
        a.append_message(kilobyte_result(0));
        auto b = SessionManager::open(*a.file_path());
        for (std::int64_t i = 0; i < state.range(0); i += 2) {
            a.append_message(kilobyte_result(i));
            b.append_message(kilobyte_result(i + 1));
        }
        benchmark::DoNotOptimize(b.has_unsaved());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TwoStoresTakingTurns)->Arg(1000)->Unit(benchmark::kMillisecond);

// Reference: the same appends with no file at all.
void BM_ReferenceAppendsInMemory(benchmark::State& state) {
    for (auto _ : state) {
        auto m = SessionManager::in_memory("/work/project");
        append_all(m, state.range(0));
        benchmark::DoNotOptimize(m.entries().size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceAppendsInMemory)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
