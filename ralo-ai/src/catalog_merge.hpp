#pragma once

// Merging one built-in catalog text into a registry: the parse, the choice of
// model entries, the Mistral rewrite and the base-URL placeholders.

#include <string_view>

#include "ralo_ai/registry.hpp"

namespace ralo_ai::registry {

// Parses `text` (API kind -> entry key -> entry), visits groups and entries in
// ascending key-byte order and upserts every chat or untyped entry as a
// model. Throws "parse generated Vesk model catalog" or "parse chat model
// {key}" over the reader's error.
void merge_catalog_text(Registry& registry, std::string_view text);

// Applies the Mistral rewrite to `model`, then fills its base-URL
// placeholders from `provider_env`.
void fix_up_builtin(model::Model& model);

}  // namespace ralo_ai::registry
