// The model record's JSON form: reading with defaults and errors, writing
// with fixed member order and key-sorted maps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ralo_ai/model.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace {

using ralo_ai::model::Model;
using ralo_ai::model::model_from_json;
using ralo_ai::model::to_json;
using Json = ralo_runtime::json::Value;

// Tests the JSON form of a model record from both sides. Entries are given as JSON text, often by
// adding members to a minimal valid entry, then parsed and read into a record. The tests look at
// the record's fields, at the start of the error when reading fails, and at the exact compact text
// when the record is written again. Two of them also read the written JSON back and expect an
// equal record, which shows that what the writer fills in, such as nulls and zero costs, means the
// same as leaving it out.
Json parse(const std::string& text) { return ralo_runtime::json::parse(text); }

// The text of the error that reading `entry` throws; empty when it reads.
std::string read_error(const std::string& entry) {
    // Parsing and reading both happen inside the try. An exception of another type is not caught
    // here, so it fails the test instead of passing for an expected message.
    try {
        (void)model_from_json(parse(entry));
    } catch (const ralo_runtime::Error& e) {
        return e.message();
    }
    return {};
}

// The entry holds the four members that reading insists on. The extra text is raw members without
// a leading comma, so "name":null gives an entry whose last member is a null name.
std::string with_minimal(const std::string& extra) {
    std::string out = R"({"id":"m","api":"openai-completions","provider":"p","baseUrl":"https://x")";
    if (!extra.empty()) out += "," + extra;
    return out + "}";
}

// Names come out in the order the object holds them, so comparing the list checks the member order
// as well as the set.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(ModelJson, MinimalEntryTakesDefaultsAndWritesTenMembers) {
    const Model m = model_from_json(parse(with_minimal("")));
    EXPECT_EQ(m.id, "m");
    EXPECT_EQ(m.name, "");
    EXPECT_FALSE(m.reasoning);
    EXPECT_EQ(m.input, std::vector<std::string>{"text"});
    EXPECT_EQ(m.cost, ralo_ai::model::ModelCost{});
    EXPECT_FALSE(m.prompt_cache);
    EXPECT_EQ(m.context_window, 128000u);
    EXPECT_EQ(m.max_tokens, 16384u);
    EXPECT_FALSE(m.compat);
    EXPECT_TRUE(m.thinking_level_map.empty());
    EXPECT_TRUE(m.headers.empty());
    EXPECT_TRUE(m.sampling_params.empty());

    // Empty tiers and maps read as their absence, so they are not written either.
    EXPECT_EQ(model_from_json(parse(with_minimal(
                  R"("cost":{"input":0,"output":0,"tiers":[]},"headers":{},"thinkingLevelMap":{},"samplingParams":{})"))),
              m);

    const Json written = to_json(m);
    EXPECT_EQ(keys(written), (std::vector<std::string>{"id", "name", "api", "provider", "baseUrl", "reasoning",
                                                       "input", "cost", "contextWindow", "maxTokens"}));
    // Costs are written as floats even when they are zero, and the two token limits as integers.
    // Reading depends on that, since a floating point contextWindow is refused.
    EXPECT_EQ(ralo_runtime::json::to_compact(written),
              R"({"id":"m","name":"","api":"openai-completions","provider":"p","baseUrl":"https://x",)"
              R"("reasoning":false,"input":["text"],"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,)"
              R"("cacheWrite":0.0},"contextWindow":128000,"maxTokens":16384})");
}

TEST(ModelJson, ReadErrors) {
    struct Case {
        std::string entry;
        std::string error;  // start of the message; empty: reads
    };
    // Where several members are missing, one particular name is expected: an entry without id and
    // api reports id, and an empty cost reports input, not output. Null is accepted for
    // promptCache and compat but refused for name, headers and cost. 200000.0 is refused as a
    // contextWindow although it is a whole number, and unknown members are passed over.
    const std::vector<Case> cases = {
        {R"({"provider":"p","baseUrl":"u"})", "missing field `id`"},
        {R"({"id":"m","provider":"p"})", "missing field `api`"},
        {R"({"id":"m","api":"a","baseUrl":"u"})", "missing field `provider`"},
        {R"({"id":"m","api":"a","provider":"p"})", "missing field `baseUrl`"},
        {R"([])", "invalid type: sequence, expected struct Model"},
        {with_minimal(R"("name":null)"), "invalid type: null, expected a string"},
        {with_minimal(R"("promptCache":null,"compat":null)"), ""},
        {with_minimal(R"("headers":null)"), "invalid type: null"},
        {with_minimal(R"("contextWindow":200000)"), ""},
        {with_minimal(R"("contextWindow":200000.0)"), "invalid type: floating point"},
        {with_minimal(R"("contextWindow":-1)"), "invalid value: integer `-1`"},
        {with_minimal(R"("type":"chat","inputLimits":{"x":[1]},"lab":7,"enabled":true,"providers":null)"), ""},
        {with_minimal(R"("cost":{"output":15})"), "missing field `input`"},
        {with_minimal(R"("cost":{})"), "missing field `input`"},
        {with_minimal(R"("cost":{"input":3})"), "missing field `output`"},
        {with_minimal(R"("cost":{"input":3,"output":1,"cacheRead":null})"), "invalid type: null"},
        {with_minimal(R"("cost":{"input":3,"output":1,"tiers":null})"), "invalid type: null"},
        {with_minimal(R"("cost":{"input":3,"output":1,"tiers":[{"input":5,"output":22.5}]})"),
         "missing field `inputTokensAbove`"},
        {with_minimal(R"("cost":{"input":3,"output":1,"tiers":[{"inputTokensAbove":272000.5,"input":1,"output":1}]})"),
         "invalid type: floating point"},
        {with_minimal(R"("cost":{"input":3,"output":1,"tiers":[{"inputTokensAbove":-1,"input":1,"output":1}]})"),
         "invalid value: integer `-1`"},
        {with_minimal(R"("cost":null)"), "invalid type: null, expected struct ModelCost"},
        {with_minimal(R"("promptCache":{"short":300.0})"), "invalid type: floating point"},
        {with_minimal(R"("promptCache":{"short":null})"), ""},
        {with_minimal(R"("compat":{"vllmPriority":1.5})"), "invalid type: floating point"},
        {with_minimal(R"("compat":{"supportsDeveloperRole":"no"})"), "invalid type: string"},
        {with_minimal(R"("thinkingLevelMap":{"high":5})"), "invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        const std::string error = read_error(c.entry);
        // Every string starts with the empty one, so a row that should read needs an exact
        // comparison; the prefix check would accept any error for it.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.entry;
        } else {
            EXPECT_TRUE(error.starts_with(c.error)) << c.entry << "\n  got: " << error;
        }
    }
}

