#pragma once

// Bytes as lower-case hexadecimal digits, two per byte.

#include <cstddef>
#include <string>

namespace ralo_runtime {

inline std::string hex_lower(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace ralo_runtime
