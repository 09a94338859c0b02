// The built-in catalog texts as data: they parse, hold the entries the
// registry expects in the order it expects, and their base URLs come from the
// host table.

#include "ralo_ai/catalog_data.hpp"
#include "ralo_ai/hosts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using nlohmann::ordered_json;
using ralo_ai::catalog::BUILTIN_CATALOGS;
namespace hosts = ralo_ai::hosts;

// Keys of an object in ascending byte order: the order in which the registry
// visits API groups and entries.
std::vector<std::string> byte_sorted_keys(const ordered_json& object) {
    std::vector<std::string> keys;
    // ordered_json yields members in the order of the JSON text, not by name, so the keys are
    // collected here and sorted below before any caller relies on their order.
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());  // std::string compares as unsigned bytes
    return keys;
}

// An entry counts as a model when it has no "type" at all (the bare-key form) or when its type is
// "chat"; image and classifier entries do not. The contains test has to come first, because at()
// throws on a missing member.
bool is_model_entry(const ordered_json& entry) {
    return !entry.contains("type") || entry.at("type") == "chat";
}

// One catalog after parsing, paired with the provider name it was embedded under. The JSON keeps
// the member order of the text, so a test that needs byte order must go through byte_sorted_keys.
struct ParsedCatalog {
    std::string provider;
    ordered_json json;
};

// The catalogs are parsed once, on the first call, and the tests share the result by const
// reference. The vector keeps the order of BUILTIN_CATALOGS, which models_in_merge_order relies
// on. References into it stay valid until the program ends, so entry_of can hand them out.
const std::vector<ParsedCatalog>& parsed() {
    static const std::vector<ParsedCatalog> catalogs = [] {
        std::vector<ParsedCatalog> out;
        for (const auto& catalog : BUILTIN_CATALOGS) {
            // parse throws on malformed text. The exception then leaves the initializer, the
            // static stays uninitialized, and the next call tries again, so one bad catalog fails
            // each test that calls parsed().
            out.push_back({std::string(catalog.provider), ordered_json::parse(catalog.text)});
        }
        return out;
    }();
    return catalogs;
}

// The expected order is not the plain sort order of the names: "google-vertex" stands before
// "google" and "zai-coding-cn" before "zai". Do not sort this list when adding a provider; put the
// name where the catalog sits in BUILTIN_CATALOGS.
TEST(BuiltinCatalogs, ProvidersInRegistryOrder) {
    const std::vector<std::string> expected = {
        "amazon-bedrock", "ant-ling", "anthropic", "azure-openai-responses", "baseten", "cerebras",
        "cloudflare-ai-gateway", "cloudflare-workers-ai", "cursor", "databricks-unity-gateway", "deepseek",
        "fireworks", "github-copilot", "google-vertex", "google", "groq", "huggingface", "kimi-coding", "meta",
        "minimax-cn", "minimax", "mistral", "moonshotai-cn", "moonshotai", "nvidia", "openai-codex", "openai",
        "opencode-go", "opencode", "openrouter", "qwen-token-plan-cn", "qwen-token-plan-individual",
        "qwen-token-plan", "quarle", "snowflake-cortex", "together", "vercel-ai-gateway", "xai",
        "xiaomi-token-plan-ams", "xiaomi-token-plan-cn", "xiaomi-token-plan-sgp", "xiaomi", "zai-coding-cn",
        "zai"};
    std::vector<std::string> actual;
    for (const auto& catalog : BUILTIN_CATALOGS) actual.emplace_back(catalog.provider);
    // Comparing whole vectors checks the number of catalogs, their spelling and their order in one
    // step.
    EXPECT_EQ(actual, expected);
}

// This test reads the raw texts instead of calling parsed(), so malformed JSON shows up as a
// failed assertion that names the provider and not as an exception from the shared parse.
TEST(BuiltinCatalogs, EveryTextIsAnObjectOfGroupsOfEntryObjects) {
    std::size_t total_bytes = 0;
    for (const auto& catalog : BUILTIN_CATALOGS) {
        SCOPED_TRACE(std::string(catalog.provider));
        total_bytes += catalog.text.size();
        // accept only reports whether the text is valid JSON and does not throw, which makes the
        // parse on the next line sure to succeed.
        ASSERT_TRUE(ordered_json::accept(catalog.text));
        const auto json = ordered_json::parse(catalog.text);
        ASSERT_TRUE(json.is_object());
        ASSERT_FALSE(json.empty());
        for (const auto& [api, group] : json.items()) {
            // The ASSERT forms end the whole test at the first failure, because the next loop
            // would make no sense on a value that is not an object. The remaining catalogs and the
            // size check are then not reached.
            ASSERT_TRUE(group.is_object()) << api;
            for (const auto& [key, entry] : group.items()) {
                ASSERT_TRUE(entry.is_object()) << key;
            }
        }
    }
    // About 0.9 MB of JSON together (embedded without layout white space); a
    // guard against an empty or truncated embed.
    EXPECT_GT(total_bytes, 800'000u);
}

// Each entry states its API, provider, id and type a second time, although the group name, the
// catalog and the key already give them. This test holds the two sides together, so renaming a key
// or moving an entry to another group means editing its members too.
TEST(BuiltinCatalogs, KeysTypesGroupsAndProvidersAgree) {
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            std::set<std::string> key_forms;
            for (const auto& [key, entry] : group.items()) {
                SCOPED_TRACE(provider + " " + api + " " + key);
                ASSERT_TRUE(entry.at("id").is_string());
                EXPECT_EQ(entry.at("api"), api);
                EXPECT_EQ(entry.at("provider"), provider);
                EXPECT_TRUE(entry.at("name").is_string());
                EXPECT_TRUE(entry.at("baseUrl").is_string());
                // This is the first colon, and the id may contain more of them:
                // "chat:amazon.nova-2-lite-v1:0" splits into type "chat" and id
                // "amazon.nova-2-lite-v1:0".
                const auto colon = key.find(':');
                // The three prefixes are matched by name instead of treating any colon as a
                // separator, so a bare key whose id happens to contain a colon stays bare. The
                // value of colon is used only in the prefixed branch, where it cannot be npos.
                const bool prefixed = key.starts_with("chat:") || key.starts_with("image:")
                                      || key.starts_with("classifier:");
                if (prefixed) {
                    EXPECT_EQ(entry.at("type"), key.substr(0, colon));
                    EXPECT_EQ(entry.at("id"), key.substr(colon + 1));
                    key_forms.insert(key.substr(0, colon));
                } else {
                    // A bare key must go with a missing "type", the same condition by which
                    // is_model_entry takes such an entry for a model.
                    EXPECT_FALSE(entry.contains("type"));
                    EXPECT_EQ(entry.at("id"), key);
                    key_forms.insert("bare");
                }
            }
            // Exactly one form is required, so a group that mixes "chat:" keys with bare ones
            // fails with 2, and a group without entries fails with 0.
            EXPECT_EQ(key_forms.size(), 1u) << provider << " " << api << ": one key form per group";
        }
    }
}

