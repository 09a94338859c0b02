#pragma once

// Lineage ids of message ledgers (types::MessageLedger). One request memo
// follows lineages of several makers of requests (a conversation's request
// builder, the request fitting that changes its messages), so every id
// comes from this one count: two makers never hand out the same id.

#include <cstdint>

namespace ralo_ai::types {

// A lineage id nothing else in this process uses; never 0.
std::uint64_t new_lineage() noexcept;

}  // namespace ralo_ai::types
