/*
 * Supplies random bytes from OpenSSL, with std::random_device as the fallback, and builds version
 * 4 UUID strings from them.
 */
#include "ralo_runtime/random.hpp"

#include "ralo_runtime/openssl_init.hpp"

#include <openssl/rand.h>

#include <random>

namespace ralo_runtime {

void random_bytes(unsigned char* out, std::size_t n) {
    init_openssl();
    // Only a result of 1 means success; otherwise the whole buffer is filled again from the
    // device, one byte per draw.
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    thread_local std::random_device device;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace ralo_runtime
