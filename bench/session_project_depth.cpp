// Cost of a session build's look at a working directory's project files by
// the depth of the working directory: the look (the folders above it, the
// checkout, the skills folders), the trust decision, the instruction and
// prompt files and the project skills, as a session build does them. The
// working directory is `depth` one-letter folders below a temporary home,
// with an instruction file in every folder or in none. The work should grow
// linearly with the depth: each folder on the way opened and judged once.

#include "heap_count.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/project_look.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

namespace fs = std::filesystem;

class BenchHome {
public:
    BenchHome() : dir_(ralo_runtime::TempDir::create("ralo-bench-")) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~BenchHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    const fs::path& path() const { return dir_.path(); }

private:
    ralo_runtime::TempDir dir_;
    std::optional<std::string> saved_;
};

void write_file(int dir, const char* name, const std::string& text) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
}

// `depth` folders named "d" below `top` (made one at a time, so no name
// the system must read whole grows with the depth), a repository at the
// first; returns the deepest.
fs::path make_chain(const fs::path& top, int depth, bool with_files) {
    fs::path path = top;
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
        if (::mkdirat(dir, "d", 0755) != 0) std::abort();
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        path /= "d";
        if (i == 0 && ::mkdirat(dir, ".git", 0755) != 0) std::abort();
        if (with_files) write_file(dir, "AGENTS.md", "rules of level " + std::to_string(i));
    }
    ::close(dir);
    return path;
}

void BM_ProjectLookByDepth(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const bool with_files = state.range(1) != 0;
    const BenchHome home;
    const fs::path cwd = make_chain(home.path(), depth, with_files);
    const std::size_t base = heap_count::reset_peak();
    std::size_t found = 0;
    for (auto _ : state) {
        const auto look = ralo_coding::project_look::ProjectLook::take(cwd);
        const auto decision = ralo_coding::trust::decision(look, false);
        const auto files = ralo_coding::context_files::discover(look, decision.checkout);
        const auto prompts = ralo_coding::context_files::system_prompt_files(look, decision.checkout);
        const auto skills = ralo_coding::skills::discover(look, decision.project_files, {});
        found = files.size() + skills.size() + (prompts.first ? 1 : 0);
        benchmark::DoNotOptimize(found);
    }
    state.counters["peak_heap_MiB"] = heap_count::peak_mib_since(base);
    state.counters["files"] = static_cast<double>(found);
    state.counters["us_per_level"] = benchmark::Counter(static_cast<double>(depth) * 1e-6,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ProjectLookByDepth)
    ->ArgsProduct({{150, 300, 600, 1200}, {0, 1}})
    ->ArgNames({"depth", "files"})
    ->Unit(benchmark::kMillisecond);
