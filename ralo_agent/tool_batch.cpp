#include "ralo_agent/tool_batch.hpp"

#include "ralo_agent/tools/truncate.hpp"
#include "ralo_agent/validate.hpp"

#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/error.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace ralo_agent::agent_loop {
namespace {

using events::AgentEvent;
using message::AgentMessage;
using ralo_runtime::CancellationToken;
using ralo_runtime::Task;

constexpr std::string_view kAborted = "Operation aborted";

const AgentToolRef* find_tool(const AgentContext& context, std::string_view name) {
    for (const auto& tool : context.tools) {
        if (tool && tool->name() == name) return &tool;
    }
    return nullptr;
}

// The text of a failure that escaped a tool's own code.
std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ralo_runtime::error_chain(ex);
    } catch (...) {
        return "unknown error";
    }
}

// Whether the awaiting coroutine itself was cancelled (its caller dropped
// the run): such an exception is not the tool's failure and goes on up.
Task<bool> run_was_cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// What a call whose arguments are JSON but not an object is answered with.
std::string not_an_object_text(const Json& arguments) {
    const char* kind = arguments.is_null()     ? "null"
                       : arguments.is_array()  ? "an array"
                       : arguments.is_string() ? "a string"
                       : arguments.is_number() ? "a number"
                                               : "a boolean";
    return fmt::format(
        "the tool call's arguments are {}, not a JSON object, so the call was not run; send it again with its "
        "arguments as one JSON object",
        kind);
}

void emit_start(const AgentEventSink& sink, const ToolCall& call) {
    sink(AgentEvent::ToolExecutionStart{call.id, call.name, call.arguments});
}

void emit_execution_end(const FinalizedCall& call, const AgentEventSink& sink) {
    sink(AgentEvent::ToolExecutionEnd{call.tool_call.id, call.tool_call.name, call.result, call.is_error});
}

Task<PreparedToolCall> prepare_tool_call(const AgentContext& context, ToolCall call, const AgentLoopConfig& config,
                                         CancellationToken cancel) {
    const AgentToolRef* found = find_tool(context, call.name);
    if (!found) {
        std::string text = fmt::format("Tool {} not found", call.name);
        co_return error_call(std::move(call), std::move(text));
    }
    if (call.arguments_error) {
        std::string text = *call.arguments_error;
        co_return error_call(std::move(call), std::move(text));
    }
    if (!call.arguments.is_object()) {
        std::string text = not_an_object_text(call.arguments);
        co_return error_call(std::move(call), std::move(text));
    }
    const AgentToolRef tool = *found;
    Json arguments;
    std::optional<std::string> rejected;
    try {
        arguments = tool->prepare_arguments(call.arguments);
        rejected = validate::validate_arguments(tool->parameters(), arguments);
    } catch (...) {
        rejected = failure_text(std::current_exception());
    }
    if (rejected) co_return error_call(std::move(call), std::move(*rejected));
    if (config.before_tool_call) {
        auto answer = co_await config.before_tool_call(call.name, arguments);
        if (answer) {
            if (cancel.is_cancelled()) co_return error_call(std::move(call), std::string(kAborted));
            if (answer->block) {
                std::string text = answer->reason.value_or("Tool execution was blocked");
                co_return error_call(std::move(call), std::move(text), answer->terminate);
            }
        }
    }
    if (cancel.is_cancelled()) co_return error_call(std::move(call), std::string(kAborted));
    co_return ExecuteCall{std::move(call), std::move(arguments), tool};
}

// Executes one prepared call and applies the after-call hook. A failure the
// tool throws is the call's error result; only a failure of the hook
// escapes.
// The texts of a result cut to `share` bytes together: the longest are cut
// to a common length, so that short texts (a note after the output) stay
// whole.
void cut_to_share(ToolResult& result, std::uint64_t share) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& block : result.content) {
        if (const auto* t = block.get_if<ralo_ai::types::ContentBlock::Text>()) {
            sizes.push_back(t->text.size());
            total += t->text.size();
        }
    }
    if (total <= share) return;
    const std::uint64_t cap = tools::truncate::common_cap(std::move(sizes), share);
    for (auto& block : result.content) {
        auto* t = block.get_if<ralo_ai::types::ContentBlock::Text>();
        if (t && t->text.size() > cap) t->text = tools::truncate::cut_middle(t->text, cap);
    }
}

