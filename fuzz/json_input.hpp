#pragma once

// The fuzz input as a JSON document, or nothing when the bytes are not
// JSON the strict reader accepts (an ordinary outcome for a fuzz input).

#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

inline std::optional<ralo_runtime::json::Value> json_input(const std::uint8_t* data, std::size_t size) {
    try {
        return ralo_runtime::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ralo_runtime::json::ReadError&) {
        return std::nullopt;
    }
}
