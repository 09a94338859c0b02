/*
 * Counts lineage ids up from 1; relaxed order suffices because only uniqueness matters.
 */
#include "ralo_ai/lineage.hpp"

#include <atomic>

namespace ralo_ai::types {

std::uint64_t new_lineage() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ralo_ai::types
