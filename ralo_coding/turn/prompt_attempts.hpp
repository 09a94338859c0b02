#pragma once

// The heart of a prompt run, shared by top-level prompts and child turns.

#include "ralo_coding/compaction/compaction_summary.hpp"
#include "ralo_coding/settings/settings.hpp"

#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace ralo_coding::session_runner {

class AgentSession;
class PromptModeCell;

// Runs the session's agent loop once its user message is stored and the
// session is marked running: a failed attempt whose error is transient is
// retried after a wait (retry_wait_ms; each retry announced to the session's listener,
// the failed replies left out of the next attempt's context) while retries
// are enabled and left, counting failures in a row (an attempt that got a
// reply through starts the count again); after the last attempt the context is compacted
// when it outgrew its budget. Cancelling `token` ends the retry wait and
// rules out another attempt and the compaction.
ralo_runtime::Task<void> run_prompt_attempts(std::shared_ptr<AgentSession> session,
                                             ralo_runtime::CancellationToken token,
                                             std::shared_ptr<PromptModeCell> mode);

// base × 2^n milliseconds, or `cap` when smaller or when the product does
// not fit 64 bits.
std::uint64_t retry_delay_ms(std::uint64_t base, std::uint32_t n, std::uint64_t cap) noexcept;

// The wait before retry `n` (0 for the first): the longer of the backoff
// (retry_delay_ms, bounded by `maxAgentDelayMs`) and the wait the failed
// answer asked for. None when that ask is beyond `maxAgentDelayMs`: the run
// then ends with the service's refusal, since an earlier attempt would
// meet the same refusal.
std::optional<std::uint64_t> retry_wait_ms(const settings::RetrySettings& retry, std::uint32_t n,
                                           std::optional<std::uint64_t> asked_ms) noexcept;

// The wait before the next attempt of a model call that failed with
// `failed`, after `made` retries of it in a row: none when retries are off
// or spent, the failure does not pass (is_transient), the call was
// cancelled, or the service asks for a wait beyond `maxAgentDelayMs`.
std::optional<std::uint64_t> next_retry_wait(const settings::RetrySettings& retry, std::uint32_t made,
                                             const ralo_ai::types::AssistantMessage& failed, bool cancelled);

// One retry of a failed model call by that rule, with the session's
// settings as they are now: the listener is told ("retry", attempt `made` +
// 1) and the wait spent, racing `token`. True when the call is to be made
// again; false when it may not, or the token ended the wait.
ralo_runtime::Task<bool> wait_to_retry(std::shared_ptr<AgentSession> session, ralo_runtime::CancellationToken token,
                                       std::uint32_t made, ralo_ai::types::AssistantMessage failed);

// The retry of a summary request (compaction, branch summary) as model
// calls of `session` are retried (wait_to_retry).
compaction::SummaryRetry summary_retry(std::shared_ptr<AgentSession> session, ralo_runtime::CancellationToken token);

}  // namespace ralo_coding::session_runner
