#include "ralo_ai/catalog_data.hpp"

#include <iterator>

namespace ralo_ai::catalog {

namespace {
// Written at build time from the catalog files, in registry order.
#include "builtin_catalogs.inc"
}  // namespace

static_assert(std::size(GENERATED_CATALOGS) == 44, "the build embeds every built-in catalog");

constinit const std::array<BuiltinCatalog, 44> BUILTIN_CATALOGS = std::to_array(GENERATED_CATALOGS);

}  // namespace ralo_ai::catalog
