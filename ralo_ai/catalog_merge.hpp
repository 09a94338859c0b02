#pragma once

// Merging one built-in catalog text into a registry: the parse, the choice of
// model entries, the Mistral rewrite and the base-URL placeholders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_ai/registry.hpp"

namespace ralo_ai::registry {

// Parses `text` (API kind -> entry key -> entry), visits groups and entries in
// ascending key-byte order and gives every chat or untyped entry as a model,
// in that order, with the Mistral rewrite applied (base-URL placeholders
// left open). Throws "parse generated Vesk model catalog" or "parse chat
// model {key}" over the reader's error.
std::vector<model::Model> read_catalog_text(std::string_view text);

// `read_catalog_text`, each model fixed up by `fix_up_builtin` and upserted.
void merge_catalog_text(Registry& registry, std::string_view text);

// Applies the Mistral rewrite to `model`, then fills its base-URL
// placeholders from `provider_env`.
void fix_up_builtin(model::Model& model);

// The Mistral rewrite alone (it does not depend on the environment).
void rewrite_builtin(model::Model& model);

// Looks up a provider setting (`provider_env` or a cache of it).
using SettingLookup = std::function<std::optional<std::string>(std::string_view provider, std::string_view name)>;

// Fills the base-URL placeholders of `model` from `lookup`; whether anything
// changed.
bool fill_base_url_placeholders(model::Model& model, const SettingLookup& lookup);

}  // namespace ralo_ai::registry
