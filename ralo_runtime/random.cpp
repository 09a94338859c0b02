#include "ralo_runtime/random.hpp"

#include "ralo_runtime/hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace ralo_runtime {

// Straight from the kernel rather than a library generator: pool threads may
// still ask for identifiers while the process exits, after a library's exit
// handler has freed its generator's state.
void random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got > 0) {
            out += got;
            n -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (n == 0) return;
    thread_local std::random_device device;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

std::string random_hex(std::size_t n) {
    std::string bytes(n, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
    return hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace ralo_runtime
