// Writers of the model record's JSON form. Members keep the declaration
// order; the three maps are written in key order and only when non-empty.

#include "ralo_ai/model.hpp"

namespace ralo_ai::model {
namespace {

using Json = ralo_runtime::json::Value;

// Writes an absent value as JSON null instead of leaving the member out. A caller that wants the
// member omitted has to test the optional itself, as the prompt cache writer does.
template <class T>
Json optional_value(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Also the initial value of Model::input, so a model read or built without an input list accepts
// text only.
std::vector<std::string> default_input() { return {"text"}; }

// Works in place and can only add or replace: an absent member of `over` never clears one that is
// set here. Each member is named by hand, so a new field of the record needs a line here as well
// as in the JSON writer and the reader's table, or it is silently skipped.
void OpenAICompat::overlay(const OpenAICompat& over) {
    auto take = [](auto& mine, const auto& theirs) {
        // Tests presence, not the value: a present false replaces true. With supports_temperature
        // true here and false in `over`, the result is false.
        if (theirs) mine = theirs;
    };
    take(supports_developer_role, over.supports_developer_role);
    take(supports_reasoning_effort, over.supports_reasoning_effort);
    take(supports_usage_in_streaming, over.supports_usage_in_streaming);
    take(supports_finish_reason, over.supports_finish_reason);
    take(requires_reasoning_content_on_assistant_messages, over.requires_reasoning_content_on_assistant_messages);
    take(thinking_format, over.thinking_format);
    take(max_tokens_field, over.max_tokens_field);
    take(vllm_priority, over.vllm_priority);
    take(supports_max_output_tokens, over.supports_max_output_tokens);
    take(force_adaptive_thinking, over.force_adaptive_thinking);
    take(supports_temperature, over.supports_temperature);
    take(supports_mid_convo_effort, over.supports_mid_convo_effort);
    take(allow_empty_signature, over.allow_empty_signature);
    take(send_session_affinity_headers, over.send_session_affinity_headers);
    take(session_affinity_format, over.session_affinity_format);
}

// All five members are written, zeros included, so a tier without cache prices shows them as 0.
Json to_json(const ModelCostTier& tier) {
    Json out = Json::object();
    out["inputTokensAbove"] = tier.input_tokens_above;
    out["input"] = tier.input;
    out["output"] = tier.output;
    out["cacheRead"] = tier.cache_read;
    out["cacheWrite"] = tier.cache_write;
    return out;
}

Json to_json(const ModelCost& cost) {
    Json out = Json::object();
    out["input"] = cost.input;
    out["output"] = cost.output;
    out["cacheRead"] = cost.cache_read;
    out["cacheWrite"] = cost.cache_write;
    // The tiers are left out when there are none; the reader does not require the member, so the
    // cost reads back with an empty list. Their order in the vector is kept.
    if (!cost.tiers.empty()) {
        Json tiers = Json::array();
        for (const auto& tier : cost.tiers) tiers.push_back(to_json(tier));
        out["tiers"] = std::move(tiers);
    }
    return out;
}

// Absent times are omitted, so a cache record with neither time becomes an empty object, which
// still differs from a model with no record.
Json to_json(const PromptCache& cache) {
    Json out = Json::object();
    if (cache.short_retention) out["short"] = *cache.short_retention;
    if (cache.long_retention) out["long"] = *cache.long_retention;
    return out;
}

// Unlike the prompt cache, every member appears: a record with nothing set gives fifteen nulls.
// The keys must stay the same as those in the reader's table, since nothing else ties the two
// together.
Json to_json(const OpenAICompat& c) {
    Json out = Json::object();
    out["supportsDeveloperRole"] = optional_value(c.supports_developer_role);
    out["supportsReasoningEffort"] = optional_value(c.supports_reasoning_effort);
    out["supportsUsageInStreaming"] = optional_value(c.supports_usage_in_streaming);
    out["supportsFinishReason"] = optional_value(c.supports_finish_reason);
    out["requiresReasoningContentOnAssistantMessages"] =
        optional_value(c.requires_reasoning_content_on_assistant_messages);
    out["thinkingFormat"] = optional_value(c.thinking_format);
    out["maxTokensField"] = optional_value(c.max_tokens_field);
    out["vllmPriority"] = optional_value(c.vllm_priority);
    out["supportsMaxOutputTokens"] = optional_value(c.supports_max_output_tokens);
    out["forceAdaptiveThinking"] = optional_value(c.force_adaptive_thinking);
    out["supportsTemperature"] = optional_value(c.supports_temperature);
    out["supportsMidConvoEffort"] = optional_value(c.supports_mid_convo_effort);
    out["allowEmptySignature"] = optional_value(c.allow_empty_signature);
    out["sendSessionAffinityHeaders"] = optional_value(c.send_session_affinity_headers);
    out["sessionAffinityFormat"] = optional_value(c.session_affinity_format);
    return out;
}

// Scalars, the input list and the cost are written even at their defaults, so the output does not
// depend on what a reader would assume for a missing member.
Json to_json(const Model& m) {
    Json out = Json::object();
    out["id"] = m.id;
    out["name"] = m.name;
    out["api"] = m.api;
    out["provider"] = m.provider;
    out["baseUrl"] = m.base_url;
    out["reasoning"] = m.reasoning;
    out["input"] = m.input;
    out["cost"] = to_json(m.cost);
    if (m.prompt_cache) out["promptCache"] = to_json(*m.prompt_cache);
    out["contextWindow"] = m.context_window;
    out["maxTokens"] = m.max_tokens;
    // Tests whether the record exists, not whether it sets anything; an empty one is still
    // written.
    if (m.compat) out["compat"] = to_json(*m.compat);
    if (!m.thinking_level_map.empty()) {
        Json map = Json::object();
        // A null entry has to be written, not dropped. It withholds a level below XHigh, and
        // without the entry supported_thinking_levels would offer that level again.
        for (const auto& [level, value] : m.thinking_level_map) map[level] = optional_value(value);
        out["thinkingLevelMap"] = std::move(map);
    }
    if (!m.headers.empty()) {
        Json map = Json::object();
        for (const auto& [name, value] : m.headers) map[name] = value;
        out["headers"] = std::move(map);
    }
    if (!m.sampling_params.empty()) {
        Json map = Json::object();
        for (const auto& [name, value] : m.sampling_params) map[name] = value;
        out["samplingParams"] = std::move(map);
    }
    return out;
}

// Gives an array in the order of the vector; no models give an empty array, not null.
Json to_json(const std::vector<Model>& models) {
    Json out = Json::array();
    for (const auto& m : models) out.push_back(to_json(m));
    return out;
}

}  // namespace ralo_ai::model
