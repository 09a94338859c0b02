#pragma once

// The heart of a prompt run, shared by top-level prompts and child turns.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <memory>

namespace ralo_coding::session_runner {

class AgentSession;
class PromptModeCell;

// Runs the session's agent loop once its user message is stored and the
// session is marked running: a failed attempt whose error is transient is
// retried after a backoff (each retry announced to the session's listener,
// the failed replies left out of the next attempt's context) while retries
// are enabled and left; after the last attempt the context is compacted
// when it outgrew its budget. Cancelling `token` ends the retry wait and
// rules out another attempt and the compaction.
ralo_runtime::Task<void> run_prompt_attempts(std::shared_ptr<AgentSession> session,
                                             ralo_runtime::CancellationToken token,
                                             std::shared_ptr<PromptModeCell> mode);

// base × 2^n milliseconds, or `cap` when smaller or when the product does
// not fit 64 bits.
std::uint64_t retry_delay_ms(std::uint64_t base, std::uint32_t n, std::uint64_t cap) noexcept;

}  // namespace ralo_coding::session_runner
