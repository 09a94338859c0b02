#pragma once

// The session's own estimate of its context, which the window check of
// every request and the compaction check after every turn read: the usage
// of the last reply that reports it and the estimates of the messages
// after it. A service that reports no usage leaves every message after it
// to count, so counting them anew each turn would cost a long conversation
// more every turn; this count goes on from what it counted before while
// the store's kept context only grew since.

#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/session/manager.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ralo_coding::session_runner {

class ContextCount {
public:
    // estimate_context_tokens(compaction_estimate_messages(manager, false),
    // ratio), called with the store's lock held: read on from the messages
    // counted before when the store's kept context is the one they were
    // read from, else counted whole.
    std::uint64_t tokens(const session::manager::SessionManager& manager, double ratio);

private:
    std::mutex mu_;
    std::uint64_t of_ = 0;  // the kept context counted (SessionManager::kept_messages)
    std::size_t counted_ = 0;
    // The last message counted, held so that its record stays its own: a
    // copy of the store that went on another way has another record there.
    std::optional<compaction::AgentMessage> last_;
    compaction::ContextTally tally_;
};

}  // namespace ralo_coding::session_runner
