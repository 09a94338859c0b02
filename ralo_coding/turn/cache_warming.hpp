#pragma once

// The decisions of the prompt-cache warming task: when a wait overran the
// cache's retention, and whether one more warm request still pays.

#include "ralo_ai/model.hpp"

#include <chrono>
#include <cstdint>

namespace ralo_coding::session_runner {

// The longest a wait for the next warm request may take before the cache
// counts as expired: halfway between the delay and the retention (just the
// delay when the retention is shorter).
std::chrono::milliseconds warming_overrun_limit(std::chrono::milliseconds delay, std::chrono::milliseconds ttl);

// The expected saving of one warm request in US dollars: what a cache miss
// costs over a cache read of `prompt_tokens`, weighted by how likely the
// cache is needed (fully while a run is in progress, 0.15 while idle), less
// the warm request itself. Warming goes on while this is at least 0.05.
double warming_saving(const ralo_ai::model::Model& model, std::uint64_t prompt_tokens, bool running);

inline constexpr double kWarmingMinSaving = 0.05;

}  // namespace ralo_coding::session_runner