// `share` is the most text the result may hold, so that the turn's results
// fit the model's window together.
Task<FinalizedCall> run_and_finalize(ExecuteCall entry, config::AfterToolCallHook after_tool_call,
                                     CancellationToken cancel, AgentEventSink sink, std::uint64_t share) {
    tool::ToolUpdateFn on_update = [id = entry.tool_call.id, name = entry.tool_call.name, args = entry.arguments,
                                    sink](ToolResult partial) {
        sink(AgentEvent::ToolExecutionUpdate{id, name, args, std::move(partial)});
    };
    ToolResult result;
    bool is_error = false;
    std::exception_ptr failure;
    try {
        auto op = entry.tool->execute(entry.tool_call.id, entry.arguments, std::move(cancel), std::move(on_update));
        result = co_await std::move(op);
        is_error = result.is_error;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (co_await run_was_cancelled()) std::rethrow_exception(failure);
        result = ToolResult::text(failure_text(failure));
        is_error = true;
    }
    if (after_tool_call) {
        auto change = co_await after_tool_call(entry.tool_call.name, entry.arguments, result, is_error);
        if (change) {
            if (change->content) result.content = std::move(*change->content);
            if (change->details) result.details = std::move(*change->details);
            if (change->usage) result.usage = std::move(*change->usage);
            if (change->terminate) result.terminate = *change->terminate;
            if (change->is_error) is_error = *change->is_error;
        }
    }
    cut_to_share(result, share);
    // Details too deep for the stored result would reach the session file
    // cut without a word; they are cut here once, and the model told.
    constexpr std::string_view kDetails = "The value of the tool result's details";
    if (auto note = tool::cut_to_store(result.details, tool::kMaxDetailsDepth, kDetails)) {
        result.content.push_back(std::move(*note));
    }
    result.is_error = is_error;
    co_return FinalizedCall{std::move(result), std::move(entry.tool_call), is_error};
}

// One call of a parallel batch, as its own task: it runs unless the run was
// cancelled before its turn came.
Task<FinalizedCall> parallel_entry(ExecuteCall run, config::AfterToolCallHook after_tool_call,
                                   CancellationToken cancel, AgentEventSink sink, std::uint64_t share) {
    if (cancel.is_cancelled()) co_return error_call(std::move(run.tool_call), std::string(kAborted));
    co_return co_await run_and_finalize(std::move(run), std::move(after_tool_call), std::move(cancel), std::move(sink),
                                        share);
}

Task<std::vector<FinalizedCall>> execute_sequential(std::vector<PreparedToolCall> entries, const AgentLoopConfig& config,
                                                    CancellationToken cancel, AgentEventSink sink, std::uint64_t share) {
    std::vector<FinalizedCall> done;
    done.reserve(entries.size());
    for (auto& entry : entries) {
        FinalizedCall call;
        if (auto* final = std::get_if<FinalizedCall>(&entry)) {
            call = std::move(*final);
        } else if (auto& run = std::get<ExecuteCall>(entry); cancel.is_cancelled()) {
            call = error_call(std::move(run.tool_call), std::string(kAborted));
        } else {
            ToolCall copy = run.tool_call;
            std::exception_ptr failure;
            try {
                call = co_await run_and_finalize(std::move(run), config.after_tool_call, cancel, sink, share);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (co_await run_was_cancelled()) std::rethrow_exception(failure);
                call = error_call(std::move(copy), "tool failed: " + failure_text(failure));
            }
        }
        emit_execution_end(call, sink);
        done.push_back(std::move(call));
    }
    co_return done;
}