// A single map collects totals and finer counts under differently built keys, with operator[]
// starting each at zero. The numbers check each other: 1523 chat and 45 bare entries make 1568
// models, and the 68 image and classifier entries bring the total to 1636.
TEST(BuiltinCatalogs, EntryCountsByKind) {
    std::map<std::string, int> n;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, entry] : group.items()) {
                ++n["entries"];
                if (is_model_entry(entry)) {
                    ++n["models"];
                    ++n[entry.contains("type") ? "chat" : "bare"];
                    // The bare entries are also counted per provider; the three expected counts 6,
                    // 5 and 34 add up to the 45 under "bare".
                    if (!entry.contains("type")) ++n["bare " + provider];
                } else {
                    // Entries that are not models are counted by type, provider and API together,
                    // giving keys such as "image openrouter openrouter-images". Reading the type
                    // as a string keeps JSON quotes out of the key.
                    ++n[entry.at("type").get<std::string>() + " " + provider + " " + api];
                }
            }
        }
    }
    const std::map<std::string, int> expected = {
        {"entries", 1636},
        {"models", 1568},
        {"chat", 1523},
        {"bare", 45},
        {"bare cursor", 6},
        {"bare databricks-unity-gateway", 5},
        {"bare snowflake-cortex", 34},
        {"image openrouter openrouter-images", 57},
        {"classifier opencode corvalis-sorvex", 2},
        {"classifier openrouter corvalis-sorvex", 7},
        {"classifier vercel-ai-gateway corvalis-sorvex", 1},
        {"classifier cloudflare-workers-ai cloudflare-workers-ai-sorvex", 1},
    };
    // The maps are compared whole, so a key nobody expected fails as well, for example a first
    // bare entry at another provider or a classifier in a new group.
    EXPECT_EQ(n, expected);
}

// Each catalog is reduced to one line of text that lists its API groups with their model counts,
// so a failure shows the whole row of the provider that changed.
TEST(BuiltinCatalogs, ModelEntriesPerApiGroup) {
    const std::vector<std::pair<std::string, std::string>> expected_rows = {
        {"amazon-bedrock", "bedrock-converse-stream 176"},
        {"ant-ling", "openai-completions 3"},
        {"anthropic", "anthropic-messages 16"},
        {"azure-openai-responses", "azure-openai-responses 44"},
        {"baseten", "openai-completions 21"},
        {"cerebras", "openai-completions 2"},
        {"cloudflare-ai-gateway", "anthropic-messages 12; openai-completions 18; openai-responses 24"},
        {"cloudflare-workers-ai", "cloudflare-workers-ai-sorvex 0; openai-completions 18"},
        {"cursor", "cursor-agent 6"},
        {"databricks-unity-gateway", "anthropic-messages 3; openai-responses 2"},
        {"deepseek", "openai-completions 2"},
        {"fireworks", "anthropic-messages 14; openai-completions 8"},
        {"github-copilot", "anthropic-messages 10; openai-completions 6; openai-responses 17"},
        {"google-vertex", "google-vertex 14"},
        {"google", "google-generative-ai 22"},
        {"groq", "openai-completions 7"},
        {"huggingface", "openai-completions 76"},
        {"kimi-coding", "anthropic-messages 4"},
        {"meta", "openai-responses 5"},
        {"minimax-cn", "anthropic-messages 3"},
        {"minimax", "anthropic-messages 3"},
        {"mistral", "mistral-conversations 32"},
        {"moonshotai-cn", "openai-completions 4"},
        {"moonshotai", "openai-completions 4"},
        {"nvidia", "openai-completions 19"},
        {"openai-codex", "openai-codex-responses 9"},
        {"openai", "openai-responses 44"},
        {"opencode-go", "anthropic-messages 2; openai-completions 21; openai-responses 6"},
        {"opencode",
         "anthropic-messages 17; corvalis-sorvex 0; google-generative-ai 7; openai-completions 24; "
         "openai-responses 29"},
        {"openrouter", "anthropic-messages 15; corvalis-sorvex 0; openai-completions 383; openrouter-images 0"},
        {"qwen-token-plan-cn", "openai-completions 20"},
        {"qwen-token-plan-individual", "openai-completions 9"},
        {"qwen-token-plan", "openai-completions 20"},
        {"quarle", "vesk-messages 28"},
        {"snowflake-cortex", "anthropic-messages 12; openai-completions 22"},
        {"together", "openai-completions 20"},
        {"vercel-ai-gateway", "anthropic-messages 252; corvalis-sorvex 0"},
        {"xai", "openai-responses 4"},
        {"xiaomi-token-plan-ams", "openai-completions 4"},
        {"xiaomi-token-plan-cn", "openai-completions 4"},
        {"xiaomi-token-plan-sgp", "openai-completions 4"},
        {"xiaomi", "openai-completions 6"},
        {"zai-coding-cn", "openai-completions 4"},
        {"zai", "openai-completions 7"},
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [provider, json] : parsed()) {
        std::string row;
        // Sorting the group names makes the row independent of the order in which the catalog text
        // lists its groups.
        for (const auto& api : byte_sorted_keys(json)) {
            int models = 0;
            // Only models are counted, but the group is still printed: a group with nothing but
            // images or classifiers appears with 0, as "openrouter-images 0" does.
            for (const auto& [key, entry] : json.at(api).items()) models += is_model_entry(entry) ? 1 : 0;
            // The separator goes in front of every group but the first, which gives rows like
            // "anthropic-messages 3; openai-responses 2".
            row += (row.empty() ? "" : "; ") + api + " " + std::to_string(models);
        }
        rows.emplace_back(provider, row);
    }
    EXPECT_EQ(rows, expected_rows);
}

// The models in the order the registry adds them: catalog order, then API
// group and entry key in ascending byte order.
std::vector<std::pair<std::string, std::string>> models_in_merge_order() {
    std::vector<std::pair<std::string, std::string>> models;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& api : byte_sorted_keys(json)) {
            const auto& group = json.at(api);
            // The sort runs over the keys, not the ids. Within a group that has one key form, the
            // shared "chat:" prefix does not affect the result, so the ids come out in byte order
            // too.
            for (const auto& key : byte_sorted_keys(group)) {
                // operator[] on a const object must not be given a missing key; here the key comes
                // from this very group.
                const auto& entry = group[key];
                // Both members are converted from JSON to std::string while the pair is built, and
                // the conversion throws if one of them is not a string.
                if (is_model_entry(entry)) models.emplace_back(entry.at("provider"), entry.at("id"));
            }
        }
    }
    return models;
}

TEST(BuiltinCatalogs, MergeOrderRunsFromBedrockNovaToZaiGlm) {
    const auto models = models_in_merge_order();
    // This has to be an ASSERT, since front() and back() below are undefined on an empty vector.
    ASSERT_EQ(models.size(), 1568u);
    EXPECT_EQ(models.front(), std::make_pair(std::string("amazon-bedrock"), std::string("amazon.nova-2-lite-v1:0")));
    EXPECT_EQ(models.back(), std::make_pair(std::string("zai"), std::string("glm-5.3-highspeed")));
    // The set drops repeated pairs, so its size equals that of the vector only if no pair occurs
    // twice. The same id under two providers is allowed.
    const std::set<std::pair<std::string, std::string>> distinct(models.begin(), models.end());
    EXPECT_EQ(distinct.size(), models.size()) << "no two built-in models share provider and id";

    // Byte order inside a group: upper case before lower case, "~" last.
    const auto position = [&](const std::string& provider, const std::string& id) {
        // An id that is not found gives models.size(), here 1568, and no error.
        return std::find(models.begin(), models.end(), std::make_pair(provider, id)) - models.begin();
    };
    // "M" is 0x4D and "d" is 0x64, so the upper-case id comes first although a sort that ignores
    // case would put "deepseek-ai" ahead.
    EXPECT_LT(position("huggingface", "MiniMaxAI/MiniMax-M2"), position("huggingface", "deepseek-ai/DeepSeek-R1"));
    // "z" is 0x7A and "~" is 0x7E, so ids starting with a tilde follow every id that starts with a
    // letter.
    EXPECT_LT(position("openrouter", "z-ai/glm-5v-turbo"), position("openrouter", "~z-ai/glm-latest"));
    // The two positions must be neighbours: "~z-ai/glm-latest" is the last openrouter model, and
    // the next catalog starts right behind it. The group "openrouter-images" sorts after the
    // completions group but adds no models, so nothing comes between them.
    EXPECT_EQ(position("openrouter", "~z-ai/glm-latest") + 1, position("qwen-token-plan-cn", "MiniMax-M2.5"));
}

