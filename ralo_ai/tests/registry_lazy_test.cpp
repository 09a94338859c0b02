// A loaded registry builds its built-in models only as far as a look-up
// needs: the answers match those of the whole list, a look-up by provider and
// exact id builds that provider's catalog alone, and copies and threads see
// one consistent registry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/catalog_tables.hpp"
#include "ralo_ai/registry.hpp"

namespace registry_lazy_test {
namespace {

using ralo_ai::model::Model;
using ralo_ai::registry::Registry;
using ralo_ai::testing::TempHome;

// A user provider, a user model that replaces a built-in one, and a user
// GitHub Copilot model for the narrowing to keep.
constexpr const char* kLazyModelsFile = R"({"providers":{
  "mock":{"baseUrl":"http://127.0.0.1:5555/v1","api":"openai-completions","models":[{"id":"mock-model"}]},
  "zai":{"baseUrl":"https://mine","api":"openai-completions","models":[{"id":"glm-5.3-highspeed","name":"mine"}]},
  "github-copilot":{"baseUrl":"u","api":"openai-completions","models":[{"id":"mine"}]}
}})";
constexpr const char* kLazyCopilotAuth =
    R"({"github-copilot":{"type":"oauth","access":"a","refresh":"r","expires":1,"availableModelIds":["mine","claude-fable-5"]}})";

class LazyRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        home.write(".ralo/agent/models.json", kLazyModelsFile);
        home.write(".ralo/agent/auth.json", kLazyCopilotAuth);
        home.env().set("DATABRICKS_HOST", "https://dbc.example");
    }

    TempHome home;
};

TEST_F(LazyRegistry, LookupsAgreeWithTheWholeList) {
    const Registry whole = Registry::load();
    // The same models held as a plain list, for the answers to compare with.
    Registry plain;
    for (const auto& m : whole.models()) plain.upsert(m);

    const Registry lazy = Registry::load();
    // Settings are those of the load, not of the look-up.
    home.env().set("DATABRICKS_HOST", "https://later.example");

    std::vector<std::pair<std::string, std::string>> probes;
    for (const auto& m : whole.models()) probes.emplace_back(m.id, m.provider);
    probes.insert(probes.end(), {
                                    {"claude-opus-4.7", "github-copilot"},  // narrowed away
                                    {"claude-haiku-4-5:high", "anthropic"},
                                    {"nothing-like-this", "anthropic"},
                                    {"mock-model", "nowhere"},
                                    {"haiku", "anthropic"},
                                });
    for (const auto& [pattern, provider] : probes) {
        const auto got = lazy.resolve(pattern, provider);
        const auto want = plain.resolve(pattern, provider);
        ASSERT_EQ(got.has_value(), want.has_value()) << provider << " " << pattern;
        if (got) {
            EXPECT_TRUE(*got == *want) << provider << " " << pattern;
        }
    }
    EXPECT_EQ(lazy.resolve("mock-model", "mock")->first.base_url, "http://127.0.0.1:5555/v1");
    EXPECT_EQ(lazy.resolve("glm-5.3-highspeed", "zai")->first.name, "mine");
    EXPECT_EQ(lazy.resolve("system.ai.claude-fable-5", "databricks-unity-gateway")->first.base_url,
              "https://dbc.example/ai-gateway/anthropic");
    EXPECT_TRUE(lazy.models() == whole.models());
}

// Run in a fresh process: the built-in catalogs are built once per process,
// so only a fresh one shows what a look-up builds.
TEST_F(LazyRegistry, ExactLookupBuildsOnlyTheProvidersCatalog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            using ralo_ai::catalog::builtin_models_calls;
            const std::size_t before = builtin_models_calls();
            const Registry r = Registry::load();
            if (!r.resolve("mock-model", "mock") || builtin_models_calls() != before) std::_Exit(1);
            if (!r.resolve("claude-haiku-4-5", "anthropic") || builtin_models_calls() != before + 1) std::_Exit(2);
            if (!r.resolve("claude-fable-5", "anthropic") || builtin_models_calls() != before + 1) std::_Exit(3);
            // The whole list is built apart from the per-catalog models.
            const std::size_t all = ralo_ai::catalog::builtin_catalog_rows().size();
            if (r.models().empty() || builtin_models_calls() != before + 1 + all) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LazyRegistry, CopiesChangeApart) {
    const Registry a = Registry::load();
    Registry b = a;
    Model mine = a.resolve("claude-haiku-4-5", "anthropic")->first;
    mine.name = "mine";
    b.upsert(mine);
    b.retain_provider_models("mock", {});
    EXPECT_EQ(b.resolve("claude-haiku-4-5", "anthropic")->first.name, "mine");
    EXPECT_NE(a.resolve("claude-haiku-4-5", "anthropic")->first.name, "mine");
    EXPECT_FALSE(b.resolve("mock-model", "mock"));
    EXPECT_TRUE(a.resolve("mock-model", "mock"));
    EXPECT_EQ(a.models().size(), b.models().size() + 1);
}

TEST_F(LazyRegistry, ThreadsShareOneWholeList) {
    const Registry shared = Registry::load();
    constexpr int kThreads = 4;
    std::vector<const Model*> seen(kThreads, nullptr);
    std::vector<int> found(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                found[i] = shared.resolve(i % 2 ? "claude-haiku-4-5" : "gpt-5.6-luna", i % 2 ? "anthropic" : "openai")
                               .has_value();
                seen[i] = shared.models().data();
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(found[i]) << i;
        EXPECT_EQ(seen[i], shared.models().data()) << i;
    }
}

}  // namespace
}  // namespace registry_lazy_test