// Calls whose outcome is known already (and, once the run is cancelled,
// calls that have not started) end at once, in call order, without taking
// a place among the running calls; the others run as tasks of their own, at
// most the limit at a time, and end as they finish.
Task<std::vector<FinalizedCall>> execute_parallel_tools(std::vector<PreparedToolCall> entries,
                                                        const AgentLoopConfig& config, CancellationToken cancel,
                                                        AgentEventSink sink, std::uint64_t share) {
    std::vector<std::optional<FinalizedCall>> done(entries.size());
    std::vector<std::size_t> positions;
    std::vector<ToolCall> calls;
    std::vector<Task<FinalizedCall>> tasks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto* final = std::get_if<FinalizedCall>(&entries[i])) {
            done[i] = std::move(*final);
        } else if (auto& run = std::get<ExecuteCall>(entries[i]); cancel.is_cancelled()) {
            done[i] = error_call(std::move(run.tool_call), std::string(kAborted));
        } else {
            positions.push_back(i);
            // What a failed task's result needs of its call: no arguments.
            calls.push_back(ToolCall{run.tool_call.id, run.tool_call.name, Json(), run.tool_call.thought_signature});
            tasks.push_back(parallel_entry(std::move(run), config.after_tool_call, cancel, sink, share));
            continue;
        }
        emit_execution_end(*done[i], sink);
    }
    ralo_runtime::BoundedRunner<FinalizedCall> runner(std::move(tasks), config.max_parallel_tools);
    while (auto completed = co_await runner.next()) {
        FinalizedCall call;
        if (auto* value = std::get_if<FinalizedCall>(&completed->outcome)) {
            call = std::move(*value);
        } else {
            // The call keeps its id and name, so the reply still gets one
            // result per call and the next request stays valid.
            const auto& failed = std::get<ralo_runtime::JoinError>(completed->outcome);
            call = error_call(calls[completed->index], fmt::format("tool task failed: {}", failed.what()));
        }
        emit_execution_end(call, sink);
        done[positions[completed->index]] = std::move(call);
    }
    std::vector<FinalizedCall> ordered;
    ordered.reserve(done.size());
    for (auto& call : done) ordered.push_back(std::move(*call));
    co_return ordered;
}

}  // namespace

FinalizedCall error_call(ToolCall tool_call, std::string text, bool terminate) {
    FinalizedCall call{ToolResult::text(text), std::move(tool_call), true};
    call.result.terminate = terminate;
    return call;
}

ToolResultMessage tool_result_message(const ToolCall& tool_call, const ToolResult& result, bool is_error) {
    ToolResultMessage m;
    m.tool_call_id = tool_call.id;
    m.tool_name = tool_call.name;
    m.content = result.content;
    if (m.content.empty()) m.content.push_back(ralo_ai::types::ContentBlock::text(""));
    if (!result.details.is_null()) m.details = result.details;
    m.usage = result.usage;
    m.is_error = is_error;
    m.timestamp = ralo_ai::types::now_millis();
    return m;
}

Task<BatchOutcome> execute_tool_batch(const AgentContext& context, std::span<const ToolCall> tool_calls,
                                      const AgentLoopConfig& config, CancellationToken cancel, AgentEventSink sink) {
    BatchOutcome outcome;
    if (tool_calls.empty()) co_return outcome;

    bool sequential = !config.parallel_tools;
    for (const auto& call : tool_calls) {
        const AgentToolRef* tool = find_tool(context, call.name);
        if (tool && (*tool)->execution_mode() == tool::ExecutionMode::Sequential) sequential = true;
    }

    // Every call is prepared before the first one runs. Once the run is
    // cancelled the remaining calls are not prepared; each still gets its
    // announcement and an aborted result, so the reply keeps one result per
    // call.
    std::vector<PreparedToolCall> entries;
    entries.reserve(tool_calls.size());
    for (const auto& call : tool_calls) {
        emit_start(sink, call);
        if (!entries.empty() && cancel.is_cancelled()) {
            entries.emplace_back(error_call(call, std::string(kAborted)));
            continue;
        }
        entries.push_back(co_await prepare_tool_call(context, call, config, cancel));
    }

    // The turn's results together leave room in the model's window.
    const std::uint64_t share = tools::truncate::turn_result_share(config.model.context_window, tool_calls.size());
    std::vector<FinalizedCall> finals;
    if (sequential) {
        finals = co_await execute_sequential(std::move(entries), config, cancel, sink, share);
    } else {
        finals = co_await execute_parallel_tools(std::move(entries), config, cancel, sink, share);
    }

    outcome.terminate = !finals.empty() && std::all_of(finals.begin(), finals.end(), [](const FinalizedCall& c) {
        return c.result.terminate;
    });
    outcome.messages.reserve(finals.size());
    for (const auto& call : finals) {
        if (call.tool_call.id.empty()) continue;  // nothing a provider could match it to
        AgentMessage m(tool_result_message(call.tool_call, call.result, call.is_error));
        sink(AgentEvent::MessageStart{m});
        sink(AgentEvent::MessageEnd{m});
        outcome.messages.push_back(std::move(m));
    }
    co_return outcome;
}

}  // namespace ralo_agent::agent_loop
