#pragma once

// A ledger as a request builder sets it: its lineage, and the count, request
// bytes and images of exactly these messages. Debug builds check those sums
// wherever a request is estimated, so a test's ledger must carry them too.

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/types.hpp"

#include <cstdint>
#include <span>

namespace ralo_ai::test_messages {

inline types::MessageLedger ledger_of(std::span<const types::Message> messages, std::uint64_t lineage) {
    types::MessageLedger ledger{lineage, messages.size(), 0};
    for (const auto& m : messages) {
        ledger.message_bytes += api::message_request_bytes(m);
        api::add_tally(ledger.images, api::message_image_tally(m));
    }
    return ledger;
}

}  // namespace ralo_ai::test_messages
