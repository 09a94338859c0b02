#pragma once

// Pricing of token counts.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

namespace ralo_ai::api {

// Fills `usage`'s five cost parts and total_tokens from the model's prices
// (US dollars per million tokens). The price set is the tier with the
// largest threshold below input + cacheRead + cacheWrite (the later of equal
// thresholds), else the base prices. One-hour cache writes cost twice the
// input price. Earlier costs are overwritten.
void finalize_cost(types::Usage& usage, const model::Model& model) noexcept;

}  // namespace ralo_ai::api
