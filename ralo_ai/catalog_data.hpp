#pragma once

#include <array>
#include <string_view>

namespace ralo_ai::catalog {

// One built-in provider catalog: the provider id and the catalog's JSON text.
struct BuiltinCatalog {
    std::string_view provider;
    std::string_view text;
};

// The built-in catalog texts, compiled into the library from ralo_ai/catalogs/
// for the tests and tools that read them as JSON; the registry builds its
// models from the constant tables of catalog_tables.hpp instead.
// Their order is the order of the built-in models in every registry.
extern const std::array<BuiltinCatalog, 44> BUILTIN_CATALOGS;

}  // namespace ralo_ai::catalog
