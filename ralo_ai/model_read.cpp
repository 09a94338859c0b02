/*
 * Builds the model record and its parts from JSON nodes. Each reader holds a table that ties a
 * JSON key to how strictly it is needed and to a setter, starts from a default-constructed record
 * and lets read_fields apply the table to it. Nested parts are reached through the setters:
 * reading a model reads its cost, which in turn reads its tiers. The parts are Decode
 * specializations so that the shared reader can find them by type, while the model itself is read
 * by a plain function.
 */
#include "ralo_ai/model_read.hpp"

namespace ralo_runtime::json {

using ralo_ai::model::Model;
using ralo_ai::model::ModelCost;
using ralo_ai::model::ModelCostTier;
using ralo_ai::model::OpenAICompat;
using ralo_ai::model::PromptCache;

// The threshold and the input and output prices must be given, as a tier means nothing without
// them. Cache prices left out stay at the 0 the new record starts with.
ModelCostTier Decode<ModelCostTier>::read(const Node& n) {
    static const Field<ModelCostTier> kFields[] = {
        {"inputTokensAbove", Required, bind<&ModelCostTier::input_tokens_above>},
        {"input", Required, bind<&ModelCostTier::input>},
        {"output", Required, bind<&ModelCostTier::output>},
        {"cacheRead", Defaulted, bind<&ModelCostTier::cache_read>},
        {"cacheWrite", Defaulted, bind<&ModelCostTier::cache_write>},
    };
    ModelCostTier tier;
    read_fields(n, tier, kFields, "struct ModelCostTier");
    return tier;
}

// Binding `tiers` reads a list whose elements go through the tier reader above, so one tier
// without its threshold fails the whole cost.
ModelCost Decode<ModelCost>::read(const Node& n) {
    static const Field<ModelCost> kFields[] = {
        {"input", Required, bind<&ModelCost::input>},
        {"output", Required, bind<&ModelCost::output>},
        {"cacheRead", Defaulted, bind<&ModelCost::cache_read>},
        {"cacheWrite", Defaulted, bind<&ModelCost::cache_write>},
        {"tiers", Defaulted, bind<&ModelCost::tiers>},
    };
    ModelCost cost;
    read_fields(n, cost, kFields, "struct ModelCost");
    return cost;
}

// Both times stay optional, which keeps "not stated" apart from a retention of 0 seconds.
PromptCache Decode<PromptCache>::read(const Node& n) {
    static const Field<PromptCache> kFields[] = {
        {"short", Optional, bind<&PromptCache::short_retention>},
        {"long", Optional, bind<&PromptCache::long_retention>},
    };
    PromptCache cache;
    read_fields(n, cache, kFields, "struct PromptCache");
    return cache;
}

// No member is required. One left out stays absent rather than false, and both the adapters'
// defaults and overlay depend on that difference.
OpenAICompat Decode<OpenAICompat>::read(const Node& n) {
    static const Field<OpenAICompat> kFields[] = {
        {"supportsDeveloperRole", Optional, bind<&OpenAICompat::supports_developer_role>},
        {"supportsReasoningEffort", Optional, bind<&OpenAICompat::supports_reasoning_effort>},
        {"supportsUsageInStreaming", Optional, bind<&OpenAICompat::supports_usage_in_streaming>},
        {"supportsFinishReason", Optional, bind<&OpenAICompat::supports_finish_reason>},
        {"requiresReasoningContentOnAssistantMessages", Optional,
         bind<&OpenAICompat::requires_reasoning_content_on_assistant_messages>},
        {"thinkingFormat", Optional, bind<&OpenAICompat::thinking_format>},
        {"maxTokensField", Optional, bind<&OpenAICompat::max_tokens_field>},
        {"vllmPriority", Optional, bind<&OpenAICompat::vllm_priority>},
        {"supportsMaxOutputTokens", Optional, bind<&OpenAICompat::supports_max_output_tokens>},
        {"forceAdaptiveThinking", Optional, bind<&OpenAICompat::force_adaptive_thinking>},
        {"supportsTemperature", Optional, bind<&OpenAICompat::supports_temperature>},
        {"supportsMidConvoEffort", Optional, bind<&OpenAICompat::supports_mid_convo_effort>},
        {"allowEmptySignature", Optional, bind<&OpenAICompat::allow_empty_signature>},
        {"sendSessionAffinityHeaders", Optional, bind<&OpenAICompat::send_session_affinity_headers>},
        {"sessionAffinityFormat", Optional, bind<&OpenAICompat::session_affinity_format>},
    };
    OpenAICompat compat;
    read_fields(n, compat, kFields, "struct OpenAICompat");
    return compat;
}

}  // namespace ralo_runtime::json

namespace ralo_ai::model {

namespace json = ralo_runtime::json;

Model read_model(const json::Node& node) {
    using json::Defaulted;
    using json::Optional;
    using json::Required;
    using json::bind;
    // Built once, on the first call, and shared by later ones. The api is taken as any string
    // here; only the models file reader compares it with kApis. The three maps use read_map
    // instead of bind, so a repeated key keeps its last value and a null thinking level stays in
    // the map as an entry.
    static const json::Field<Model> kFields[] = {
        {"id", Required, bind<&Model::id>},
        {"name", Defaulted, bind<&Model::name>},
        {"api", Required, bind<&Model::api>},
        {"provider", Required, bind<&Model::provider>},
        {"baseUrl", Required, bind<&Model::base_url>},
        {"reasoning", Defaulted, bind<&Model::reasoning>},
        {"input", Defaulted, bind<&Model::input>},
        {"cost", Defaulted, bind<&Model::cost>},
        {"promptCache", Optional, bind<&Model::prompt_cache>},
        {"contextWindow", Defaulted, bind<&Model::context_window>},
        {"maxTokens", Defaulted, bind<&Model::max_tokens>},
        {"compat", Optional, bind<&Model::compat>},
        {"thinkingLevelMap", Defaulted,
         [](Model& m, const json::Node& v) { m.thinking_level_map = read_map<std::optional<std::string>>(v); }},
        {"headers", Defaulted, [](Model& m, const json::Node& v) { m.headers = read_map<std::string>(v); }},
        {"samplingParams", Defaulted,
         [](Model& m, const json::Node& v) { m.sampling_params = read_map<json::Value>(v); }},
    };
    // Supplies the defaults for members the JSON leaves out: a context window of 128000, 16384
    // output tokens, text input, zero prices and no reasoning.
    Model model;
    json::read_fields(node, model, kFields, "struct Model");
    return model;
}

// Wraps the parsed value in a node so that it passes through the same table as JSON text; the
// returned model owns all its data.
Model model_from_json(const ralo_runtime::json::Value& value) { return read_model(json::Node(value)); }

}  // namespace ralo_ai::model
