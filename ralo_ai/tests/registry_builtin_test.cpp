// The registry built from the embedded catalogs: counts, order, the telling
// entries, and the fix-ups (Mistral rewrite, base-URL placeholders).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/catalog_merge.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/error.hpp"

namespace {

using ralo_ai::model::Model;
using ralo_ai::registry::Registry;
using ralo_ai::testing::TempHome;
using LevelMap = std::map<std::string, std::optional<std::string>>;

// Linear scan on provider and id together, since an id alone can occur under several providers.
// The result points into the registry's own list, so it must not be used after that registry
// changes or goes away. It is null when nothing matches.
const Model* find(const Registry& r, const std::string& provider, const std::string& id) {
    for (const auto& m : r.models()) {
        if (m.provider == provider && m.id == id) return &m;
    }
    return nullptr;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own TempHome,
// constructed before the body runs. Tests that depend on variables or on the credential file must
// set them through it before they build a registry, because the base URLs are filled in during
// that build.
class BuiltinRegistry : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(BuiltinRegistry, CountsAndOrder) {
    const Registry r = Registry::from_builtin();
    // Fatal on purpose: front() and back() below are undefined on an empty list.
    ASSERT_EQ(r.models().size(), 1568u);
    EXPECT_EQ(r.models().front().provider, "amazon-bedrock");
    EXPECT_EQ(r.models().front().id, "amazon.nova-2-lite-v1:0");
    EXPECT_EQ(r.models().back().provider, "zai");
    EXPECT_EQ(r.models().back().id, "glm-5.3-highspeed");

    std::map<std::string, int> by_api;
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto& m : r.models()) {
        ++by_api[m.api];
        keys.emplace(m.provider, m.id);
    }
    // The set drops repeated pairs, so a size equal to the model count proves that no provider and
    // id pair occurs twice.
    EXPECT_EQ(keys.size(), 1568u);
    // operator[] yields 0 for an API that has no models, so a vanished group shows up as a plain
    // mismatch. The four counts add up to 1438; the other 130 models use APIs that are not counted
    // here.
    EXPECT_EQ(by_api["openai-completions"], 768);
    EXPECT_EQ(by_api["anthropic-messages"], 363);
    EXPECT_EQ(by_api["bedrock-converse-stream"], 176);
    EXPECT_EQ(by_api["openai-responses"], 131);
    // Absence is tested with count(), which does not insert a key the way operator[] does. The
    // mistral models are part of the openai-completions count instead, as MistralRewrite checks.
    EXPECT_EQ(by_api.count("mistral-conversations"), 0u);
    for (const char* never : {"openrouter-images", "corvalis-sorvex", "cloudflare-workers-ai-sorvex"}) {
        EXPECT_EQ(by_api.count(never), 0u) << never;
    }

    // Byte order inside a group: upper case before lower case, "~" last.
    auto position = [&](const std::string& provider, const std::string& id) {
        // Turns a model into its index in the list. A model that is not found gives the list size,
        // one past the last valid index.
        const auto& ms = r.models();
        return std::find_if(ms.begin(), ms.end(), [&](const Model& m) { return m.provider == provider && m.id == id; }) -
               ms.begin();
    };
    // 'M' is 0x4D and 'd' is 0x64, so byte order puts MiniMaxAI first; an order that ignores case
    // would put deepseek-ai first.
    EXPECT_LT(position("huggingface", "MiniMaxAI/MiniMax-M2"), position("huggingface", "deepseek-ai/DeepSeek-R1"));
    // Overwritten at each match, so after the loop it points at the last such model in list order.
    // '~' is 0x7E, above all ASCII letters and digits, which is why an id starting with it must
    // close the group.
    const Model* last_openrouter = nullptr;
    for (const auto& m : r.models()) {
        if (m.provider == "openrouter" && m.api == "openai-completions") last_openrouter = &m;
    }
    ASSERT_NE(last_openrouter, nullptr);
    EXPECT_TRUE(last_openrouter->id.starts_with("~")) << last_openrouter->id;

    // One id under several providers is a model of each.
    for (const char* provider : {"anthropic", "cloudflare-ai-gateway", "github-copilot", "opencode", "quarle",
                                 "snowflake-cortex"}) {
        EXPECT_NE(find(r, provider, "claude-fable-5"), nullptr) << provider;
    }
}

TEST_F(BuiltinRegistry, TellingEntries) {
    const Registry r = Registry::from_builtin();
    struct Case {
        std::string provider, id, api;
        bool reasoning;
        std::vector<std::string> input;
        // Order is input, output, cache read, cache write, matching the vector built from the
        // model's cost in the loop below.
        std::vector<double> prices;
        uint64_t context_window, max_tokens;
        // A level mapped to nullopt differs from a level that is not listed, and the map
        // comparison tells them apart: gpt-5.4 must have "max" with no value, while gpt-5.5 must
        // not have the key "max" at all.
        LevelMap map;
    };
    const std::vector<std::string> text_image{"text", "image"};
    // The rows cover ten APIs; openai-completions appears twice, for mistral and for ant-ling. The
    // values are literals, so a change to one of these entries in the catalogs has to be repeated
    // here.
    const std::vector<Case> cases = {
        {"anthropic", "claude-fable-5", "anthropic-messages", true, text_image, {10, 50, 1, 12.5}, 1000000, 128000,
         {{"off", std::nullopt}, {"xhigh", "xhigh"}, {"max", "max"}}},
        {"azure-openai-responses", "gpt-4", "azure-openai-responses", false, {"text"}, {30, 60, 0, 0}, 8192, 8192, {}},
        {"amazon-bedrock", "amazon.nova-2-lite-v1:0", "bedrock-converse-stream", true, text_image,
         {0.33, 2.75, 0.0825, 0.33}, 1000000, 65535, {}},
        {"cursor", "auto", "cursor-agent", true, text_image, {0, 0, 0, 0}, 200000, 128000, {{"minimal", "low"}}},
        {"google", "gemini-2.5-pro", "google-generative-ai", true, text_image, {1.25, 10, 0.125, 0}, 1048576, 65536, {}},
        {"google-vertex", "gemini-2.5-flash", "google-vertex", true, text_image, {0.3, 2.5, 0.03, 0}, 1048576, 65536,
         {}},
        {"mistral", "mistral-medium-latest", "openai-completions", true, text_image, {1.5, 7.5, 0.15, 0}, 262144, 262144,
         {{"off", "none"}, {"minimal", std::nullopt}, {"low", std::nullopt}, {"medium", std::nullopt},
          {"high", "high"}, {"xhigh", std::nullopt}, {"max", std::nullopt}}},
        {"openai-codex", "gpt-5.5", "openai-codex-responses", true, text_image, {5, 30, 0.5, 0}, 272000, 128000,
         {{"xhigh", "xhigh"}, {"minimal", "low"}}},
        {"ant-ling", "Ling-2.6-1T", "openai-completions", false, {"text"}, {0.06, 0.25, 0, 0}, 262144, 65536, {}},
        {"openai", "gpt-5.4", "openai-responses", true, text_image, {2.5, 15, 0.25, 0}, 272000, 128000,
         {{"off", "none"}, {"minimal", std::nullopt}, {"low", "low"}, {"medium", "medium"}, {"high", "high"},
          {"xhigh", "xhigh"}, {"max", std::nullopt}}},
        {"quarle", "balanced", "vesk-messages", true, text_image, {3, 15, 0.3, 0}, 1048576, 131072,
         {{"off", std::nullopt}, {"minimal", std::nullopt}, {"low", "low"}, {"medium", std::nullopt},
          {"high", "high"}, {"xhigh", std::nullopt}, {"max", "max"}}},
    };
    for (const auto& c : cases) {
        const Model* m = find(r, c.provider, c.id);
        // Ends the whole test at the first missing model, because the checks below dereference the
        // pointer.
        ASSERT_NE(m, nullptr) << c.provider << "/" << c.id;
        const std::string label = c.provider + "/" + c.id;
        EXPECT_EQ(m->api, c.api) << label;
        EXPECT_EQ(m->reasoning, c.reasoning) << label;
        EXPECT_EQ(m->input, c.input) << label;
        // Exact comparison of doubles works as long as the registry stores the parsed decimals
        // without doing arithmetic on them. The outer parentheses keep the commas inside the
        // braces from splitting the macro's arguments.
        EXPECT_EQ((std::vector<double>{m->cost.input, m->cost.output, m->cost.cache_read, m->cost.cache_write}),
                  c.prices)
            << label;
        EXPECT_EQ(m->context_window, c.context_window) << label;
        EXPECT_EQ(m->max_tokens, c.max_tokens) << label;
        EXPECT_EQ(m->thinking_level_map, c.map) << label;
    }

    // Needs no null check, as the first row of the table has already asserted that this model
    // exists.
    const Model* fable = find(r, "anthropic", "claude-fable-5");
    ASSERT_TRUE(fable->prompt_cache);
    EXPECT_EQ(fable->prompt_cache->short_retention, 300u);
    EXPECT_EQ(fable->prompt_cache->long_retention, 3600u);
    ASSERT_TRUE(fable->compat);
    EXPECT_EQ(fable->compat->force_adaptive_thinking, true);

    EXPECT_EQ(find(r, "azure-openai-responses", "gpt-4")->base_url, "");
    // This test supplies no location, so the placeholder must still stand in the URL. The
    // placeholder tests further down cover the filled case.
    EXPECT_NE(find(r, "google-vertex", "gemini-2.5-flash")->base_url.find("{location}"), std::string::npos);

    const Model* ling = find(r, "ant-ling", "Ling-2.6-1T");
    ASSERT_TRUE(ling->compat);
    // Starts from a default value and sets four fields. The equality check then covers the struct
    // as a whole instead of those four fields alone.
    ralo_ai::model::OpenAICompat expected;
    expected.supports_developer_role = false;
    expected.supports_reasoning_effort = false;
    expected.max_tokens_field = "max_tokens";
    expected.thinking_format = "ant-ling";
    EXPECT_EQ(*ling->compat, expected);

    // Exactly the anthropic entries carry a prompt cache.
    int with_cache = 0;
    for (const auto& m : r.models()) {
        if (m.prompt_cache) {
            ++with_cache;
            EXPECT_EQ(m.provider, "anthropic");
        }
    }
    // The provider check in the loop would also pass if no model had a cache, so the number is
    // pinned as well.
    EXPECT_EQ(with_cache, 16);
}

TEST_F(BuiltinRegistry, PriceTiers) {
    const Registry r = Registry::from_builtin();
    int tiered = 0;
    for (const auto& m : r.models()) {
        if (m.cost.tiers.empty()) continue;
        ++tiered;
        // Fatal because tiers[0] is read next.
        ASSERT_EQ(m.cost.tiers.size(), 1u) << m.provider << "/" << m.id;
        const auto& t = m.cost.tiers[0];
        // Decided by the id, not the provider, so a grok model offered by another provider follows
        // the same rule.
        const bool grok = m.id.starts_with("grok-");
        // Past the threshold the input and cache prices double, while output rises by half, or
        // doubles for grok. For gpt-5.4, input goes from 2.5 to 5, cache read from 0.25 to 0.5 and
        // output from 15 to 22.5.
        EXPECT_EQ(t.input, 2 * m.cost.input) << m.id;
        EXPECT_EQ(t.cache_read, 2 * m.cost.cache_read) << m.id;
        EXPECT_EQ(t.cache_write, 2 * m.cost.cache_write) << m.id;
        EXPECT_EQ(t.output, (grok ? 2.0 : 1.5) * m.cost.output) << m.id;
        // The exception needs both provider and id to match: a tiered gpt-5.6-luna under any
        // provider other than github-copilot is held to 272000.
        const uint64_t threshold = grok ? 200000 : (m.provider == "github-copilot" && m.id == "gpt-5.6-luna") ? 200000
                                                                                                              : 272000;
        EXPECT_EQ(t.input_tokens_above, threshold) << m.provider << "/" << m.id;
    }
    // Keeps the loop from passing just because it skipped everything.
    EXPECT_EQ(tiered, 50);

    const Model* gpt = find(r, "openai", "gpt-5.4");
    // The fields are threshold, input, output, cache read and cache write, which is not the order
    // of the price lists in TellingEntries.
    EXPECT_EQ(gpt->cost.tiers[0], (ralo_ai::model::ModelCostTier{272000, 5, 22.5, 0.5, 0}));
    const Model* grok = find(r, "xai", "grok-4.3");
    EXPECT_EQ(grok->cost.input, 1.25);
    EXPECT_EQ(grok->cost.tiers[0], (ralo_ai::model::ModelCostTier{200000, 2.5, 5, 0.4, 0}));
}

TEST_F(BuiltinRegistry, Headers) {
    const Registry r = Registry::from_builtin();
    std::map<std::string, std::string> copilot;
    int with_headers = 0;
    for (const auto& m : r.models()) {
        if (!m.headers.empty()) ++with_headers;
        if (m.provider == "github-copilot") {
            // The header names are checked against a literal set, but the values only against
            // those of the first copilot model, so new version strings in the catalog need no
            // change here as long as all entries agree.
            std::set<std::string> names;
            for (const auto& [name, value] : m.headers) names.insert(name);
            EXPECT_EQ(names, (std::set<std::string>{"Copilot-Integration-Id", "Editor-Plugin-Version",
                                                     "Editor-Version", "User-Agent"}));
            // An empty map means that no reference has been taken yet. The first copilot model is
            // therefore compared with itself.
            if (copilot.empty()) copilot = m.headers;
            EXPECT_EQ(m.headers, copilot) << m.id;  // the same values everywhere
        } else if (m.provider == "snowflake-cortex") {
            EXPECT_EQ(m.headers, (std::map<std::string, std::string>{{"snow-agent-name", "ralo"}}));
        } else if (m.provider == "nvidia") {
            // These branches compare the full map, so an additional header fails as well.
            EXPECT_EQ(m.headers, (std::map<std::string, std::string>{{"NVCF-POLL-SECONDS", "3600"}}));
        } else if (m.provider == "databricks-unity-gateway" && m.api == "anthropic-messages") {
            // Depends on the API too: databricks models on any other API fall through to the last
            // branch and must have no headers.
            EXPECT_EQ(m.headers, (std::map<std::string, std::string>{{"x-databricks-use-coding-agent-mode", "true"}}));
        } else {
            EXPECT_TRUE(m.headers.empty()) << m.provider << "/" << m.id;
        }
    }
    EXPECT_EQ(with_headers, 89);
}

TEST_F(BuiltinRegistry, MistralRewrite) {
    const Registry r = Registry::from_builtin();
    const std::string base = fmt::format("{}/v1", ralo_ai::hosts::MISTRAL_API);
    // Only these ids may carry a compat, and it must hold the reasoning effort flag and nothing
    // else. Any other mistral model must have none.
    const std::set<std::string> mapped{"mistral-medium-2604", "mistral-medium-3.5", "mistral-medium-latest",
                                       "mistral-small-2603", "mistral-small-latest", "zai-glm-5-2", "zai-glm-5-3"};
    int count = 0;
    for (const auto& m : r.models()) {
        if (m.provider != "mistral") continue;
        ++count;
        EXPECT_EQ(m.api, "openai-completions");
        EXPECT_EQ(m.base_url, base);
        if (mapped.contains(m.id)) {
            ralo_ai::model::OpenAICompat only_effort;
            only_effort.supports_reasoning_effort = true;
            ASSERT_TRUE(m.compat) << m.id;
            EXPECT_EQ(*m.compat, only_effort) << m.id;
        } else {
            EXPECT_FALSE(m.compat) << m.id;
        }
    }
    EXPECT_EQ(count, 32);
}

TEST_F(BuiltinRegistry, PlaceholdersFromTheEnvironment) {
    auto& env = home.env();
    // Each value tests one cleaning rule. Trailing slashes are cut, so "acct/" goes in as "acct"
    // and the URL gets no double slash.
    env.set("CLOUDFLARE_ACCOUNT_ID", "acct/");
    env.set("DATABRICKS_HOST", "https://dbc.example/");
    // Not blank, so it counts as set, and is then trimmed to nothing. The anthropic URL ends up
    // empty and the completions URL is left with only "/v1".
    env.set("SNOWFLAKE_CORTEX_BASE_URL", "///");
    // Surrounding spaces are not trimmed from a value that has other text: they reappear in the
    // URL, as the check for " europe-west4 -" shows.
    env.set("GOOGLE_CLOUD_LOCATION", " europe-west4 ");
    const Registry r = Registry::from_builtin();

    // The doubled braces are fmt's escape for literal ones. The gateway id is not set, so its
    // placeholder stays while the account beside it is filled.
    EXPECT_EQ(find(r, "cloudflare-ai-gateway", "gpt-5.6-luna")->base_url,
              fmt::format("{}/v1/acct/{{CLOUDFLARE_GATEWAY_ID}}/openai", ralo_ai::hosts::CLOUDFLARE_AI_GATEWAY));
    for (const auto& m : r.models()) {
        if (m.provider == "databricks-unity-gateway" && m.api == "anthropic-messages") {
            EXPECT_EQ(m.base_url, "https://dbc.example/ai-gateway/anthropic");
        }
        if (m.provider == "snowflake-cortex" && m.api == "anthropic-messages") {
            EXPECT_EQ(m.base_url, "");
        }
        if (m.provider == "snowflake-cortex" && m.api == "openai-completions") {
            EXPECT_EQ(m.base_url, "/v1");
        }
        if (m.provider == "google-vertex") {
            EXPECT_EQ(m.base_url.find("{location}"), std::string::npos);
            EXPECT_NE(m.base_url.find(" europe-west4 -"), std::string::npos) << m.base_url;
        }
        if (m.provider == "cloudflare-workers-ai") {
            EXPECT_NE(m.base_url.find("/accounts/acct/ai/v1"), std::string::npos);
        }
    }
}

TEST_F(BuiltinRegistry, LaterRowsFillWhatEarlierRowsInserted) {
    // The account value itself contains the other placeholder. The account is filled first, giving
    // "a/{CLOUDFLARE_GATEWAY_ID}/{CLOUDFLARE_GATEWAY_ID}", and the gateway step then replaces
    // both, giving "a/gw/gw". In the reverse order the inserted placeholder would remain.
    home.env().set("CLOUDFLARE_ACCOUNT_ID", "a/{CLOUDFLARE_GATEWAY_ID}");
    home.env().set("CLOUDFLARE_GATEWAY_ID", "gw");
    const Registry r = Registry::from_builtin();
    EXPECT_EQ(find(r, "cloudflare-ai-gateway", "gpt-5.6-luna")->base_url,
              fmt::format("{}/v1/a/gw/gw/openai", ralo_ai::hosts::CLOUDFLARE_AI_GATEWAY));
}

TEST_F(BuiltinRegistry, PlaceholdersFromTheCredentialFile) {
    // Blank variables count as unset; the stored settings of the model's own
    // provider fill in.
    home.env().set("GOOGLE_CLOUD_LOCATION", "   ");
    // The account id is stored under databricks-unity-gateway and must not leak into the
    // cloudflare-ai-gateway URLs. The gateway id has the right provider but is blank, and a blank
    // stored value counts as unset just like a blank variable.
    home.write(".ralo/agent/auth.json", R"({
  "google-vertex": {"key": "google-application-default-credentials", "env": {"GOOGLE_CLOUD_LOCATION": "us-central1"}},
  "databricks-unity-gateway": {"key": "k", "env": {"CLOUDFLARE_ACCOUNT_ID": "not-mine"}},
  "cloudflare-ai-gateway": {"key": "k", "env": {"CLOUDFLARE_GATEWAY_ID": "  "}}
})");
    const Registry r = Registry::from_builtin();
    for (const auto& m : r.models()) {
        if (m.provider == "google-vertex") {
            EXPECT_TRUE(m.base_url.starts_with("https://us-central1-")) << m.base_url;
        }
        if (m.provider == "cloudflare-ai-gateway") {
            // Nothing usable: both placeholders stay.
            EXPECT_NE(m.base_url.find("{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}"), std::string::npos);
        }
    }
}

