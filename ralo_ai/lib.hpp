#pragma once

// Small text helpers shared by the provider adapters.

#include "ralo_runtime/secret_mask.hpp"

#include <string>
#include <string_view>

namespace ralo_ai {

// An error text for display: `text` without surrounding Unicode white
// space; up to 600 bytes unchanged, otherwise the characters that begin
// before byte 600 followed by "…".
std::string truncate_err(std::string_view text);

// What a text from outside (a server's answer, a process's output) shows:
// every secret `hidden` knows replaced first, then shortened as
// truncate_err does. Never the other way round: a cut through a secret
// leaves pieces no mask would know.
std::string masked_err(std::string_view text, const ralo_runtime::SecretMask& hidden);

}  // namespace ralo_ai
