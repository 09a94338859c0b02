// The salvage parser never fails; what it gives is a value the writers write
// and the strict reader reads back equal.

#include "ralo_ai/json_salvage.hpp"

#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace json = ralo_runtime::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = ralo_ai::json_salvage::parse_salvage(text);
    if (value && !json::equal(json::parse(json::to_compact(*value)), *value)) std::abort();
    return 0;
}
