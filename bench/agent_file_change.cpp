// Changing a file as the write and edit tools do (in place, with a synced
// copy of the old bytes from the first changed one kept beside it until the
// new content is synced), for one line changed in the middle or near the
// end of a 1 MB and a 60 MB file, and the whole file rewritten; beside the
// same change by `sed -i` (a new file renamed over the old) and by a
// synced temporary file renamed over the old one, the references. Files
// live in the temporary folder.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

enum Where { kMiddle = 0, kNearTheEnd = 1, kEverything = 2 };

std::string content(std::size_t bytes) {
    std::string s;
    for (std::size_t i = 0; s.size() < bytes; ++i) s += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    return s;
}

// The file's content and the new one, the two alternated between rounds.
std::pair<std::string, std::string> texts(std::size_t bytes, Where where) {
    std::string a = content(bytes);
    std::string b = a;
    if (where == kEverything) {
        for (char& c : b)
            if (c == 'v') c = 'w';
        return {a, b};
    }
    const std::size_t at = b.find("value_", where == kMiddle ? b.size() / 2 : b.size() - 200);
    b.replace(at, 6, "renamed_");
    return {a, b};
}

// One benchmark's file, in a folder of its own, with its content and the new
// one; it starts synced, so that no round pays for writing it.
struct Round {
    Where where;
    std::pair<std::string, std::string> ab;
    ralo_runtime::TempDir dir;
    std::filesystem::path path;

    explicit Round(const benchmark::State& state)
        : where(static_cast<Where>(state.range(1))),
          ab(texts(static_cast<std::size_t>(state.range(0)) << 20, where)),
          dir(ralo_runtime::TempDir::create("ralo-bench-change-")),
          path(dir.path() / "f.txt") {
        ralo_runtime::write_file_atomic(path, ab.first, 0644);
    }
};

void BM_InPlace(benchmark::State& state) {
    const Round r(state);
    const auto& [a, b] = r.ab;
    const auto& path = r.path;
    bool flip = false;
    for (auto _ : state) {
        const std::string& from = flip ? b : a;
        const std::string& to = flip ? a : b;
        ralo_agent::tools::file_write::replace_contents(path, to, ralo_agent::tools::file_write::read_before(from));
        flip = !flip;
    }
}

void BM_SedInPlace(benchmark::State& state) {
    const Round r(state);
    const auto& path = r.path;
    const auto where = r.where;
    bool flip = false;
    for (auto _ : state) {
        // sed writes every line to a new file whatever it changes.
        const std::string expr = where == kEverything ? (flip ? "s/w/v/g" : "s/v/w/g") : "1s/0/0/";
        const std::string command = "sed -i '" + expr + "' '" + path.string() + "'";
        if (std::system(command.c_str()) != 0) return state.SkipWithError("sed failed");
        flip = !flip;
    }
}

void BM_SyncedRename(benchmark::State& state) {
    const Round r(state);
    const auto& [a, b] = r.ab;
    const auto& path = r.path;
    bool flip = false;
    for (auto _ : state) {
        ralo_runtime::write_file_atomic(path, flip ? a : b, 0644);
        flip = !flip;
    }
}

void cases(benchmark::internal::Benchmark* b) {
    for (const int mb : {1, 60})
        for (const int where : {kMiddle, kNearTheEnd, kEverything}) b->Args({mb, where});
    b->ArgNames({"MB", "where"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_InPlace)->Apply(cases);
BENCHMARK(BM_SedInPlace)->Apply(cases);
BENCHMARK(BM_SyncedRename)->Apply(cases);
