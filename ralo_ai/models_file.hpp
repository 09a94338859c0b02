#pragma once

// The user models file (`~/.ralo/agent/models.json`): providers and models
// that extend or replace the built-in catalog, and per-provider credential
// settings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_ai/model.hpp"

namespace ralo_ai::registry {

// A model entry; absent members fall back to the provider entry or to the
// model defaults.
struct CatalogModel {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> api;
    std::optional<std::string> base_url;
    std::optional<bool> reasoning;
    std::optional<std::vector<std::string>> input;
    std::optional<uint64_t> context_window;
    std::optional<uint64_t> max_tokens;
    std::optional<model::ModelCost> cost;
    std::optional<model::PromptCache> prompt_cache;
    std::optional<model::OpenAICompat> compat;
    std::map<std::string, std::optional<std::string>> thinking_level_map;
    std::map<std::string, ralo_runtime::json::Value> sampling_params;
    std::map<std::string, std::string> headers;
};

struct CatalogProvider {
    std::string base_url;
    std::string api;
    std::optional<std::string> name;
    std::optional<std::string> api_key;
    std::optional<std::string> auth_provider;
    std::optional<model::OpenAICompat> compat;
    std::map<std::string, std::string> headers;
    std::vector<CatalogModel> models;
};

struct CatalogFile {
    // Provider id to entry; a repeated id keeps its last entry.
    std::map<std::string, CatalogProvider> providers;
};

// Parses a models file. Throws `ralo_runtime::Error` "parse model catalog"
// over the reader's error, which ends with its line and column. String values
// of the file are never quoted in the error (they may be keys).
CatalogFile parse_catalog_file(std::string_view text);

// The model that `entry` of provider `provider_id` describes.
model::Model build_model(const std::string& provider_id, const CatalogProvider& provider, const CatalogModel& entry);

}  // namespace ralo_ai::registry
