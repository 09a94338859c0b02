// The constant tables the registry builds its built-in models from must hold
// exactly what the catalog reader makes of the catalog texts: the tables are
// written by a separate build script, and this is where the two meet.

#include "ralo_ai/catalog_data.hpp"
#include "ralo_ai/catalog_merge.hpp"
#include "ralo_ai/catalog_tables.hpp"

#include <gtest/gtest.h>

#include <string>

namespace catalog_tables_test {

TEST(CatalogTables, EveryCatalogMatchesTheReader) {
    const auto rows = ralo_ai::catalog::builtin_catalog_rows();
    const auto& texts = ralo_ai::catalog::BUILTIN_CATALOGS;
    ASSERT_EQ(rows.size(), texts.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(texts[i].provider));
        EXPECT_EQ(rows[i].provider, texts[i].provider);
        auto from_tables = ralo_ai::catalog::builtin_models(rows[i]);
        for (auto& m : from_tables) ralo_ai::registry::rewrite_builtin(m);
        const auto from_text = ralo_ai::registry::read_catalog_text(texts[i].text);
        ASSERT_EQ(from_tables.size(), from_text.size());
        for (std::size_t m = 0; m < from_text.size(); ++m) {
            // One model at a time, so a difference names its model.
            EXPECT_EQ(from_tables[m], from_text[m]) << from_text[m].id;
        }
        total += from_text.size();
    }
    EXPECT_GT(total, 1000u);
}

}  // namespace catalog_tables_test
