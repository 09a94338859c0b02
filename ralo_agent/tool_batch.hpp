#pragma once

// Runs the tool calls of one assistant reply, one after another or each in
// a task of its own, and turns their outcomes into tool-result messages in
// call order. Every problem becomes the error result of the call concerned;
// every call that was announced gets exactly one end event and, when it has
// an id, one tool-result message.

#include "ralo_agent/config.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <ranges>
#include <span>
#include <variant>
#include <vector>

namespace ralo_agent::agent_loop {

using config::AgentContext;
using config::AgentEventSink;
using config::AgentLoopConfig;
using ralo_ai::types::ToolCall;
using ralo_ai::types::ToolResultMessage;
using tool::AgentToolRef;
using tool::Json;
using tool::ToolResult;

// The final state of one call; `is_error` is the flag events and messages report.
struct FinalizedCall {
    ToolResult result;
    ToolCall tool_call;
    bool is_error = false;
};

// A call ready to run: the model's call, the prepared arguments and the tool.
struct ExecuteCall {
    ToolCall tool_call;
    Json arguments;
    AgentToolRef tool;
};

// The outcome of preparing a call: final already (no such tool, invalid
// arguments, blocked, cancelled) or ready to run.
using PreparedToolCall = std::variant<FinalizedCall, ExecuteCall>;

struct BatchOutcome {
    // Call order; each one the message announced, shared with its holders.
    std::vector<message::AgentMessage> messages;
    bool terminate = false;  // every result asked the run to stop

    const ToolResultMessage& result(std::size_t i) const { return *messages[i].get_if<ToolResultMessage>(); }
    auto results() const {
        return messages | std::views::transform([](const message::AgentMessage& m) -> const ToolResultMessage& {
                   return *m.get_if<ToolResultMessage>();
               });
    }
};

// Runs the batch. `context` and `config` are read only and must outlive the
// await; the loop awaits at once.
ralo_runtime::Task<BatchOutcome> execute_tool_batch(const AgentContext& context, std::span<const ToolCall> tool_calls,
                                                    const AgentLoopConfig& config, ralo_runtime::CancellationToken cancel,
                                                    AgentEventSink sink);

// The tool-result message of one call: content copied (one empty text block
// when there is none), details absent when null, the given error flag, the
// current time.
ToolResultMessage tool_result_message(const ToolCall& tool_call, const ToolResult& result, bool is_error);

// The error result of a call the batch decides itself: one text block, the
// call's error flag set.
FinalizedCall error_call(ToolCall tool_call, std::string text, bool terminate = false);

}  // namespace ralo_agent::agent_loop
