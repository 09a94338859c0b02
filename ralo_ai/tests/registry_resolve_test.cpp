// Registry basics on a small hand-built registry: upsert in place, narrowing
// one provider, and model look-up by pattern.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ralo_ai/registry.hpp"

namespace {

using ralo_ai::model::Model;
using ralo_ai::registry::Registry;
using ralo_ai::types::ThinkingLevel;

Model make(const std::string& provider, const std::string& id, const std::string& name = "") {
    Model m;
    m.provider = provider;
    m.id = id;
    m.name = name;
    m.api = "openai-completions";
    return m;
}

std::vector<std::string> ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& m : r.models()) out.push_back(m.provider + "/" + m.id);
    return out;
}

TEST(RegistryBasics, UpsertReplacesInPlaceOrAppends) {
    Registry r;
    r.upsert(make("a", "1"));
    r.upsert(make("a", "2"));
    r.upsert(make("b", "1"));
    r.upsert(make("b", "2"));
    Model replacement = make("b", "1", "new name");
    r.upsert(replacement);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"a/1", "a/2", "b/1", "b/2"}));
    EXPECT_EQ(r.models()[2].name, "new name");
    // The provider and id together are the key: the same id elsewhere is another model.
    r.upsert(make("c", "1"));
    EXPECT_EQ(r.models().size(), 5u);
}

TEST(RegistryBasics, RetainProviderModelsKeepsOrderAndReindexes) {
    Registry r;
    for (const char* id : {"x", "a", "y", "b"}) r.upsert(make("github-copilot", id));
    r.upsert(make("openai", "x"));
    r.retain_provider_models("github-copilot", {"b", "a", "missing"});
    EXPECT_EQ(ids(r), (std::vector<std::string>{"github-copilot/a", "github-copilot/b", "openai/x"}));
    // The index follows the new positions: upserts replace and append correctly.
    r.upsert(make("openai", "x", "replaced"));
    r.upsert(make("github-copilot", "x"));
    EXPECT_EQ(ids(r), (std::vector<std::string>{"github-copilot/a", "github-copilot/b", "openai/x",
                                                "github-copilot/x"}));
    EXPECT_EQ(r.models()[2].name, "replaced");
    r.retain_provider_models("github-copilot", {});
    EXPECT_EQ(ids(r), (std::vector<std::string>{"openai/x"}));
}

Registry fixture() {
    Registry r;
    r.upsert(make("openrouter", "anthropic/claude-sonnet-4", "Claude Sonnet 4 via OR"));
    r.upsert(make("openrouter", "openai/gpt-5", "GPT-5 via OR"));
    r.upsert(make("anthropic", "claude-sonnet-4", "Claude Sonnet 4"));
    r.upsert(make("anthropic", "claude-opus-5", "Claude Opus 5"));
    r.upsert(make("openai", "gpt-5", "GPT-5"));
    r.upsert(make("openai", "o-mini", "Sonnet lookalike"));  // matches "sonnet" only by name
    r.upsert(make("openai", "gpt-sonnet", "Other"));
    r.upsert(make("zeta", "model:0", "Colon Model"));
    r.upsert(make("zeta", "İstanbul", "Dotted capital"));
    r.upsert(make("zeta", "ratio/ai", "Slash id"));
    r.upsert(make("zeta", "tier:low", "Colon level id"));
    return r;
}

TEST(RegistryResolve, CaseTable) {
    const Registry r = fixture();
    struct Case {
        std::string pattern;
        std::optional<std::string> provider;
        std::optional<std::string> found;  // "provider/id"
        std::optional<std::string> level;
    };
    const std::vector<Case> cases = {
        // Level suffix: only a real level name after the last colon.
        {"claude-opus-5:high", std::nullopt, "anthropic/claude-opus-5", "high"},
        {"model:0", std::nullopt, "zeta/model:0", std::nullopt},
        {"claude-opus-5:HIGH", std::nullopt, std::nullopt, std::nullopt},
        {"model:0:xhigh", std::nullopt, "zeta/model:0", "xhigh"},
        // Only the last suffix is a level; the query keeps the earlier one.
        {"tier:low:high", std::nullopt, "zeta/tier:low", "high"},
        // Exact id under the given provider before any split at "/".
        {"anthropic/claude-sonnet-4", "openrouter", "openrouter/anthropic/claude-sonnet-4", std::nullopt},
        // A known provider prefix replaces the given provider.
        {"anthropic/claude-opus-5", "openai", "anthropic/claude-opus-5", std::nullopt},
        {"anthropic/claude-sonnet-4", std::nullopt, "anthropic/claude-sonnet-4", std::nullopt},
        // An unknown prefix keeps the pattern whole, slash included.
        {"ratio/ai", std::nullopt, "zeta/ratio/ai", std::nullopt},
        {"nobody/gpt-5", std::nullopt, std::nullopt, std::nullopt},
        // A provider without models and no known prefix: nothing.
        {"gpt-5", "ghost", std::nullopt, std::nullopt},
        // Exact id anywhere among the candidates beats substring matches.
        {"gpt-5", std::nullopt, "openai/gpt-5", std::nullopt},
        // Substring by id or name, candidate by candidate: the name match of an
        // earlier model wins over a later id match.
        {"sonnet", "openai", "openai/o-mini", std::nullopt},
        {"SONNET", std::nullopt, "openrouter/anthropic/claude-sonnet-4", std::nullopt},
        // Exact steps are case-sensitive; substrings ignore case fully.
        {"CLAUDE-OPUS-5", "anthropic", "anthropic/claude-opus-5", std::nullopt},
        // "GPT-5" is no exact id, so the first substring match wins, not openai/gpt-5.
        {"GPT-5", std::nullopt, "openrouter/openai/gpt-5", std::nullopt},
        {"i̇stanbul", std::nullopt, "zeta/İstanbul", std::nullopt},
        // Empty pattern or a bare level: the first candidate.
        {"", std::nullopt, "openrouter/anthropic/claude-sonnet-4", std::nullopt},
        {":low", "openai", "openai/gpt-5", "low"},
        {"", "anthropic", "anthropic/claude-sonnet-4", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = r.resolve(c.pattern, c.provider ? std::optional<std::string_view>(*c.provider)
                                                            : std::nullopt);
        const std::string label = c.pattern + " / " + c.provider.value_or("-");
        if (!c.found) {
            EXPECT_FALSE(result) << label;
            continue;
        }
        ASSERT_TRUE(result) << label;
        EXPECT_EQ(result->first.provider + "/" + result->first.id, *c.found) << label;
        const std::optional<ThinkingLevel> level =
            c.level ? ThinkingLevel::parse(*c.level) : std::optional<ThinkingLevel>();
        EXPECT_EQ(result->second, level) << label;
    }
}

TEST(RegistryResolve, ReturnsACopy) {
    const Registry r = fixture();
    auto found = r.resolve("gpt-5", "openai");
    ASSERT_TRUE(found);
    found->first.name = "changed";
    EXPECT_EQ(r.resolve("gpt-5", "openai")->first.name, "GPT-5");
}

}  // namespace
