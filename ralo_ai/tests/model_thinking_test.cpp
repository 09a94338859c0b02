// Which thinking levels a model offers, how a requested level maps onto it,
// and which models take the fast service tier.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ralo_ai/model.hpp"

namespace {

using ralo_ai::model::Model;
using ralo_ai::types::ThinkingLevel;
using LevelMap = std::map<std::string, std::optional<std::string>>;

// Table-driven tests in which a row builds a small model record and gives the answer expected from
// one of its methods. Helpers turn level names into levels and wrap a level map in a record, so
// that the rows can be read as plain names. A name passed to them must be a real level, because
// the parsed result is used without a check. In a level map a null closes a level, while a string
// keeps it open and may rename it; both level tests build on that.
ThinkingLevel L(const char* name) { return *ThinkingLevel::parse(name); }

// Order counts, since the lists are compared as vectors: lowest level first.
std::vector<ThinkingLevel> Ls(std::initializer_list<const char*> names) {
    std::vector<ThinkingLevel> out;
    for (const char* n : names) out.push_back(L(n));
    return out;
}

Model reasoning_model(LevelMap map, bool reasoning = true) {
    Model m;
    m.reasoning = reasoning;
    m.thinking_level_map = std::move(map);
    return m;
}

const std::vector<const char*> kAll = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

TEST(ModelThinking, SupportedLevels) {
    struct Case {
        Model model;
        std::vector<ThinkingLevel> supported;
    };
    // xhigh and max are offered only with an entry of their own, for which an empty string is
    // enough; the other five are there unless a null closes them. Without reasoning only off
    // remains, even with an entry for xhigh. Closing all five leaves an empty list, without off as
    // a last resort.
    const std::vector<Case> cases = {
        {reasoning_model({{"xhigh", "xhigh"}}, false), Ls({"off"})},
        {reasoning_model({}), Ls({"off", "minimal", "low", "medium", "high"})},
        {reasoning_model({{"xhigh", "max"}}), Ls({"off", "minimal", "low", "medium", "high", "xhigh"})},
        {reasoning_model({{"xhigh", ""}}), Ls({"off", "minimal", "low", "medium", "high", "xhigh"})},
        {reasoning_model({{"max", std::nullopt}, {"minimal", std::nullopt}}), Ls({"off", "low", "medium", "high"})},
        {reasoning_model({{"off", std::nullopt},
                          {"minimal", std::nullopt},
                          {"low", std::nullopt},
                          {"medium", std::nullopt},
                          {"high", std::nullopt}}),
         {}},
        // Keys that are no level name are never consulted.
        {reasoning_model({{"High", std::nullopt}, {"bogus", "max"}}), Ls({"off", "minimal", "low", "medium", "high"})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].model.supported_thinking_levels(), cases[i].supported) << "case " << i;
    }
}

TEST(ModelThinking, MapThinkingLevel) {
    struct Case {
        Model model;
        const char* requested;
        // A level name, not the text in the map: an entry of "None" is expected to give off.
        const char* mapped;
    };
    // The results fit a level that is first matched to those offered and then looked up in the
    // map. With xhigh mapped to max, a request for max falls back to xhigh and so comes out as
    // max. A closed minimal goes up to low and a closed off to minimal, but with xhigh and high
    // both closed, xhigh goes down to medium. An empty string or "default" keeps the level.
    const std::vector<Case> cases = {
        {reasoning_model({}, false), "high", "off"},
        {reasoning_model({{"off", "low"}}, false), "max", "low"},
        {reasoning_model({}), "xhigh", "high"},
        {reasoning_model({}), "max", "high"},
        {reasoning_model({}), "medium", "medium"},
        {reasoning_model({{"xhigh", "max"}}), "xhigh", "max"},
        {reasoning_model({{"xhigh", "max"}}), "max", "max"},
        {reasoning_model({{"minimal", std::nullopt}}), "minimal", "low"},
        {reasoning_model({{"off", std::nullopt}}), "off", "minimal"},
        {reasoning_model({{"high", "none"}}), "high", "off"},
        {reasoning_model({{"high", "None"}}), "high", "off"},
        {reasoning_model({{"high", "NONE"}}), "high", "off"},
        {reasoning_model({{"medium", "HIGH"}}), "medium", "high"},
        {reasoning_model({{"medium", ""}}), "medium", "medium"},
        {reasoning_model({{"medium", "default"}}), "medium", "medium"},
        {reasoning_model({{"xhigh", ""}}), "xhigh", "xhigh"},
        {reasoning_model({{"off", std::nullopt},
                          {"minimal", std::nullopt},
                          {"low", std::nullopt},
                          {"medium", std::nullopt},
                          {"high", std::nullopt}}),
         "medium", "off"},
        // A null entry for the effective level turns reasoning off.
        {reasoning_model({{"xhigh", std::nullopt}, {"high", std::nullopt}}), "xhigh", "medium"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].model.map_thinking_level(L(cases[i].requested)), L(cases[i].mapped))
            << "case " << i << " requested " << cases[i].requested;
    }
    // Without reasoning every level maps to off.
    for (const char* level : kAll) EXPECT_EQ(reasoning_model({}, false).map_thinking_level(L(level)), L("off"));
}

TEST(ModelThinking, FastMode) {
    struct Case {
        const char* provider;
        const char* api;
        const char* id;
        bool fast;
    };
    // Provider, api and id all count. gpt-5.4 from openai passes over openai-responses but not
    // over the azure api, and claude-opus-4-6 passes from anthropic, even with a suffix, but not
    // from amazon-bedrock. Provider names are matched by exact case, as the last row shows.
    const std::vector<Case> cases = {
        {"openai", "openai-responses", "gpt-5.4", true},
        {"xai", "openai-completions", "grok-4.3", true},
        {"openrouter", "openai-codex-responses", "any", true},
        {"openai-codex", "openai-responses", "gpt-5.5", true},
        {"openai", "azure-openai-responses", "gpt-5.4", false},
        {"azure-openai-responses", "azure-openai-responses", "gpt-5.4", false},
        {"anthropic", "anthropic-messages", "claude-opus-4-6-20260101", true},
        {"anthropic", "anthropic-messages", "claude-opus-5", true},
        {"anthropic", "anthropic-messages", "claude-opus-4-5", false},
        {"anthropic", "anthropic-messages", "claude-sonnet-4-6", false},
        {"amazon-bedrock", "anthropic-messages", "claude-opus-4-6", false},
        {"google-vertex", "google-vertex", "gemini-2.5-flash", true},
        {"google", "google-generative-ai", "gemini-2.5-pro", false},
        {"amazon-bedrock", "bedrock-converse-stream", "amazon.nova-pro-v1:0", true},
        {"OpenAI", "openai-responses", "gpt-5.4", false},
    };
    for (const auto& c : cases) {
        Model m;
        m.provider = c.provider;
        m.api = c.api;
        m.id = c.id;
        EXPECT_EQ(m.supports_fast_mode(), c.fast) << c.provider << " " << c.api << " " << c.id;
    }
}

}  // namespace
