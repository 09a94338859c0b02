#pragma once

// Runs one prompt as turns: a model call, then the tool calls of its reply,
// again and again while the reply calls tools or steering and follow-up
// messages arrive. Everything the caller wants to influence reaches the loop
// through the hooks of its configuration.

#include "ralo_agent/config.hpp"
#include "ralo_agent/tool_batch.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <optional>
#include <span>
#include <vector>

namespace ralo_agent::agent_loop {

using config::TurnUpdate;
using message::AgentMessage;
using ralo_ai::types::AssistantMessage;

// Runs the loop on a context that already holds the prompt and returns the
// messages the run added. Never fails: a failed model call is the last
// returned message (stop reason error or aborted), a failed tool an error
// result. Emits agent_start and turn_start first and agent_end last.
ralo_runtime::Task<std::vector<AgentMessage>> run_agent_loop_continue(AgentContext context, AgentLoopConfig config,
                                                                      ralo_runtime::CancellationToken cancel,
                                                                      AgentEventSink sink);

// The turns themselves, on state the caller owns and keeps alive while it
// awaits (the caller awaits at once). `first_turn_started`: the caller has
// emitted the first turn_start itself.
ralo_runtime::Task<void> run_loop(AgentContext& context, std::vector<AgentMessage>& new_messages,
                                  AgentLoopConfig& config, ralo_runtime::CancellationToken cancel,
                                  const AgentEventSink& sink, bool first_turn_started);

// Applies model, thinking level and fast-mode flag of `update` to `config`,
// then calls its on_applied callback; returns its replacement context.
std::optional<AgentContext> apply_turn_update(AgentLoopConfig& config, TurnUpdate update);

// The results of a reply cut off at the output-token limit: none of its
// calls runs, each gets an error result asking for a complete re-issue.
BatchOutcome fail_truncated_batch(std::span<const ToolCall> tool_calls, const AgentEventSink& sink);

}  // namespace ralo_agent::agent_loop