// Expected base URL of every model entry: a root from the host table and a
// path. A constant table of views, so it costs no code to build.
struct GroupBase {
    // The expected URL is root and path joined with nothing in between, so a path behind a
    // non-empty root must start with "/" or be empty. Where the root is empty, the path carries
    // the whole text, including a placeholder for the host. Placeholders in braces are compared
    // literally and are not filled in.
    std::string_view provider, api, root, path;
};
// One row stands for each provider and API group that holds models. Bedrock has no row because its
// URL depends on the model id, and groups holding only images or classifiers have none because the
// URL test skips their entries. A new group with models needs a row here.
constexpr GroupBase kGroupBases[] = {
    {"ant-ling", "openai-completions", hosts::ANT_LING_API, "/v1"},
    {"anthropic", "anthropic-messages", hosts::ANTHROPIC_API, ""},
    {"azure-openai-responses", "azure-openai-responses", "", ""},
    {"baseten", "openai-completions", hosts::BASETEN_INFERENCE, "/v1"},
    {"cerebras", "openai-completions", hosts::CEREBRAS_API, "/v1"},
    {"cloudflare-ai-gateway", "anthropic-messages", hosts::CLOUDFLARE_AI_GATEWAY,
     "/v1/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}/anthropic"},
    {"cloudflare-ai-gateway", "openai-completions", hosts::CLOUDFLARE_AI_GATEWAY,
     "/v1/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}/compat"},
    {"cloudflare-ai-gateway", "openai-responses", hosts::CLOUDFLARE_AI_GATEWAY,
     "/v1/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}/openai"},
    {"cloudflare-workers-ai", "openai-completions", hosts::CLOUDFLARE_API,
     "/client/v4/accounts/{CLOUDFLARE_ACCOUNT_ID}/ai/v1"},
    {"cursor", "cursor-agent", hosts::CURSOR_API, ""},
    {"databricks-unity-gateway", "anthropic-messages", "", "{DATABRICKS_HOST}/ai-gateway/anthropic"},
    {"databricks-unity-gateway", "openai-responses", "", "{DATABRICKS_HOST}/ai-gateway/codex/v1"},
    {"deepseek", "openai-completions", hosts::DEEPSEEK_API, ""},
    {"fireworks", "anthropic-messages", hosts::FIREWORKS_API, "/inference"},
    {"fireworks", "openai-completions", hosts::FIREWORKS_API, "/inference/v1"},
    {"github-copilot", "anthropic-messages", hosts::GITHUB_COPILOT_INDIVIDUAL_API, ""},
    {"github-copilot", "openai-completions", hosts::GITHUB_COPILOT_INDIVIDUAL_API, ""},
    {"github-copilot", "openai-responses", hosts::GITHUB_COPILOT_INDIVIDUAL_API, ""},
    {"google-vertex", "google-vertex", hosts::GOOGLE_VERTEX_REGIONAL, ""},
    {"google", "google-generative-ai", hosts::GOOGLE_GEMINI_API, "/v1beta"},
    {"groq", "openai-completions", hosts::GROQ_API, "/openai/v1"},
    {"huggingface", "openai-completions", hosts::HUGGINGFACE_ROUTER, "/v1"},
    {"kimi-coding", "anthropic-messages", hosts::KIMI_CODING_API, "/coding"},
    {"meta", "openai-responses", hosts::META_LLAMA_API, "/v1"},
    {"minimax-cn", "anthropic-messages", hosts::MINIMAX_CN_API, "/anthropic"},
    {"minimax", "anthropic-messages", hosts::MINIMAX_API, "/anthropic"},
    {"mistral", "mistral-conversations", hosts::MISTRAL_API, ""},
    {"moonshotai-cn", "openai-completions", hosts::MOONSHOT_CN_API, "/v1"},
    {"moonshotai", "openai-completions", hosts::MOONSHOT_API, "/v1"},
    {"nvidia", "openai-completions", hosts::NVIDIA_INTEGRATE_API, "/v1"},
    {"openai-codex", "openai-codex-responses", hosts::CHATGPT_BACKEND, "/backend-api"},
    {"openai", "openai-responses", hosts::OPENAI_API, "/v1"},
    {"opencode-go", "anthropic-messages", hosts::OPENCODE_API, "/zen/go"},
    {"opencode-go", "openai-completions", hosts::OPENCODE_API, "/zen/go/v1"},
    {"opencode-go", "openai-responses", hosts::OPENCODE_API, "/zen/go/v1"},
    {"opencode", "anthropic-messages", hosts::OPENCODE_API, "/zen"},
    {"opencode", "google-generative-ai", hosts::OPENCODE_API, "/zen/v1"},
    {"opencode", "openai-completions", hosts::OPENCODE_API, "/zen/v1"},
    {"opencode", "openai-responses", hosts::OPENCODE_API, "/zen/v1"},
    {"openrouter", "anthropic-messages", hosts::OPENROUTER_API, "/api"},
    {"openrouter", "openai-completions", hosts::OPENROUTER_API, "/api/v1"},
    {"qwen-token-plan-cn", "openai-completions", hosts::QWEN_TOKEN_PLAN_CN_BEIJING, "/compatible-mode/v1"},
    {"qwen-token-plan-individual", "openai-completions", hosts::QWEN_TOKEN_PLAN_AP_SOUTHEAST_1,
     "/compatible-mode/v1"},
    {"qwen-token-plan", "openai-completions", hosts::QWEN_TOKEN_PLAN_AP_SOUTHEAST_1, "/compatible-mode/v1"},
    {"quarle", "vesk-messages", hosts::QUARLE_GATEWAY, "/v1"},
    {"snowflake-cortex", "anthropic-messages", "", "{SNOWFLAKE_CORTEX_BASE_URL}"},
    {"snowflake-cortex", "openai-completions", "", "{SNOWFLAKE_CORTEX_BASE_URL}/v1"},
    {"together", "openai-completions", hosts::TOGETHER_API, "/v1"},
    {"vercel-ai-gateway", "anthropic-messages", hosts::VERCEL_AI_GATEWAY, ""},
    {"xai", "openai-responses", hosts::XAI_API, "/v1"},
    {"xiaomi-token-plan-ams", "openai-completions", hosts::XIAOMI_TOKEN_PLAN_AMS, "/v1"},
    {"xiaomi-token-plan-cn", "openai-completions", hosts::XIAOMI_TOKEN_PLAN_CN, "/v1"},
    {"xiaomi-token-plan-sgp", "openai-completions", hosts::XIAOMI_TOKEN_PLAN_SGP, "/v1"},
    {"xiaomi", "openai-completions", hosts::XIAOMI_API, "/v1"},
    {"zai-coding-cn", "openai-completions", hosts::ZAI_CN_API, "/api/coding/paas/v4"},
    {"zai", "openai-completions", hosts::ZAI_API, "/api/coding/paas/v4"},
};

