#pragma once

// One turn of a child session (a sub-agent or a workflow's agent call): the
// prompt run's steps applied to the child, an optional watcher that aborts
// the child on a time limit or a cancellation, the usage the turn caused
// rolled up into the parent, and the outcome read from the child's
// transcript.

#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::child_turn {

using ralo_ai::types::Usage;

// The states of a child agent; queued and running are busy, the other three
// finished.
enum class AgentStatus : std::uint8_t { Queued, Running, Completed, Failed, Interrupted };

// "queued", "running", "completed", "failed", "interrupted".
std::string_view status_text(AgentStatus status) noexcept;
bool is_finished(AgentStatus status) noexcept;

// What a finished turn produced: completed with `result`, or failed or
// interrupted with `error`.
struct TurnOutcome {
    AgentStatus status = AgentStatus::Failed;
    std::optional<std::string> result;
    std::optional<std::string> error;
    friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

// The outcome of the child's last turn, from the last assistant message of
// its current branch.
TurnOutcome turn_outcome(session_runner::AgentSession& child);

// What `after` adds to `before`, field by field and never below zero;
// reasoning as `after` has it (a difference when `before` has one too), the
// cache-read flag of `after`.
Usage usage_delta(const Usage& before, const Usage& after);

// Asked once the child's fresh run token is in place: true stops the run
// (an interrupt that landed while the turn was starting).
using StopCheck = ralo_runtime::SharedFn<bool()>;

// Runs one prompt of `child` to its end and adds the usage it caused to the
// parent when the parent still exists. With a time limit or a token a
// watcher aborts the child when either fires. A child that is already
// running gets the prompt as steering instead, and the outcome is read at
// once. Never fails.
ralo_runtime::Task<std::pair<Usage, TurnOutcome>> run_child_turn(
    std::weak_ptr<session_runner::AgentSession> parent, std::shared_ptr<session_runner::AgentSession> child,
    std::string prompt, std::optional<std::uint64_t> timeout_ms, std::optional<ralo_runtime::CancellationToken> cancel,
    StopCheck stop = {});

}  // namespace ralo_coding::child_turn
