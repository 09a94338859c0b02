// Cost of building a session's registry when there is no models file. The
// built-in catalogs are read once per process: the first load (measured in a
// fresh child process each time) pays for reading them, every later load
// shares them. The reference is plain nlohmann parsing of the same catalog
// texts, the floor for any load that parses them.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ralo_ai/catalog_data.hpp"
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

void BM_RegistryFirstLoad(benchmark::State& state) {
    BenchHome home;
    std::size_t models = 0;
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
            auto registry = ralo_ai::registry::Registry::load();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double result[2] = {seconds, static_cast<double>(registry.models().size())};
            (void)!::write(fds[1], result, sizeof result);
            ::_exit(0);
        }
        ::close(fds[1]);
        double result[2] = {0, 0};
        (void)!::read(fds[0], result, sizeof result);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        state.SetIterationTime(result[0]);
        models = static_cast<std::size_t>(result[1]);
    }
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