// Builds the URL a model should have without looking at the entry's own "baseUrl", so that the
// test compares two independent sources. Only bedrock uses the id; for the other providers the
// pair of provider and API group decides.
std::string expected_base_url(const std::string& provider, const std::string& api, const std::string& id) {
    if (provider == "amazon-bedrock") {
        // Ids that start with "eu." belong to the eu-central-1 root and all others to us-east-1,
        // so "amazon.nova-2-lite-v1:0" is expected at us-east-1.
        return std::string(id.starts_with("eu.") ? hosts::AMAZON_BEDROCK_EU_CENTRAL_1
                                                 : hosts::AMAZON_BEDROCK_US_EAST_1);
    }
    for (const auto& group : kGroupBases) {
        // Root and path are views and are copied into strings to be joined. For "groq" this gives
        // the GROQ_API root followed by "/openai/v1".
        if (group.provider == provider && group.api == api) return std::string(group.root) + std::string(group.path);
    }
    // A text that is no URL makes a missing table row fail. An empty string would not do, because
    // empty is the correct expectation for azure-openai-responses.
    return "<no expectation>";
}

TEST(BuiltinCatalogs, BaseUrlsComeFromTheHostTable) {
    int eu_profiles = 0;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, entry] : group.items()) {
                // Image and classifier groups have no row in kGroupBases, so their entries would
                // run into the "<no expectation>" text.
                if (!is_model_entry(entry)) continue;
                const std::string id = entry.at("id");
                EXPECT_EQ(entry.at("baseUrl"), expected_base_url(provider, api, id)) << provider << " " << key;
                // Counting the EU ids shows that the branch for them in expected_base_url was
                // really used; without it the loop would pass just as well if no such id existed.
                if (provider == "amazon-bedrock" && id.starts_with("eu.")) ++eu_profiles;
            }
        }
    }
    EXPECT_EQ(eu_profiles, 17);

    // The entries that never become models have base URLs of their own.
    const auto base_of = [](const std::string& provider, const std::string& api) {
        for (const auto& [p, json] : parsed()) {
            // Only the first entry in the group, in the order of the text, is read and stands for
            // the group. An unknown API name makes at() throw.
            if (p == provider) return json.at(api).begin()->at("baseUrl").get<std::string>();
        }
        // An unknown provider gives an empty string, which differs from both URLs expected below.
        return std::string();
    };
    // This classifier base ends in "/ai", while the chat models of the same provider use "/ai/v1".
    EXPECT_EQ(base_of("cloudflare-workers-ai", "cloudflare-workers-ai-sorvex"),
              std::string(hosts::CLOUDFLARE_API) + "/client/v4/accounts/{CLOUDFLARE_ACCOUNT_ID}/ai");
    EXPECT_EQ(base_of("vercel-ai-gateway", "corvalis-sorvex"),
              std::string(hosts::VERCEL_AI_GATEWAY) + "/corvalis/v1");
}

// Members of the model entries, counted the way the catalogs are described.
std::map<std::string, int> member_statistics() {
    // All counters share one map, and the shape of the key tells them apart: "reasoning" counts
    // entries that have the member, "reasoning true" counts those where it is true, and "compat
    // ..." keys carry the member name and its value.
    std::map<std::string, int> n;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, e] : group.items()) {
                if (!is_model_entry(e)) continue;
                ++n["api " + api];
                for (const char* member : {"reasoning", "input", "contextWindow", "maxTokens", "cost", "compat",
                                           "inputLimits", "thinkingLevelMap", "headers", "lab", "enabled",
                                           "providers", "promptCache", "samplingParams"}) {
                    // This counts presence alone, whatever the value. The breakdowns by value
                    // follow below.
                    if (e.contains(member)) ++n[member];
                }
                if (e.contains("reasoning")) ++n[e.at("reasoning").get<bool>() ? "reasoning true" : "reasoning false"];
                if (e.contains("input")) {
                    const auto kinds = e.at("input").get<std::vector<std::string>>();
                    // Only the exact list text, image in that order counts as "text+image", and
                    // anything else falls under "input text". MembersAndValueForms makes this
                    // sound by allowing no lists but those two.
                    ++n[kinds == std::vector<std::string>{"text", "image"} ? "input text+image" : "input text"];
                }
                if (e.contains("cost") && e.at("cost").contains("tiers")) ++n["tiers"];
                // Seven is the number of level names that MembersAndValueForms permits, so such a
                // map names every level.
                if (e.contains("thinkingLevelMap") && e.at("thinkingLevelMap").size() == 7) ++n["map of seven"];
                if (e.contains("headers")) ++n["headers " + provider];
                // This skips the rest of the loop body for entries without compat, so a new
                // counter that should cover all models belongs above this line.
                if (!e.contains("compat")) continue;
                for (const auto& [member, value] : e.at("compat").items()) {
                    // Strings are taken without their JSON quotes and other values as JSON text,
                    // which gives keys such as "compat thinkingFormat zai" and "compat
                    // supportsDeveloperRole false".
                    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
                    ++n["compat " + member + " " + shown];
                }
            }
        }
    }
    return n;
}

// Several rows must agree with each other: the "api" counts add up to the 1568 models, 1296 and
// 263 make the 1559 entries with "reasoning", and the four header rows by provider make 89. After
// a catalog change, adjust the related rows together.
TEST(BuiltinCatalogs, MemberStatistics) {
    const auto n = member_statistics();
    const std::vector<std::pair<std::string, int>> expected = {
        {"api openai-completions", 736},
        {"api anthropic-messages", 363},
        {"api bedrock-converse-stream", 176},
        {"api openai-responses", 131},
        {"api azure-openai-responses", 44},
        {"api mistral-conversations", 32},
        {"api google-generative-ai", 29},
        {"api vesk-messages", 28},
        {"api google-vertex", 14},
        {"api openai-codex-responses", 9},
        {"api cursor-agent", 6},
        {"reasoning", 1559},
        {"reasoning true", 1296},
        {"reasoning false", 263},
        {"input", 1559},
        {"input text+image", 1089},
        {"input text", 470},
        {"contextWindow", 1546},
        {"maxTokens", 1546},
        {"cost", 1534},
        {"tiers", 50},
        {"compat", 1298},
        {"inputLimits", 1054},
        {"thinkingLevelMap", 751},
        {"map of seven", 501},
        {"headers", 89},
        {"headers github-copilot", 33},
        {"headers snowflake-cortex", 34},
        {"headers nvidia", 19},
        {"headers databricks-unity-gateway", 3},
        {"lab", 28},
        {"enabled", 28},
        {"providers", 28},
        {"promptCache", 16},
        {"samplingParams", 0},
        {"compat supportsDeveloperRole false", 576},
        {"compat thinkingFormat openrouter", 383},
        {"compat thinkingFormat qwen", 49},
        {"compat thinkingFormat deepseek", 35},
        {"compat thinkingFormat openai", 17},
        {"compat thinkingFormat together", 17},
        {"compat thinkingFormat zai", 11},
        {"compat thinkingFormat baseten", 10},
        {"compat thinkingFormat ant-ling", 3},
        {"compat sendSessionAffinityHeaders true", 474},
        {"compat allowEmptySignature true", 270},
        {"compat supportsReasoningEffort false", 103},
        {"compat supportsReasoningEffort true", 54},
        {"compat maxTokensField max_tokens", 147},
        {"compat forceAdaptiveThinking true", 86},
        {"compat requiresReasoningContentOnAssistantMessages true", 45},
        {"compat sessionAffinityFormat openai-nosession", 35},
        {"compat supportsTemperature false", 32},
        {"compat supportsUsageInStreaming true", 21},
        {"compat supportsMidConvoEffort true", 7},
    };
    // Only the listed keys are checked here, unlike the whole-map comparison in EntryCountsByKind,
    // so counters for other compat members may exist without a row.
    for (const auto& [key, count] : expected) {
        const auto found = n.find(key);
        // A key that was never counted is read as 0, which is how the row for "samplingParams" can
        // demand that no model has the member.
        EXPECT_EQ(found == n.end() ? 0 : found->second, count) << key;
    }
    // Members of the compatibility record that no catalog sets, and values the
    // descriptions above do not allow.
    for (const auto& [key, count] : n) {
        // The texts are prefixes of counter keys. "compat vllmPriority" rules out the member with
        // any value, while "compat supportsDeveloperRole true" rules out that one value and leaves
        // false allowed.
        for (const char* never : {"compat supportsFinishReason", "compat vllmPriority",
                                  "compat supportsMaxOutputTokens", "compat supportsDeveloperRole true",
                                  "compat sendSessionAffinityHeaders false"}) {
            EXPECT_FALSE(key.starts_with(never)) << key << " " << count;
        }
    }
}

