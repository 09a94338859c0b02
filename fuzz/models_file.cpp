// The user models file reader: any text reads as a catalog or fails with an
// error; a catalog that reads builds its models.

#include "ralo_ai/models_file.hpp"

#include "ralo_runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto file = ralo_ai::registry::parse_catalog_file(text);
        for (const auto& [id, provider] : file.providers) {
            for (const auto& entry : provider.models) (void)ralo_ai::registry::build_model(id, provider, entry);
        }
    } catch (const ralo_runtime::Error&) {
    }
    return 0;
}