TEST(ModelJson, MapsAreWrittenInKeyOrderAndOnlyWhenNonEmpty) {
    const Model m = model_from_json(parse(with_minimal(
        R"("thinkingLevelMap":{"xhigh":"max","off":null},"headers":{},)"
        R"("samplingParams":{"top_p":0.9,"temperature":0.2,"nested":{"z":1,"a":2}})")));
    const Json written = to_json(m);
    EXPECT_FALSE(written.contains("headers"));
    // The entry gave xhigh before off, and they come out sorted. The null is kept as an entry of
    // its own, since a level mapped to null differs from a level that is not in the map.
    EXPECT_EQ(ralo_runtime::json::to_compact(written["thinkingLevelMap"]), R"({"off":null,"xhigh":"max"})");
    // Objects inside a sampling parameter keep their member order.
    EXPECT_EQ(ralo_runtime::json::to_compact(written["samplingParams"]),
              R"({"nested":{"z":1,"a":2},"temperature":0.2,"top_p":0.9})");
    EXPECT_EQ(model_from_json(written), m);
}

TEST(ModelJson, CostTiersPromptCacheAndCompatRoundTrip) {
    const Model m = model_from_json(parse(with_minimal(
        R"("cost":{"input":3,"output":15,"tiers":[{"inputTokensAbove":272000,"input":5,"output":22.5},)"
        R"({"inputTokensAbove":100000,"input":4,"output":20,"cacheWrite":1}]},)"
        R"("promptCache":{},"compat":{"supportsTemperature":false,"vllmPriority":-5,"thinkingFormat":"qwen",)"
        R"("supportsStrictMode":true,"chatTemplateArgs":{}})")));
    // Tiers keep their order, even when thresholds fall.
    ASSERT_EQ(m.cost.tiers.size(), 2u);
    EXPECT_EQ(m.cost.tiers[0].input_tokens_above, 272000u);
    // This tier left out cacheRead, which then reads as zero.
    EXPECT_EQ(m.cost.tiers[0].cache_read, 0.0);
    ASSERT_TRUE(m.compat);
    EXPECT_EQ(m.compat->vllm_priority, -5);

    const Json written = to_json(m);
    EXPECT_EQ(ralo_runtime::json::to_compact(written["cost"]),
              R"({"input":3.0,"output":15.0,"cacheRead":0.0,"cacheWrite":0.0,"tiers":[{"inputTokensAbove":272000,)"
              R"("input":5.0,"output":22.5,"cacheRead":0.0,"cacheWrite":0.0},{"inputTokensAbove":100000,"input":4.0,)"
              R"("output":20.0,"cacheRead":0.0,"cacheWrite":1.0}]})");
    // An empty promptCache still counts as present, so it is written, unlike empty headers or an
    // empty tier list.
    EXPECT_EQ(ralo_runtime::json::to_compact(written["promptCache"]), "{}");
    // Members that were not given are written as null, twelve of them here. supportsStrictMode and
    // chatTemplateArgs were in the entry yet do not appear, so a round trip keeps only the members
    // the writer knows.
    EXPECT_EQ(ralo_runtime::json::to_compact(written["compat"]),
              R"({"supportsDeveloperRole":null,"supportsReasoningEffort":null,"supportsUsageInStreaming":null,)"
              R"("supportsFinishReason":null,"requiresReasoningContentOnAssistantMessages":null,)"
              R"("thinkingFormat":"qwen","maxTokensField":null,"vllmPriority":-5,"supportsMaxOutputTokens":null,)"
              R"("forceAdaptiveThinking":null,"supportsTemperature":false,"supportsMidConvoEffort":null,)"
              R"("allowEmptySignature":null,"sendSessionAffinityHeaders":null,"sessionAffinityFormat":null})");
    // The nulls just written must read back as unset for this to hold.
    EXPECT_EQ(model_from_json(written), m);
}

TEST(ModelJson, ListsAreWrittenInOrder) {
    Model a = model_from_json(parse(with_minimal("")));
    Model b = a;
    // Only the id differs, so it alone tells the two elements apart when their order is checked.
    b.id = "second";
    EXPECT_EQ(to_json(std::vector<Model>{}).dump(), "[]");
    const Json list = to_json(std::vector<Model>{a, b});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "m");
    EXPECT_EQ(list[1]["id"], "second");
}

}  // namespace