// The entry of a provider's catalog, by API group and key.
const ordered_json& entry_of(const std::string& provider, const std::string& api, const std::string& key) {
    for (const auto& [p, json] : parsed()) {
        // The result refers into the data held by parsed(), so callers may keep the reference.
        // at() throws if the API group or the key does not exist.
        if (p == provider) return json.at(api).at(key);
    }
    // A mistyped provider ends in an exception that carries its name, so a test cannot go on with
    // a wrong entry.
    throw std::out_of_range(provider);
}

// The table holds one entry for each of the eleven API names that have models, and the values are
// written out in full, so a change in how a catalog states them is noticed.
// TellingEntriesFurtherMembers covers the same entries from another side.
TEST(BuiltinCatalogs, TellingEntries) {
    // Constant data: JSON texts instead of values built in the test body.
    struct Case {
        const char *provider, *api, *key;
        bool reasoning;
        const char* input;        // JSON array
        double prices[4];         // input, output, cache read, cache write
        int context_window, max_tokens;
        const char* map;          // JSON object; null: no thinking-level map
    };
    // Object texts must list their members in the order the catalog uses, because ordered_json
    // compares objects as sequences. That is why the codex row has "xhigh" before "minimal".
    static constexpr Case cases[] = {
        {"anthropic", "anthropic-messages", "chat:claude-fable-5", true, R"(["text","image"])", {10, 50, 1, 12.5},
         1000000, 128000, R"({"off":null,"xhigh":"xhigh","max":"max"})"},
        {"azure-openai-responses", "azure-openai-responses", "chat:gpt-4", false, R"(["text"])", {30, 60, 0, 0}, 8192,
         8192, nullptr},
        {"amazon-bedrock", "bedrock-converse-stream", "chat:amazon.nova-2-lite-v1:0", true, R"(["text","image"])",
         {0.33, 2.75, 0.0825, 0.33}, 1000000, 65535, nullptr},
        {"cursor", "cursor-agent", "auto", true, R"(["text","image"])", {0, 0, 0, 0}, 200000, 128000,
         R"({"minimal":"low"})"},
        {"google", "google-generative-ai", "chat:gemini-2.5-pro", true, R"(["text","image"])", {1.25, 10, 0.125, 0},
         1048576, 65536, nullptr},
        {"google-vertex", "google-vertex", "chat:gemini-2.5-flash", true, R"(["text","image"])", {0.3, 2.5, 0.03, 0},
         1048576, 65536, nullptr},
        {"mistral", "mistral-conversations", "chat:mistral-medium-latest", true, R"(["text","image"])",
         {1.5, 7.5, 0.15, 0}, 262144, 262144,
         R"({"off":"none","minimal":null,"low":null,"medium":null,"high":"high","xhigh":null,"max":null})"},
        {"openai-codex", "openai-codex-responses", "chat:gpt-5.5", true, R"(["text","image"])", {5, 30, 0.5, 0},
         272000, 128000, R"({"xhigh":"xhigh","minimal":"low"})"},
        {"ant-ling", "openai-completions", "chat:Ling-2.6-1T", false, R"(["text"])", {0.06, 0.25, 0, 0}, 262144,
         65536, nullptr},
        {"openai", "openai-responses", "chat:gpt-5.4", true, R"(["text","image"])", {2.5, 15, 0.25, 0}, 272000,
         128000, R"({"off":"none","minimal":null,"low":"low","medium":"medium","high":"high","xhigh":"xhigh","max":null})"},
        {"quarle", "vesk-messages", "chat:balanced", true, R"(["text","image"])", {3, 15, 0.3, 0}, 1048576, 131072,
         R"({"off":null,"minimal":null,"low":"low","medium":null,"high":"high","xhigh":null,"max":"max"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.key);
        const auto& e = entry_of(c.provider, c.api, c.key);
        EXPECT_EQ(e.at("reasoning"), c.reasoning);
        EXPECT_EQ(e.at("input"), ordered_json::parse(c.input));
        const auto& cost = e.at("cost");
        // The four prices are converted to double and compared exactly, which works because the
        // same decimal text gives the same double on both sides. The extra parentheses keep the
        // commas inside the braces from splitting the macro arguments.
        EXPECT_EQ((std::vector<double>{cost.at("input"), cost.at("output"), cost.at("cacheRead"), cost.at("cacheWrite")}),
                  std::vector<double>(std::begin(c.prices), std::end(c.prices)));
        EXPECT_EQ(e.at("contextWindow"), c.context_window);
        EXPECT_EQ(e.at("maxTokens"), c.max_tokens);
        // A null map is an expectation of its own: the entry must not have the member at all, and
        // an empty object would fail.
        if (c.map == nullptr) {
            EXPECT_FALSE(e.contains("thinkingLevelMap"));
        } else {
            EXPECT_EQ(e.at("thinkingLevelMap"), ordered_json::parse(c.map));
        }
    }

    // This compat object combines two switches set to false with two text values. Each is checked
    // by name, and further members are left open.
    const auto& ling = entry_of("ant-ling", "openai-completions", "chat:Ling-2.6-1T").at("compat");
    EXPECT_EQ(ling.at("supportsDeveloperRole"), false);
    EXPECT_EQ(ling.at("supportsReasoningEffort"), false);
    EXPECT_EQ(ling.at("maxTokensField"), "max_tokens");
    EXPECT_EQ(ling.at("thinkingFormat"), "ant-ling");
    EXPECT_EQ(entry_of("anthropic", "anthropic-messages", "chat:claude-fable-5").at("compat").at("forceAdaptiveThinking"),
              true);
    // Each element is written as a std::tuple so that the literals decay to const char* and all
    // elements get one type; the literals have different lengths, and the list in the loop needs a
    // common type.
    for (const auto& [provider, api, key] : {std::tuple{"azure-openai-responses", "azure-openai-responses", "chat:gpt-4"},
                                             std::tuple{"amazon-bedrock", "bedrock-converse-stream",
                                                        "chat:amazon.nova-2-lite-v1:0"},
                                             std::tuple{"google", "google-generative-ai", "chat:gemini-2.5-pro"},
                                             std::tuple{"mistral", "mistral-conversations", "chat:mistral-medium-latest"},
                                             std::tuple{"quarle", "vesk-messages", "chat:balanced"}}) {
        EXPECT_FALSE(entry_of(provider, api, key).contains("compat")) << provider << " " << key;
    }
}

// A tier is checked against the base prices of its own entry, not against fixed numbers, so a
// price change must be made in both places of the catalog.
TEST(BuiltinCatalogs, PriceTiersDoubleOrRaiseTheBasePrices) {
    int tiered = 0;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, e] : group.items()) {
                // The filter asks only for a cost with tiers and not for a model entry. The first
                // test protects the second, since at("cost") would throw on an entry without
                // prices.
                if (!e.contains("cost") || !e.at("cost").contains("tiers")) continue;
                ++tiered;
                SCOPED_TRACE(provider + " " + key);
                const std::string id = e.at("id");
                const auto& cost = e.at("cost");
                // This must hold before at(0) is used. A second price step in any catalog fails
                // here and needs the rules below extended.
                ASSERT_EQ(cost.at("tiers").size(), 1u);
                const auto& tier = cost.at("tiers").at(0);
                const bool grok = id.starts_with("grok-");
                // Tiers are accepted only for these families of ids. For any other id, the factors
                // and the thresholds below would have no basis.
                ASSERT_TRUE(grok || id.starts_with("gpt-") || (provider == "quarle" && id == "precise"));
                const bool copilot_luna = provider == "github-copilot" && id == "gpt-5.6-luna";
                // The condition groups as (grok || copilot_luna) ? 200000 : 272000. The same luna
                // id at another provider has the higher threshold.
                EXPECT_EQ(tier.at("inputTokensAbove"), grok || copilot_luna ? 200000 : 272000);
                EXPECT_DOUBLE_EQ(tier.at("input").get<double>(), 2 * cost.at("input").get<double>());
                EXPECT_DOUBLE_EQ(tier.at("cacheRead").get<double>(), 2 * cost.at("cacheRead").get<double>());
                EXPECT_DOUBLE_EQ(tier.at("cacheWrite").get<double>(), 2 * cost.at("cacheWrite").get<double>());
                // Output rises by 1.5 for all tiered entries but grok, where it doubles like the
                // other prices. A base of 15 gives 22.5, as the gpt-5.4 check below spells out.
                EXPECT_DOUBLE_EQ(tier.at("output").get<double>(), (grok ? 2.0 : 1.5) * cost.at("output").get<double>());
            }
        }
    }
    EXPECT_EQ(tiered, 50);

    // Literal numbers back up the relative checks: from the base prices 2.5, 15, 0.25 and 0, the
    // tier has 5, 22.5, 0.5 and 0.
    const auto& gpt54 = entry_of("openai", "openai-responses", "chat:gpt-5.4").at("cost").at("tiers").at(0);
    EXPECT_EQ(gpt54, ordered_json::parse(
                         R"({"inputTokensAbove":272000,"input":5,"output":22.5,"cacheRead":0.5,"cacheWrite":0})"));
    const auto& grok43 = entry_of("xai", "openai-responses", "chat:grok-4.3").at("cost");
    EXPECT_EQ(grok43.at("input"), 1.25);
    // With the grok factor of 2, this tier price of 5 belongs to a base output price of 2.5.
    EXPECT_EQ(grok43.at("tiers").at(0).at("output"), 5);
}

