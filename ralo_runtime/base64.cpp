#include "ralo_runtime/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ralo_runtime {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in slices that are a
    // multiple of three bytes, so only the last one is padded.
    constexpr std::size_t slice = 3 * 1024 * 1024;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const std::size_t n = std::min(slice, bytes.size() - at);
        const std::size_t old = out.size();
        out.resize(old + (n + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                            static_cast<int>(n));
        out.resize(old + static_cast<std::size_t>(written));
    }
    return out;
}

}  // namespace ralo_runtime
