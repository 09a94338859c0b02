// Cost of building a session's registry when there is no models file. The
// built-in catalogs are read once per process, each when first needed: the
// first load (measured in a fresh child process each time) pays for reading
// what its look-ups need, every later load shares them. The built-in models come from constant tables; reading the
// catalog texts is measured beside them for comparison, with plain nlohmann
// parsing of the same texts as the floor for any load that parses them.

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ralo_ai/catalog_data.hpp"
#include "ralo_ai/catalog_merge.hpp"
#include "ralo_ai/catalog_tables.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

// A fresh home without a models file or credential file, for one benchmark.
class BenchHome {
public:
    BenchHome() : dir_(ralo_runtime::TempDir::create("ralo-bench-")) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::unsetenv("RALO_MODELS_FILE");
    }
    ~BenchHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    ralo_runtime::TempDir dir_;
    std::optional<std::string> saved_;
};

// The CPU time of this process: a fresh process's first load pays page
// faults and, on a busy machine, waits that wall time would count.
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Time: the CPU time of the load in a fresh child process. A first load
// touches fresh heap pages; their count is reported beside the time, and
// BM_FreshPageReference gives what one such page costs on this machine.
// After the load the child either lists every model (`whole`) or looks one
// up by provider and exact id, as a session that names its model does; the
// built-in models are built as far as that needs.
void BM_RegistryFirstLoad(benchmark::State& state, bool whole) {
    BenchHome home;
    std::size_t models = 0;
    double faults = 0;
    std::vector<double> wall_ms;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            const auto start = std::chrono::steady_clock::now();
            const long faults_start = minor_faults();
            const double cpu_start = cpu_seconds();
            auto registry = ralo_ai::registry::Registry::load();
            const std::size_t found =
                whole ? registry.models().size() : registry.resolve("claude-haiku-4-5", "anthropic").has_value();
            const double cpu = cpu_seconds() - cpu_start;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double result[4] = {cpu, wall, static_cast<double>(found),
                                      static_cast<double>(minor_faults() - faults_start)};
            (void)!::write(fds[1], result, sizeof result);
            ::_exit(0);
        }
        ::close(fds[1]);
        double result[4] = {0, 0, 0, 0};
        (void)!::read(fds[0], result, sizeof result);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        state.SetIterationTime(result[0]);
        wall_ms.push_back(result[1] * 1e3);
        models = static_cast<std::size_t>(result[2]);
        faults = result[3];
    }
    std::sort(wall_ms.begin(), wall_ms.end());
    state.counters["wall_median_ms"] = wall_ms.empty() ? 0 : wall_ms[wall_ms.size() / 2];
    state.counters["models"] = static_cast<double>(models);
    state.counters["minor_faults"] = faults;
}
BENCHMARK_CAPTURE(BM_RegistryFirstLoad, whole_list, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_RegistryFirstLoad, exact_lookup, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Reference for the first load's page faults: writing to 1,000 fresh pages,
// the time per page.
void BM_FreshPageReference(benchmark::State& state) {
    constexpr std::size_t kPages = 1000;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (auto _ : state) {
        void* area = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            state.SkipWithError("mmap");
            return;
        }
        auto* bytes = static_cast<volatile char*>(area);
        for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 1;
        ::munmap(area, kPages * page);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPages));
}
BENCHMARK(BM_FreshPageReference)->Unit(benchmark::kMicrosecond);

void BM_RegistryLaterLoad(benchmark::State& state) {
    BenchHome home;
    (void)ralo_ai::registry::Registry::load();  // the first one
    std::size_t models = 0;
    for (auto _ : state) {
        auto registry = ralo_ai::registry::Registry::load();
        models = registry.models().size();
        benchmark::DoNotOptimize(registry);
    }
    state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_RegistryLaterLoad)->Unit(benchmark::kMillisecond);

// The bulk of what the first load of a process adds to a later one: reading
// every built-in catalog into models, measured in this warm process.
void BM_ReadBuiltinCatalogs(benchmark::State& state) {
    std::size_t models = 0;
    for (auto _ : state) {
        models = 0;
        std::vector<std::vector<ralo_ai::model::Model>> read;
        for (const auto& catalog : ralo_ai::catalog::BUILTIN_CATALOGS) {
            read.push_back(ralo_ai::registry::read_catalog_text(catalog.text));
            models += read.back().size();
        }
        benchmark::DoNotOptimize(read);
    }
    state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_ReadBuiltinCatalogs)->Unit(benchmark::kMillisecond);

// What the first load does instead: the same models built from the constant
// tables, in this warm process.
void BM_BuildBuiltinModelsFromTables(benchmark::State& state) {
    std::size_t models = 0;
    for (auto _ : state) {
        models = 0;
        std::vector<std::vector<ralo_ai::model::Model>> built;
        for (const auto& rows : ralo_ai::catalog::builtin_catalog_rows()) {
            built.push_back(ralo_ai::catalog::builtin_models(rows));
            models += built.back().size();
        }
        benchmark::DoNotOptimize(built);
    }
    state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_BuildBuiltinModelsFromTables)->Unit(benchmark::kMillisecond);

void BM_CatalogTextsNlohmannReference(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& catalog : ralo_ai::catalog::BUILTIN_CATALOGS) {
            auto v = nlohmann::ordered_json::parse(catalog.text);
            benchmark::DoNotOptimize(v);
        }
    }
}
BENCHMARK(BM_CatalogTextsNlohmannReference)->Unit(benchmark::kMillisecond);

}  // namespace