TEST(BuiltinCatalogs, FixedMembersOfWholeCatalogs) {
    // A nested list whose elements are all pairs starting with a string becomes a JSON object,
    // here with "short" before "long". The order matters in the comparison below.
    const ordered_json short_and_long = {{"short", 300}, {"long", 3600}};
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, e] : group.items()) {
                if (!is_model_entry(e)) continue;
                SCOPED_TRACE(provider + " " + key);
                // The comparison works both ways: every anthropic model must have the member, and
                // no model of another provider may have it, even if it carries the same id.
                EXPECT_EQ(e.contains("promptCache"), provider == "anthropic");
                if (provider == "anthropic") {
                    EXPECT_EQ(e.at("promptCache"), short_and_long);
                }
                if (provider == "snowflake-cortex") {
                    // The object is compared as a whole, so an additional header fails too. The
                    // outer parentheses are needed for the commas in the macro argument.
                    EXPECT_EQ(e.at("headers"), (ordered_json{{"snow-agent-name", "ralo"}}));
                }
                if (provider == "nvidia") {
                    EXPECT_EQ(e.at("headers"), (ordered_json{{"NVCF-POLL-SECONDS", "3600"}}));
                }
                // Only the anthropic-messages group is covered. MemberStatistics counts three
                // databricks entries with headers, which is the number of models in this group, so
                // its openai-responses entries have none.
                if (provider == "databricks-unity-gateway" && api == "anthropic-messages") {
                    EXPECT_EQ(e.at("headers"), (ordered_json{{"x-databricks-use-coding-agent-mode", "true"}}));
                }
                if (provider == "github-copilot") {
                    const auto& headers = e.at("headers");
                    // Four members together with the four names checked below mean that these
                    // headers are present and no others.
                    ASSERT_EQ(headers.size(), 4u);
                    for (const char* name : {"User-Agent", "Editor-Version", "Editor-Plugin-Version",
                                             "Copilot-Integration-Id"}) {
                        EXPECT_TRUE(headers.contains(name)) << name;
                    }
                    // All copilot entries are held against one entry of the same catalog, so the
                    // header values can change without touching this test as long as every entry
                    // changes alike and keeps the same order.
                    EXPECT_EQ(headers, entry_of("github-copilot", "anthropic-messages", "chat:claude-fable-5").at("headers"));
                }
                if (provider == "mistral") {
                    EXPECT_FALSE(e.contains("compat"));
                    // The static set is built once and not again for every mistral model. The
                    // check below goes both ways: these ids must have a thinking-level map, and
                    // the other mistral models must not.
                    static const std::set<std::string> with_levels = {
                        "mistral-medium-2604", "mistral-medium-3.5", "mistral-medium-latest", "mistral-small-2603",
                        "mistral-small-latest", "zai-glm-5-2", "zai-glm-5-3"};
                    EXPECT_EQ(e.contains("thinkingLevelMap"), with_levels.contains(e.at("id").get<std::string>()));
                }
            }
        }
    }
}

// Every model entry by provider and id in merge order, folded into one FNV-1a
// digest of "provider\tid\n" lines: any id added, dropped, renamed or moved
// changes it. Recompute it from the catalog files after a deliberate change.
TEST(BuiltinCatalogs, ModelIdsInMergeOrderMatchTheShippedList) {
    // This is the standard 64-bit FNV offset basis; the digest has to start from it to match a
    // value computed by another FNV-1a tool.
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (const auto& [provider, id] : models_in_merge_order()) {
        // The bytes are taken as unsigned char because a signed char above 0x7F would be
        // sign-extended and change the upper bits in the XOR. The tab and the newline keep a
        // character from moving between provider and id, or between lines, unnoticed.
        for (const unsigned char byte : provider + "\t" + id + "\n") {
            // XOR before the multiplication is what makes this FNV-1a and not FNV-1. The product
            // wraps modulo 2^64, which is well defined for an unsigned type and part of the
            // algorithm.
            digest = (digest ^ byte) * 0x100000001b3ull;
        }
    }
    EXPECT_EQ(digest, 0x4b9b3367c19fdd7full);
}

