/*
 * Turns a tally kept between calls into a token estimate at the caller's ratio, adding only
 * messages not yet tallied; without a kept context, or with an inexact tally, everything is
 * counted anew.
 */
#include "ralo_coding/turn/context_count.hpp"

#include "ralo_coding/turn/after_turn.hpp"

#include <cassert>

namespace ralo_coding::session_runner {

namespace {

// The count read whole, which the kept one must equal.
std::uint64_t counted_whole(const session::manager::SessionManager& manager, double ratio) {
    return compaction::estimate_context_tokens(compaction_estimate_messages(manager, false), ratio);
}

}  // namespace

std::uint64_t ContextCount::tokens(const session::manager::SessionManager& manager, double ratio) {
    const auto kept = manager.kept_messages();
    if (!kept) return counted_whole(manager, ratio);
    const auto& messages = kept->messages;
    std::lock_guard lock(mu_);
    // With 5 counted and 7 present, the fifth must still be the record in last_, and two are
    // added; a shorter list or another id restarts from zero.
    const bool goes_on = kept->id == of_ && counted_ <= messages.size() &&
                         (counted_ == 0 || (last_ && messages[counted_ - 1].same_record(*last_)));
    if (!goes_on) {
        of_ = kept->id;
        counted_ = 0;
        last_.reset();
        tally_ = {};
    }
    for (; counted_ < messages.size(); ++counted_) tally_.add(messages[counted_]);
    if (counted_ > 0 && !(last_ && last_->same_record(messages[counted_ - 1]))) last_ = messages[counted_ - 1];
    // A context with a compaction summary is counted whole (see ContextTally).
    if (!tally_.exact()) return counted_whole(manager, ratio);
    const std::uint64_t tokens = tally_.tokens(ratio);
    // Without NDEBUG this recounts everything on each call, so the saving shows only with it.
    assert(tokens == counted_whole(manager, ratio));
    return tokens;
}

}  // namespace ralo_coding::session_runner
