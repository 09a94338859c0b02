#pragma once

// The built-in models as constant tables written at build time from the
// catalog files (catalogs/tables.py), so that the first registry load of a
// process builds model records without parsing any JSON.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ralo_ai/model.hpp"

namespace ralo_ai::catalog {

// One built-in catalog's models: `count` rows starting at `first`.
struct CatalogRows {
    std::string_view provider;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// The built-in catalogs, in registry order.
std::span<const CatalogRows> builtin_catalog_rows();

// The models of rows [first, first + count), each as the catalog reader would
// give it (before the reader's own rewriting of built-in entries).
std::vector<model::Model> builtin_models(const CatalogRows& rows);

// How many catalogs `builtin_models` has built in this process, so that a
// test can see what a look-up built.
std::size_t builtin_models_calls() noexcept;

// The base URL of row `i` of `rows` as the table holds it, without building
// the model.
std::string_view builtin_base_url(const CatalogRows& rows, std::size_t i);

}  // namespace ralo_ai::catalog