TEST(BuiltinCatalogs, LatestAliasesCloseTheOpenrouterCompletionsGroup) {
    std::vector<std::string> ids;
    for (const auto& [provider, id] : models_in_merge_order()) {
        // The ids arrive group by group: the 15 from anthropic-messages first, then the 383 from
        // openai-completions. The tail of this list is therefore the tail of the completions
        // group.
        if (provider == "openrouter") ids.push_back(id);
    }
    const std::vector<std::string> aliases = {
        "~anthropic/claude-fable-latest", "~anthropic/claude-haiku-latest", "~anthropic/claude-opus-latest",
        "~anthropic/claude-sonnet-latest", "~deepseek/deepseek-flash-latest", "~deepseek/deepseek-pro-latest",
        "~deepseek/deepseek-v4-flash-latest", "~google/gemini-flash-latest", "~google/gemini-pro-latest",
        "~moonshotai/kimi-latest", "~openai/gpt-astra-latest", "~openai/gpt-luna-latest",
        "~openai/gpt-mini-latest", "~openai/gpt-sol-latest", "~openai/gpt-terra-latest", "~x-ai/grok-latest",
        "~z-ai/glm-flash-latest", "~z-ai/glm-latest"};
    // Without this, stepping back 18 places from end() could leave the vector, which is undefined.
    ASSERT_GE(ids.size(), aliases.size());
    EXPECT_EQ(std::vector<std::string>(ids.end() - static_cast<std::ptrdiff_t>(aliases.size()), ids.end()),
              aliases);
    // The tail check alone would not notice a "~" id in another place, for instance in the
    // anthropic-messages group. Equal counts show that the 18 aliases are all there are.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("~"); }),
              static_cast<std::ptrdiff_t>(aliases.size()));
}

TEST(BuiltinCatalogs, OneIdUnderSeveralProviders) {
    std::set<std::string> providers;
    for (const auto& [provider, id] : models_in_merge_order()) {
        // Only the exact id counts, so a form with a vendor prefix such as
        // "~anthropic/claude-fable-latest" is not included. The set makes the comparison below
        // independent of merge order.
        if (id == "claude-fable-5") providers.insert(provider);
    }
    EXPECT_EQ(providers, (std::set<std::string>{"anthropic", "cloudflare-ai-gateway", "github-copilot", "opencode",
                                                "quarle", "snowflake-cortex"}));
}

// Only snowflake-cortex leaves model members to the reader's defaults, and
// only the members the catalog description names.
TEST(BuiltinCatalogs, OnlySnowflakeEntriesOmitModelMembers) {
    // The counters concern the 22 snowflake models under openai-completions. With 9 lacking
    // "reasoning", 9 lacking "input" and 7 lacking both, 9 + 9 - 7 = 11 of them omit at least one
    // of the two.
    int no_reasoning = 0, no_input = 0, neither = 0;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, e] : group.items()) {
                if (!is_model_entry(e)) continue;
                SCOPED_TRACE(provider + " " + api + " " + key);
                std::set<std::string> missing;
                for (const char* member : {"reasoning", "input", "cost", "contextWindow", "maxTokens"}) {
                    if (!e.contains(member)) missing.insert(member);
                }
                if (provider != "snowflake-cortex") {
                    EXPECT_TRUE(missing.empty());
                } else if (api == "anthropic-messages") {
                    // In this group the missing set must be exactly "cost"; dropping any other of
                    // the five members fails.
                    EXPECT_EQ(missing, std::set<std::string>{"cost"});
                } else {
                    // These three are absent from every entry of the group, while "reasoning" and
                    // "input" vary from entry to entry and are therefore counted instead.
                    EXPECT_TRUE(missing.contains("cost") && missing.contains("contextWindow")
                                && missing.contains("maxTokens"));
                    no_reasoning += missing.contains("reasoning") ? 1 : 0;
                    no_input += missing.contains("input") ? 1 : 0;
                    neither += missing.contains("reasoning") && missing.contains("input") ? 1 : 0;
                }
            }
        }
    }
    // This fits MemberStatistics, where 1568 models minus these 9 leave the 1559 that have
    // "reasoning".
    EXPECT_EQ(no_reasoning, 9);
    EXPECT_EQ(no_input, 9);
    EXPECT_EQ(neither, 7);
}

// Members a model entry may carry, and the forms of their values.
TEST(BuiltinCatalogs, MembersAndValueForms) {
    // This is a closed list: a model member not named here fails, so a new one has to be added on
    // purpose.
    const std::set<std::string> model_members = {
        "id", "name", "api", "provider", "baseUrl", "reasoning", "input", "cost", "promptCache", "contextWindow",
        "maxTokens", "compat", "thinkingLevelMap", "headers", "type", "inputLimits", "lab", "enabled", "providers"};
    // Compat members are split into two lists, and a name in neither of them fails. This list may
    // contain names that no catalog uses, such as "vllmPriority", since nothing below requires
    // them to occur.
    const std::vector<std::string> read_compat = {
        "supportsDeveloperRole", "supportsReasoningEffort", "supportsUsageInStreaming", "supportsFinishReason",
        "requiresReasoningContentOnAssistantMessages", "thinkingFormat", "maxTokensField", "vllmPriority",
        "supportsMaxOutputTokens", "forceAdaptiveThinking", "supportsTemperature", "supportsMidConvoEffort",
        "allowEmptySignature", "sendSessionAffinityHeaders", "sessionAffinityFormat"};
    // Every name here must also occur in some model entry, because the set is compared with the
    // names seen at the end. Remove a name when the last catalog stops using it.
    const std::set<std::string> ignored_compat = {
        "supportsStrictMode", "supportsStore", "supportsLongCacheRetention", "supportsOpenAIGrammarTools",
        "supportsMidConvoSystemMessages", "supportsAdditionalTools", "supportsToolSearch", "cacheControlFormat",
        "supportsStrictTools", "supportsEagerToolInputStreaming", "supportsCacheControlOnTools", "zaiToolStream",
        "chatTemplateArgs", "supportsExplicitPromptCacheMode", "supportsMidConvoToolChanges",
        "supportsMidConvoToolAdditions", "allowedFallbackModels"};
    const std::set<std::string> level_names = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
    const std::set<std::string> map_texts = {"off",  "minimal", "low",     "medium", "high",   "xhigh",
                                             "max",  "none",    "MINIMAL", "HIGH",   "default"};
    std::set<std::string> ignored_seen;
    std::set<std::string> map_texts_seen;
    for (const auto& [provider, json] : parsed()) {
        for (const auto& [api, group] : json.items()) {
            for (const auto& [key, e] : group.items()) {
                if (!is_model_entry(e)) continue;
                SCOPED_TRACE(provider + " " + api + " " + key);
                for (const auto& [member, value] : e.items()) {
                    EXPECT_TRUE(model_members.contains(member)) << member;
                }
                if (e.contains("type")) {
                    EXPECT_EQ(e.at("type"), "chat");
                }
                if (e.contains("input")) {
                    const auto& input = e.at("input");
                    // The order within the list counts, so image before text is refused, as is an
                    // empty list.
                    EXPECT_TRUE(input == ordered_json({"text", "image"}) || input == ordered_json({"text"})) << input;
                }
                for (const char* member : {"lab", "enabled", "providers"}) {
                    // The three members come together and belong to one provider: each of its
                    // models has all of them, and no other model has any.
                    EXPECT_EQ(e.contains(member), provider == "quarle") << member;
                }
                if (e.contains("compat")) {
                    for (const auto& [member, value] : e.at("compat").items()) {
                        const bool read = std::find(read_compat.begin(), read_compat.end(), member) != read_compat.end();
                        EXPECT_TRUE(read || ignored_compat.contains(member)) << member;
                        if (!read) ignored_seen.insert(member);
                        // These three hold text, such as "openrouter", "max_tokens" or
                        // "openai-nosession", so they are left out of the check for booleans.
                        if (read && member != "thinkingFormat" && member != "maxTokensField"
                            && member != "sessionAffinityFormat") {
                            EXPECT_TRUE(value.is_boolean()) << member;
                        }
                    }
                }
                if (e.contains("thinkingLevelMap")) {
                    const auto& map = e.at("thinkingLevelMap");
                    // An empty map is refused; an entry with nothing to map leaves the member out.
                    EXPECT_GE(map.size(), 1u);
                    for (const auto& [level, value] : map.items()) {
                        EXPECT_TRUE(level_names.contains(level)) << level;
                        // Null is an allowed value for a level, but it is no string and must not
                        // reach the text checks below.
                        if (value.is_null()) continue;
                        ASSERT_TRUE(value.is_string());
                        EXPECT_TRUE(map_texts.contains(value.get<std::string>())) << value;
                        map_texts_seen.insert(value.get<std::string>());
                    }
                }
            }
        }
    }
    // Equality covers both directions, although only the unused names can differ at this point if
    // the membership check above has passed.
    EXPECT_EQ(ignored_seen, ignored_compat);
    // These values must really occur as map texts, which shows that the list above is not wider
    // than the data for them. "MINIMAL" and "HIGH" are distinct from their lower-case forms
    // because the comparison respects case.
    for (const char* text : {"none", "off", "MINIMAL", "HIGH", "default"}) {
        EXPECT_TRUE(map_texts_seen.contains(text)) << text;
    }
}

