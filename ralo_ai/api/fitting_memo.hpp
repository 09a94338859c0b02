#pragma once

// What request_context finds in a conversation, kept from one request to
// the next of the same lineage (a request whose ledger vouches that its
// messages continue the last one's unchanged), so that a request reads only
// the messages that are new: whether each transform leaves the request as
// it is depends on the messages one by one (a call id on the calls before
// it, a pairing on what came before, an image on its own data and the sum
// of the newer ones), and is followed message by message.
//
// Where only the call ids change (a service that numbers its calls anew
// every turn, another provider's ids), the messages as sent are kept too:
// an id, like the message it is in, depends only on what came before, so
// a request fits only its new messages and reuses the earlier ones as the
// last request sent them. That context carries a ledger of its own
// lineage, so what follows it (the request memo) reads only its new
// messages as well.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace ralo_ai::api {

class FittingMemo {
public:
    FittingMemo();
    ~FittingMemo();
    FittingMemo(const FittingMemo&) = delete;
    FittingMemo& operator=(const FittingMemo&) = delete;

    // What the memo tells of a request.
    struct Fitting {
        // Whether the memo could tell; when not (no ledger vouches for the
        // context, or the images, the pairing, a reply's provider data or a
        // signature change it), the whole context is fitted instead.
        bool known = false;
        // When known: the context as request_context gives it, or nothing
        // when that is the context itself.
        std::optional<types::Context> context;
    };

    // What request_context gives `context` for `target`, from what the memo
    // saw of the context's lineage and the messages new since. Any context
    // without a ledger starts the memo anew when one next has one. Safe to
    // call from several threads.
    Fitting fitted(const types::Context& context, const model::Model& target);

private:
    struct Scan;
    // The scan of `context`'s lineage, with its new messages read; none
    // without a ledger. Called with mu_ held.
    Scan* scanned(const types::Context& context, const model::Model& target);

    std::mutex mu_;
    std::unique_ptr<Scan> scan_;
};

}  // namespace ralo_ai::api
