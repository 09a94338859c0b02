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

    // The request body: `head`, then the texts of `messages`,
    // comma-separated (after a comma when `after_item`, `head` ending with
    // an item, and anything is written), then `tail`. `key` names the
    // adapter and every setting that changes a message's text; texts
    // recorded under another key are dropped. Safe to call from several
    // threads.
    //
    // With `ledger` (the request's own, covering exactly `messages`), a
    // request of the lineage the texts were made for reuses them without
    // comparing the messages: the builder vouches that they continue the
    // earlier ones unchanged, and no copy of them is kept. Debug builds
    // still keep the copies and check that they are the same. A ledger of a
    // lineage that went on from the start of the texts' own (its `base`)
    // reuses the texts of that start in the same way.
    //
    // The texts are kept in the body itself, the memo's one buffer: the next
    // body is written over it in place (the texts kept stay where they are)
    // once nothing holds it any more (its transfer ended), its head is the
    // same and it has room for the whole body, else into a new buffer that
    // the memo keeps instead, with room for an eighth more. So a long
    // conversation's request text is held once, not once in the memo and
    // again in the body, with room beyond it of an eighth of it at most
    // (not the doubling of a growing string), and one buffer grows with it
    // instead of a new one each call, which the allocator would keep a hole
    // of on every thread that ever built one.
    //
    // With `tail_item`, `tail` begins with an item of the same list (one the
    // caller writes anew each call): it goes after a comma when an item comes
    // before it. A writer that throws leaves the memo empty, not half made.
    std::shared_ptr<const std::string> compose(std::string_view head, bool after_item, std::string_view key,
                                               std::span<const types::Message> messages,
                                               const EntryWriter& write_entry, const types::MessageLedger* ledger,
                                               std::string_view tail, bool tail_item = false);
    // What the request fitting found in the conversation's messages
    // (request_context), kept beside their texts.
    api::FittingMemo& fitting() noexcept { return fitting_; }

private:
    api::FittingMemo fitting_;
    std::mutex mu_;
    std::string key_;
    std::uint64_t lineage_ = 0;  // the texts' lineage; 0 when they were made without a ledger
    // The messages the texts were made from, for requests that come without
    // a ledger; empty (outside debug builds) while a lineage is followed.
    std::vector<types::Message> messages_;
    // End of the items up to each message, counted from items_at_ in body_.
    std::vector<std::size_t> ends_;
    std::shared_ptr<std::string> body_;  // the last body; the items of messages_ start at items_at_
    std::size_t items_at_ = 0;
};

// Whether the two messages are the same down to the bytes a request would
// carry: as operator==, and JSON values (tool-call arguments, tool-result
// details) of the same type, member order and bits.
bool same_message(const types::Message& a, const types::Message& b);

}  // namespace ralo_ai::stream
