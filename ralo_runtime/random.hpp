#pragma once

// Random bytes from the kernel's generator (getrandom) and random
// identifiers made of them.

#include <cstddef>
#include <string>

namespace ralo_runtime {

void random_bytes(unsigned char* out, std::size_t n);

// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

// A random UUID version 4 in its lower-case hyphenated 36-character form.
std::string uuid_v4();

}  // namespace ralo_runtime
