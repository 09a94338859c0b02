#pragma once

// The request-body text of the messages of earlier model calls of one
// conversation. A caller keeps one memo from call to call (StreamOptions)
// and an adapter converts and serialises only the messages that are new
// since the last call: a tool loop then costs the same per call at its
// hundredth turn as at its first, apart from copying bytes.
//
// A message's text is reused only while the message is exactly the one it
// was made from (JSON values compared by type, member order and bits, not
// as values), so any context may be passed: a history that was changed,
// cut or reordered only loses the reuse from the first difference on.

#include "ralo_ai/api/fitting_memo.hpp"
#include "ralo_ai/types.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::stream {

class RequestMemo {
public:
    // Writes the request text of one message (possibly nothing, possibly
    // several comma-separated items) at the end of `out`.
    using EntryWriter = std::function<void(std::string& out, const types::Message& message)>;

    // Appends the texts of `messages` to `out`, comma-separated, with a
    // comma first when `after_item` (`out` ends with an item) and anything
    // is written. `key` names the adapter and every setting that changes a
    // message's text; texts recorded under another key are dropped. Safe
    // to call from several threads.
    //
    // With `ledger` (the request's own, covering exactly `messages`), a
    // request of the lineage the texts were made for reuses them without
    // comparing the messages: the builder vouches that they continue the
    // earlier ones unchanged, and no copy of them is kept. Debug builds
    // still keep the copies and check that they are the same.
    //
    // `out` is grown once, to hold the texts and `room_after` more bytes:
    // a body of a long conversation is large, and growing it twice as it
    // is written leaves the allocator a chunk of twice its size each time.
    void append_entries(std::string& out, bool after_item, std::string_view key,
                        std::span<const types::Message> messages, const EntryWriter& write_entry,
                        const types::MessageLedger* ledger = nullptr, std::size_t room_after = 0);

    // A buffer to build the next request body in: the last one, emptied,
    // when nothing holds it any more (its transfer ended), else a new one,
    // kept for the next call. One buffer that grows with the conversation
    // instead of a new one at each call, which the allocator would keep a
    // hole of on every thread that ever built one.
    std::shared_ptr<std::string> body_buffer();

    // What the request fitting found in the conversation's messages
    // (request_context), kept beside their texts.
    api::FittingMemo& fitting() noexcept { return fitting_; }

private:
    api::FittingMemo fitting_;
    std::mutex body_mu_;
    std::shared_ptr<std::string> body_;
    std::mutex mu_;
    std::string key_;
    std::uint64_t lineage_ = 0;  // the texts' lineage; 0 when they were made without a ledger
    // The messages the texts were made from, for requests that come without
    // a ledger; empty (outside debug builds) while a lineage is followed.
    std::vector<types::Message> messages_;
    std::vector<std::size_t> ends_;         // end of the items up to each message in text_
    std::string text_;                      // the items of messages_, comma-separated
};

// Whether the two messages are the same down to the bytes a request would
// carry: as operator==, and JSON values (tool-call arguments, tool-result
// details) of the same type, member order and bits.
bool same_message(const types::Message& a, const types::Message& b);

}  // namespace ralo_ai::stream