TEST_F(BuiltinRegistry, MergeTwiceKeepsPositionsAndUsesTheLatestValues) {
    Registry r;
    // In the built-in order this model comes last, so finding it at the front after the merge
    // shows that replacing keeps the position.
    Model early;
    early.provider = "zai";
    early.id = "glm-5.3-highspeed";
    early.name = "mine";
    r.upsert(early);
    home.env().set("DATABRICKS_HOST", "https://first");
    r.merge_builtins();
    // The built-in model replaced the one added before, in its place.
    EXPECT_EQ(r.models().front().id, "glm-5.3-highspeed");
    EXPECT_NE(r.models().front().name, "mine");
    // One early model plus the built-ins still gives 1568, because the matching entry was replaced
    // and not appended.
    EXPECT_EQ(r.models().size(), 1568u);

    home.env().set("DATABRICKS_HOST", "https://second");
    r.merge_builtins();
    EXPECT_EQ(r.models().size(), 1568u);
    EXPECT_EQ(r.models().front().id, "glm-5.3-highspeed");
    for (const auto& m : r.models()) {
        if (m.provider == "databricks-unity-gateway") {
            EXPECT_TRUE(m.base_url.starts_with("https://second/"));
        }
    }
}

TEST_F(BuiltinRegistry, LoadsShareTheBuiltinModelsUntilOneChanges) {
    const Registry a = Registry::load();
    Registry b = Registry::load();
    // Read once per process: both registries hold the same models.
    EXPECT_EQ(a.models().data(), b.models().data());

    // Copied by value, so renaming it does not touch the shared list.
    Model mine = *find(a, "zai", "glm-5.3-highspeed");
    mine.name = "mine";
    // The write must give b a list of its own first; otherwise the new name would show up in a
    // too.
    b.upsert(mine);
    EXPECT_EQ(find(b, "zai", "glm-5.3-highspeed")->name, "mine");
    EXPECT_NE(find(a, "zai", "glm-5.3-highspeed")->name, "mine");
    EXPECT_EQ(a.models().size(), b.models().size());

    // The environment is still read at every load.
    home.env().set("DATABRICKS_HOST", "https://third");
    const Registry c = Registry::load();
    // One index serves both registries because loads keep the same order. Registry a was loaded
    // before the variable was set and must still hold the placeholder, so a later load may not
    // write into models already handed out.
    for (std::size_t i = 0; i < c.models().size(); ++i) {
        if (c.models()[i].provider != "databricks-unity-gateway") continue;
        EXPECT_TRUE(c.models()[i].base_url.starts_with("https://third/"));
        EXPECT_NE(a.models()[i].base_url.find("{DATABRICKS_HOST}"), std::string::npos);
    }
}

