#pragma once

// The classifier path of a compaction: old tool output pruned instead of
// summarized, kept only when it pays.

#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/take.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ralo_coding::session_runner {

// Tries to prune the tool interactions among the first `bound` messages.
// True when the attempt was accepted: the entry was appended (or its append
// failed) and "compaction_end" was sent. False when pruning was abandoned
// without a word (no classifier credential, a classifier failure, too
// little saved, `token` cancelled before anything was stored, or `take`
// withdrawn by the compaction's caller before the entry was appended); the
// caller then looks at the token before it summarizes.
ralo_runtime::Task<std::optional<CompactionEnd>> compact_by_pruning(std::shared_ptr<AgentSession> session, std::vector<AgentMessage> messages,
                                                                  std::size_t bound, std::uint64_t tokens_before,
                                                                  bool automatic, ralo_runtime::CancellationToken token,
                                                                  ralo_runtime::Take take);

}  // namespace ralo_coding::session_runner
