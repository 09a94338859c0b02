// Cost of building a session's registry when there is no models file: every
// built-in catalog is parsed and merged.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ralo_ai/registry.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

void BM_RegistryLoadNoModelsFile(benchmark::State& state) {
    // A fresh home without a models file or credential file.
    auto home = ralo_runtime::TempDir::create("ralo-bench-");
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("RALO_MODELS_FILE");

    std::size_t models = 0;
    for (auto _ : state) {
        auto registry = ralo_ai::registry::Registry::load();
        models = registry.models().size();
        benchmark::DoNotOptimize(registry);
    }
    state.counters["models"] = static_cast<double>(models);

    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}
BENCHMARK(BM_RegistryLoadNoModelsFile)->Unit(benchmark::kMillisecond);

}  // namespace