// Catalog texts other than the shipped ones: which entries become models,
// their order, and the errors of a faulty text.
TEST(CatalogMerge, EntriesOrderAndSkips) {
    Registry r;
    // Covers an API group written out of order, a repeated key, and types that are missing, not a
    // string or not "chat".
    ralo_ai::registry::merge_catalog_text(r, R"({
      "z-api": {"chat:b": {"id":"b","api":"z","provider":"p","baseUrl":"u"}},
      "a-api": {
        "chat:deepseek-v3.2": {"type":"chat","id":"deepseek-v3.2","api":"a","provider":"p","baseUrl":"u"},
        "chat:MiniMax-M2.5": {"type":"chat","id":"MiniMax-M2.5","api":"a","provider":"p","baseUrl":"u"},
        "chat:~tilde": {"id":"~tilde","api":"a","provider":"p","baseUrl":"u"},
        "image:x": {"type":"image","id":"x","api":"a","provider":"p","baseUrl":"u"},
        "classifier:y": {"type":"classifier","id":"y","api":"a","provider":"p","baseUrl":"u"},
        "chat:Chat": {"type":"Chat","id":"Chat","api":"a","provider":"p","baseUrl":"u"},
        "n": {"type":5,"id":"numbered","api":"a","provider":"p","baseUrl":"u"},
        "chat:dup": {"id":"first","api":"a","provider":"p","baseUrl":"u"},
        "chat:dup": {"id":"second","api":"a","provider":"p","baseUrl":"u"}
      }
    })");
    std::vector<std::string> ids;
    for (const auto& m : r.models()) ids.push_back(m.id);
    // Groups are sorted by API name, so "b" from z-api comes last. Inside a group the entry key
    // decides, not the id: "n" sorts after "chat:~tilde", which puts "numbered" behind "~tilde".
    // The later of the two "chat:dup" entries wins. The types "image", "classifier" and "Chat" are
    // skipped, while a missing type or the number 5 is accepted.
    EXPECT_EQ(ids, (std::vector<std::string>{"MiniMax-M2.5", "deepseek-v3.2", "second", "~tilde", "numbered", "b"}));
}

