#pragma once

#include <string>
#include <string_view>

namespace ralo_runtime {

// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace ralo_runtime
