// Per-provider variables and provider settings from the environment or the
// credential file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/queries.hpp"

namespace env_provider_test {
namespace {

using namespace ralo_ai::auth;
using ralo_ai::testing::TempHome;

// Checks where a provider's settings come from: its ordered variable names, then values from the
// environment or auth.json, then the model ids kept with an OAuth entry. names() copies the list
// into owned strings so it compares with a plain vector. The later tests write auth.json under a
// temporary HOME before any lookup, and the fixture restores changed variables.
std::vector<std::string> names(std::string_view provider) {
    const auto list = env_var_names(provider);
    return {list.begin(), list.end()};
}

TEST(EnvVarNames, Table) {
    // Vectors compare by position, so the order of the names is checked too.
    EXPECT_EQ(names("anthropic"),
              (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_OAUTH_TOKEN", "ANTHROPIC_API_KEY"}));
    EXPECT_EQ(names("snowflake-cortex"), (std::vector<std::string>{"SNOWFLAKE_PAT", "SNOWFLAKE_TOKEN"}));
    EXPECT_EQ(names("moonshotai-cn"), std::vector<std::string>{"MOONSHOT_API_KEY"});
    EXPECT_EQ(names("qwen-token-plan-individual"), std::vector<std::string>{"QWEN_TOKEN_PLAN_API_KEY"});
    EXPECT_EQ(names("llama.cpp"), std::vector<std::string>{"LLAMA_API_KEY"});
    EXPECT_EQ(names("zai-coding-cn"), std::vector<std::string>{"ZAI_CODING_CN_API_KEY"});
    // Ids match exactly: a capital letter or a trailing space gives an empty list.
    EXPECT_TRUE(names("Anthropic").empty());
    EXPECT_TRUE(names("anthropic ").empty());
    EXPECT_TRUE(names("").empty());
}

class ProviderEnv : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(ProviderEnv, EnvironmentThenStoredSettings) {
    home.write(".ralo/agent/auth.json", R"({
      "google-vertex": {"key": "k", "env": {"GOOGLE_CLOUD_PROJECT": "stored-project", "GOOGLE_CLOUD_LOCATION": "  ",
                                             "EMPTY": ""}},
      "amazon-bedrock": "plain-key"
    })");
    auto& env = home.env();
    env.unset("GOOGLE_CLOUD_PROJECT");
    EXPECT_EQ(provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT"), "stored-project");
    // A blank variable counts as absent, so the stored value is used.
    env.set("GOOGLE_CLOUD_PROJECT", "   ");
    EXPECT_EQ(provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT"), "stored-project");
    env.set("GOOGLE_CLOUD_PROJECT", " env-project ");
    // A value with content keeps its surrounding spaces.
    EXPECT_EQ(provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT"), " env-project ");
    // A lone 0xff byte is not valid UTF-8, and such a value is passed over like a blank one.
    env.set("GOOGLE_CLOUD_PROJECT", "\xff");
    EXPECT_EQ(provider_env("google-vertex", "GOOGLE_CLOUD_PROJECT"), "stored-project");

    // Blank stored values give nothing; another provider's entry is never read.
    EXPECT_EQ(provider_env("google-vertex", "GOOGLE_CLOUD_LOCATION"), std::nullopt);
    EXPECT_EQ(provider_env("google-vertex", "EMPTY"), std::nullopt);
    env.unset("GOOGLE_CLOUD_PROJECT");
    // The value is now stored only under google-vertex, which the shorter id must not match.
    EXPECT_EQ(provider_env("google", "GOOGLE_CLOUD_PROJECT"), std::nullopt);
    EXPECT_EQ(provider_env("amazon-bedrock", "GOOGLE_CLOUD_PROJECT"), std::nullopt);

    // Blank entries are counted here; it is provider_env that leaves them out.
    EXPECT_EQ(stored_credential_env("google-vertex").size(), 3u);
    EXPECT_TRUE(stored_credential_env("amazon-bedrock").empty());
    EXPECT_TRUE(stored_credential_env("nobody").empty());
}

TEST_F(ProviderEnv, StoredOAuthModelIds) {
    home.write(".ralo/agent/auth.json", R"({
      "github-copilot": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1, "availableModelIds": ["b", "a"]},
      "GitHub-Copilot": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1, "availableModelIds": []},
      "no-list": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1},
      "key": "k"
    })");
    // The ids keep their stored order and are not sorted.
    EXPECT_EQ(stored_oauth_model_ids("github-copilot"), (std::vector<std::string>{"b", "a"}));
    // An empty list is not the same as no list: this entry gives an empty vector, while no-list
    // lacks the field and gives nullopt. Keys differing only in case are separate entries.
    EXPECT_EQ(stored_oauth_model_ids("GitHub-Copilot"), std::vector<std::string>{});
    EXPECT_EQ(stored_oauth_model_ids("no-list"), std::nullopt);
    EXPECT_EQ(stored_oauth_model_ids("key"), std::nullopt);
    EXPECT_EQ(stored_oauth_model_ids("missing"), std::nullopt);
}

}  // namespace
}  // namespace env_provider_test