// The members the telling entries carry beside their prices, limits and maps.
TEST(BuiltinCatalogs, TellingEntriesFurtherMembers) {
    const std::vector<std::string> read_compat = {
        "supportsDeveloperRole", "supportsReasoningEffort", "supportsUsageInStreaming", "supportsFinishReason",
        "requiresReasoningContentOnAssistantMessages", "thinkingFormat", "maxTokensField", "vllmPriority",
        "supportsMaxOutputTokens", "forceAdaptiveThinking", "supportsTemperature", "supportsMidConvoEffort",
        "allowEmptySignature", "sendSessionAffinityHeaders", "sessionAffinityFormat"};
    // The compat members the engine reads; ignored ones are dropped.
    const auto read_members = [&](const ordered_json& compat) {
        // Starting from an explicit object makes the result {} when no member is kept. A
        // default-constructed value would be null and would not equal the "{}" expected for two of
        // the entries.
        ordered_json read = ordered_json::object();
        for (const auto& [member, value] : compat.items()) {
            if (std::find(read_compat.begin(), read_compat.end(), member) != read_compat.end()) read[member] = value;
        }
        return read;
    };
    // The compat field has three cases: null means the entry has no compat object, "{}" means it
    // has one without any read members, and other texts list the read members with their values.
    struct Case {
        const char *provider, *api, *key;
        const char* compat;  // JSON object of the read members; null: no compat object at all
        bool prompt_cache;
        bool tiers;
    };
    static constexpr Case cases[] = {
        {"anthropic", "anthropic-messages", "chat:claude-fable-5", R"({"forceAdaptiveThinking":true})", true, false},
        {"azure-openai-responses", "azure-openai-responses", "chat:gpt-4", nullptr, false, false},
        {"amazon-bedrock", "bedrock-converse-stream", "chat:amazon.nova-2-lite-v1:0", nullptr, false, false},
        {"cursor", "cursor-agent", "auto", nullptr, false, false},
        {"google", "google-generative-ai", "chat:gemini-2.5-pro", nullptr, false, false},
        {"google-vertex", "google-vertex", "chat:gemini-2.5-flash", nullptr, false, false},
        {"mistral", "mistral-conversations", "chat:mistral-medium-latest", nullptr, false, false},
        {"openai-codex", "openai-codex-responses", "chat:gpt-5.5", "{}", false, true},
        {"ant-ling", "openai-completions", "chat:Ling-2.6-1T",
         R"({"supportsDeveloperRole":false,"supportsReasoningEffort":false,"thinkingFormat":"ant-ling",)"
         R"("maxTokensField":"max_tokens"})",
         false, false},
        {"openai", "openai-responses", "chat:gpt-5.4", "{}", false, true},
        {"quarle", "vesk-messages", "chat:balanced", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.key);
        const auto& e = entry_of(c.provider, c.api, c.key);
        if (c.compat == nullptr) {
            EXPECT_FALSE(e.contains("compat"));
        } else {
            ASSERT_TRUE(e.contains("compat"));
            // Member order inside a catalog's compat object carries no meaning.
            const auto expected = nlohmann::json::parse(c.compat);
            // Going through dump and the plain json type puts the members of both sides in sorted
            // order, so only names and values are compared.
            EXPECT_EQ(nlohmann::json::parse(read_members(e.at("compat")).dump()), expected);
            // The object must be strictly larger than what was read from it. With "{}" expected,
            // as for gpt-5.5, at least one ignored member has to be there.
            EXPECT_GT(e.at("compat").size(), expected.size()) << "ignored members beside the read ones";
        }
        EXPECT_EQ(e.contains("promptCache"), c.prompt_cache);
        // Every entry in the table needs a "cost", as at() throws otherwise; the flag then states
        // whether that cost has tiers.
        EXPECT_EQ(e.at("cost").contains("tiers"), c.tiers);
        EXPECT_FALSE(e.contains("headers"));
    }
    // The tier follows from the base prices 5, 30, 0.5 and 0: twice the input and cache prices and
    // 1.5 times the output give 10, 45, 1 and 0.
    EXPECT_EQ(entry_of("openai-codex", "openai-codex-responses", "chat:gpt-5.5").at("cost").at("tiers"),
              ordered_json::parse(
                  R"([{"inputTokensAbove":272000,"input":10,"output":45,"cacheRead":1,"cacheWrite":0}])"));
    EXPECT_EQ(entry_of("google-vertex", "google-vertex", "chat:gemini-2.5-flash").at("baseUrl").get<std::string>().find(
                  "{location}"),
              std::string("https://").size());
}

// Roots are scheme and host only; the regional ones name their region.
TEST(BuiltinCatalogs, HostTableHoldsBareRoots) {
    for (const std::string_view root : {hosts::AMAZON_BEDROCK_US_EAST_1, hosts::AMAZON_BEDROCK_EU_CENTRAL_1,
                                        hosts::ANTHROPIC_API, hosts::GITHUB_COPILOT_INDIVIDUAL_API,
                                        hosts::GOOGLE_VERTEX_REGIONAL, hosts::MISTRAL_API, hosts::OPENAI_API,
                                        hosts::CHATGPT_BACKEND, hosts::OPENROUTER_API, hosts::VERCEL_AI_GATEWAY,
                                        hosts::QWEN_TOKEN_PLAN_CN_BEIJING, hosts::QWEN_TOKEN_PLAN_AP_SOUTHEAST_1}) {
        // The scheme is checked first because the search below starts at its length and would
        // otherwise begin at a meaningless position.
        ASSERT_TRUE(root.starts_with("https://")) << root;
        // The search starts at position 8 to pass over the two slashes of the scheme. Even a
        // trailing slash is refused: the paths in kGroupBases start with one, and joining would
        // produce a double slash.
        EXPECT_EQ(root.find('/', std::string_view("https://").size()), std::string_view::npos) << root;
    }
    EXPECT_NE(hosts::AMAZON_BEDROCK_US_EAST_1.find("us-east-1"), std::string_view::npos);
    EXPECT_NE(hosts::AMAZON_BEDROCK_EU_CENTRAL_1.find("eu-central-1"), std::string_view::npos);
    EXPECT_TRUE(hosts::GOOGLE_VERTEX_REGIONAL.starts_with("https://{location}"));
    // The two regional roots must differ, or the base URL test could not tell the Beijing plan
    // from the other two.
    EXPECT_NE(hosts::QWEN_TOKEN_PLAN_CN_BEIJING, hosts::QWEN_TOKEN_PLAN_AP_SOUTHEAST_1);
}

}  // namespace
