#pragma once

// What request_context finds in a conversation, kept from one request to
// the next of the same lineage (a request whose ledger vouches that its
// messages continue the last one's unchanged), so that a request reads only
// the messages that are new: whether each transform leaves the request as
// it is depends on the messages one by one (a call id on the calls before
// it, a pairing on what came before, an image on its own data and the sum
// of the newer ones), and is followed message by message.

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

    // Whether request_context leaves `context` as it is for `target`, from
    // what the memo saw of the context's lineage and the messages new since;
    // nothing when no ledger vouches for the context (any other context
    // starts the memo anew when it next has one). Safe to call from several
    // threads.
    std::optional<bool> unchanged(const types::Context& context, const model::Model& target);

private:
    struct Scan;
    std::mutex mu_;
    std::unique_ptr<Scan> scan_;
};

}  // namespace ralo_ai::api
