#pragma once

// The catalog model record: identity, endpoint, limits, prices,
// thinking-level map, compatibility flags and per-model request extras.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_runtime/json/value.hpp"

#include "ralo_ai/types.hpp"

namespace ralo_ai::model {

// Dearer prices that apply to a reply whose prompt is larger than
// `input_tokens_above` tokens.
struct ModelCostTier {
    uint64_t input_tokens_above = 0;
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write = 0;

    bool operator==(const ModelCostTier&) const = default;
};

// Prices in US dollars per million tokens.
struct ModelCost {
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write = 0;
    std::vector<ModelCostTier> tiers;

    bool operator==(const ModelCost&) const = default;
};

// Prompt-cache retention times of the provider, in seconds.
struct PromptCache {
    std::optional<uint64_t> short_retention;  // "short"
    std::optional<uint64_t> long_retention;   // "long"

    bool operator==(const PromptCache&) const = default;
};

// Per-model adjustments of requests for providers that deviate from the
// plain form of their API kind; an absent member leaves the adapter's default.
struct OpenAICompat {
    std::optional<bool> supports_developer_role;
    std::optional<bool> supports_reasoning_effort;
    std::optional<bool> supports_usage_in_streaming;
    std::optional<bool> supports_finish_reason;
    std::optional<bool> requires_reasoning_content_on_assistant_messages;
    std::optional<std::string> thinking_format;
    std::optional<std::string> max_tokens_field;
    std::optional<int64_t> vllm_priority;
    std::optional<bool> supports_max_output_tokens;
    std::optional<bool> force_adaptive_thinking;
    std::optional<bool> supports_temperature;
    std::optional<bool> supports_mid_convo_effort;
    std::optional<bool> allow_empty_signature;
    std::optional<bool> send_session_affinity_headers;
    std::optional<std::string> session_affinity_format;

    bool operator==(const OpenAICompat&) const = default;

    // Each member of `over` that is present replaces this record's member.
    void overlay(const OpenAICompat& over);
};

// The api ids a model call can be made with: each has an adapter that the
// call is routed to (`stream_simple`). A models file names one of these.
inline constexpr std::string_view kApis[] = {
    "openai-completions", "openai-responses",     "openai-codex-responses", "azure-openai-responses",
    "anthropic-messages", "google-generative-ai", "google-vertex",          "vesk-messages",
    "bedrock-converse-stream", "cursor-agent",
};

// The input kinds a model accepts when its entry names none: ["text"].
std::vector<std::string> default_input();

struct Model {
    std::string id;
    std::string name;
    std::string api;
    std::string provider;
    std::string base_url;
    bool reasoning = false;
    std::vector<std::string> input = default_input();
    ModelCost cost;
    std::optional<PromptCache> prompt_cache;
    uint64_t context_window = 128000;
    uint64_t max_tokens = 16384;
    std::optional<OpenAICompat> compat;
    // Ordered by key bytes; a null value is an entry (the level is not offered).
    std::map<std::string, std::optional<std::string>> thinking_level_map;
    std::map<std::string, std::string> headers;
    std::map<std::string, ralo_runtime::json::Value> sampling_params;

    bool operator==(const Model&) const = default;

    // The thinking levels the model offers, ascending, possibly empty.
    std::vector<types::ThinkingLevel> supported_thinking_levels() const;
    // The level actually used for a request at `level`.
    types::ThinkingLevel map_thinking_level(types::ThinkingLevel level) const;
    // Whether the provider's fast service tier applies to this model.
    bool supports_fast_mode() const;
};

// JSON forms. Writers never fail; readers throw `ralo_runtime::Error` with the
// JSON reader's texts ("missing field `id`", "invalid type: ...").
ralo_runtime::json::Value to_json(const ModelCost& cost);
ralo_runtime::json::Value to_json(const ModelCostTier& tier);
ralo_runtime::json::Value to_json(const PromptCache& cache);
ralo_runtime::json::Value to_json(const OpenAICompat& compat);
ralo_runtime::json::Value to_json(const Model& model);
ralo_runtime::json::Value to_json(const std::vector<Model>& models);

// Reads a model from an already parsed JSON value (a built-in catalog entry).
Model model_from_json(const ralo_runtime::json::Value& value);

}  // namespace ralo_ai::model
