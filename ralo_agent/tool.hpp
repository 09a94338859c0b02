#pragma once

// The interface behind every tool the model may call, and the result every
// execution produces.

#include "ralo_agent/message.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_agent::tool {

using Json = ralo_runtime::json::Value;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::ToolDef;
using ralo_ai::types::Usage;

// Whether the calls of a batch may run at once. One call of a Sequential
// tool makes its whole batch run one call at a time.
enum class ExecutionMode : std::uint8_t { Sequential = 0, Parallel = 1 };

// The deepest a result's details may nest for the stored tool-result
// message, which holds them one level down, to read back.
inline constexpr int kMaxDetailsDepth = message::kMaxStoredMessageDepth - 1;

// Cuts `value` to nest at most `levels` deep (message::cut_too_deep); the
// text that tells the model what was cut ("[{what} is nested more than ...]"),
// when anything was.
std::optional<ContentBlock> cut_to_store(Json& value, int levels, std::string_view what);

// The outcome of one execution, also handed out as partial progress.
struct ToolResult {
    std::optional<Usage> usage;         // model calls made on the tool's behalf
    std::vector<ContentBlock> content;  // what the model receives
    Json details;                       // null: no details
    bool is_error = false;
    bool terminate = false;  // asks the loop to stop after this batch

    // One text block holding `text`; no usage, no details, both flags off.
    static ToolResult text(std::string_view text);
};

// The progress callback a tool gets with each call; it may keep it and call
// it from any thread, any number of times.
using ToolUpdateFn = ralo_runtime::SharedFn<void(ToolResult)>;

// A tool. Tools are shared between the session, every run and every running
// call, and two calls of one tool may run at once: every operation treats the
// tool as read-only shared state (a tool with mutable state guards it).
class AgentTool {
public:
    virtual ~AgentTool() = default;

    // The name tool calls use.
    virtual std::string_view name() const = 0;
    // A display name; the name by default.
    virtual std::string_view label() const { return name(); }
    // Shown to the model; may be composed at each call.
    virtual std::string description() const = 0;
    // The JSON Schema of the arguments, built fresh at each call.
    virtual Json parameters() const = 0;
    virtual ExecutionMode execution_mode() const { return ExecutionMode::Parallel; }
    // The arguments to validate and execute with; unchanged by default.
    virtual Json prepare_arguments(Json arguments) const { return arguments; }
    // Runs one call. The token is the call's own clone of the run's token;
    // a failure the tool expects is a result with is_error set, anything
    // else may be thrown as an error chain (ralo_runtime::Error).
    virtual ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                                    ralo_runtime::CancellationToken cancel,
                                                    ToolUpdateFn on_update) const = 0;
    // {name, description, parameters}, asked anew at each call (nothing cached).
    virtual ToolDef to_def() const;
};

using AgentToolRef = std::shared_ptr<const AgentTool>;

}  // namespace ralo_agent::tool