TEST(CatalogMerge, FaultyTextsAreErrors) {
    struct Case {
        std::string text;
        // Only the start of the error chain is compared. Rows that end after the colon leave the
        // JSON parser's own wording open.
        std::string chain_start;
    };
    // The first four texts fail as a catalog, the last two at a single entry, whose key the
    // message then names. The group name does not stand in for a missing "api", and an entry that
    // is not an object is an error, not a skip.
    const std::vector<Case> cases = {
        {"{", "parse generated Vesk model catalog: "},
        {"[]", "parse generated Vesk model catalog: invalid type: sequence"},
        {R"({"a": 5})", "parse generated Vesk model catalog: invalid type: integer `5`"},
        {R"({"a": {}} x)", "parse generated Vesk model catalog: "},
        {R"({"a": {"chat:m": {"id": "m"}}})", "parse chat model chat:m: missing field `api`"},
        {R"({"a": {"bare": 7}})", "parse chat model bare: invalid type: integer `7`, expected struct Model"},
    };
    for (const auto& c : cases) {
        // A new registry for each case, so nothing merged before an error carries over to the
        // next.
        Registry r;
        try {
            ralo_ai::registry::merge_catalog_text(r, c.text);
            // Reached only if the merge did not throw. It is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const ralo_runtime::Error& e) {
            EXPECT_TRUE(e.chain().starts_with(c.chain_start)) << c.text << "\n  got: " << e.chain();
        }
    }
}

}  // namespace
