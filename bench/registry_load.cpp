// Cost of building a session's registry when there is no models file. The
// built-in catalogs are read once per process: the first load (measured in a
// fresh child process each time) pays for reading them, every later load
// shares them. The reference is plain nlohmann parsing of the same catalog
// texts, the floor for any load that parses them.

#include <benchmark/benchmark.h>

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

// Time: the CPU time of the load in a fresh child process.
void BM_RegistryFirstLoad(benchmark::State& state) {
    BenchHome home;
    std::size_t models = 0;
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
            const double cpu_start = cpu_seconds();
            auto registry = ralo_ai::registry::Registry::load();
            const double cpu = cpu_seconds() - cpu_start;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double result[3] = {cpu, wall, static_cast<double>(registry.models().size())};
            (void)!::write(fds[1], result, sizeof result);
            ::_exit(0);
        }
        ::close(fds[1]);
        double result[3] = {0, 0, 0};
        (void)!::read(fds[0], result, sizeof result);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        state.SetIterationTime(result[0]);
        wall_ms.push_back(result[1] * 1e3);
        models = static_cast<std::size_t>(result[2]);
    }
    std::sort(wall_ms.begin(), wall_ms.end());
    state.counters["wall_median_ms"] = wall_ms.empty() ? 0 : wall_ms[wall_ms.size() / 2];
    state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_RegistryFirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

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
