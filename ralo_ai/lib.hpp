#pragma once

// Small text helpers shared by the provider adapters.

#include <string>
#include <string_view>

namespace ralo_ai {

// An error text for display: `text` without surrounding Unicode white
// space; up to 600 bytes unchanged, otherwise the characters that begin
// before byte 600 followed by "…".
std::string truncate_err(std::string_view text);

}  // namespace ralo_ai
