/*
 * Prepares one script for execution and turns the way it ends into a `RunResult`. The factory
 * gathers the phases, converts the input and clamps the limits, then makes the shared object whose
 * fields a run reads. A run copies those inputs and limits into a fresh interpreter and passes the
 * object itself as host, so the object must already be held by a `shared_ptr`. The run state
 * supplies the stop token at the start and takes the final status at the end.
 */
#include "ralo_workflow/workflow.hpp"

#include "ralo_workflow/interp/interp.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ralo_workflow::workflow {

// Concurrency 0 becomes 1 and 100 becomes 16; 10 steps become 1000, while larger step counts have
// no ceiling. The text, array and run byte limits pass through unchanged, zero included.
Limits Limits::clamped() const {
    Limits out;
    out.concurrency = std::clamp<std::uint64_t>(concurrency, 1, kMaxRunningAgents);
    out.max_items = std::clamp<std::uint64_t>(max_items, 1, 4096);
    out.max_steps = std::max<std::uint64_t>(max_steps, 1000);
    out.max_agents = std::clamp<std::uint32_t>(max_agents, 1, 1000);
    out.max_text_bytes = max_text_bytes;
    out.max_array_items = max_array_items;
    out.max_run_bytes = max_run_bytes;
    return out;
}

Workflow::Workflow(std::shared_ptr<const script::Script> script_, std::shared_ptr<progress::RunState> state_,
                   std::shared_ptr<runner::AgentRunner> runner_, Value args_, lexer::SharedText cwd_, Limits limits_,
                   runner::Journal journal_)
    : script(std::move(script_)),
      state(std::move(state_)),
      runner(std::move(runner_)),
      args(std::move(args_)),
      cwd(std::move(cwd_)),
      limits(limits_),
      permits(static_cast<std::size_t>(limits_.concurrency)),
      journal(std::move(journal_)) {}

std::shared_ptr<Workflow> Workflow::with_journal(std::shared_ptr<const script::Script> script,
                                                 const ralo_runtime::json::Value& input, std::string cwd,
                                                 std::shared_ptr<runner::AgentRunner> runner, Limits limits,
                                                 runner::Journal journal) {
    // Copied because the run state takes over its list while the script stays shared and const. A
    // script without planned phases gets a single one, so the state is not created with an empty
    // list.
    std::vector<std::string> phases = script->plan_phases;
    if (phases.empty()) phases.emplace_back("Workflow");
    auto state = progress::RunState::create(std::move(phases));
    return std::make_shared<Workflow>(std::move(script), std::move(state), std::move(runner), Value::from_json(input),
                                      lexer::make_text(std::move(cwd)), limits.clamped(), std::move(journal));
}

runner::Journal Workflow::journal_copy() const {
    std::lock_guard lock(journal_mu);
    return journal;
}

ralo_runtime::Task<RunResult> Workflow::run() {
    interp::Interp in;
    in.script = script;
    in.args = args;
    in.cwd = cwd;
    in.run_token = state->run_token();
    in.max_steps = limits.max_steps;
    in.max_items = static_cast<std::size_t>(limits.max_items);
    in.max_text_bytes = static_cast<std::size_t>(limits.max_text_bytes);
    in.max_array_items = static_cast<std::size_t>(limits.max_array_items);
    in.max_run_bytes = static_cast<std::size_t>(limits.max_run_bytes);
    in.host = shared_from_this();
    RunResult result;
    try {
        const interp::Flow flow = co_await in.run();
        if (flow.kind == interp::Flow::Return) result.value = in.json_within(flow.value, false, flow.at.line, flow.at.column);
        // An agent stopped by the cancel gives null and the script may end
        // normally right after it; the run was still stopped.
        in.check_stop(flow.at.line, flow.at.column);
        state->finish(progress::RunStatus::Completed, std::nullopt);
    } catch (const interp::RunError& e) {
        // The token decides, not the error: a script error raised after a cancel is also reported
        // as stopped.
        if (state->run_token().is_cancelled()) {
            // The returned value may already be stored when `check_stop` throws, so a stopped run
            // goes back to an empty result.
            result = RunResult{};
            result.kind = RunResult::Stopped;
            state->finish(progress::RunStatus::Stopped, std::nullopt);
        } else {
            result.kind = RunResult::Failed;
            result.error = fmt::format("line {}:{}: {}", e.line, e.column, e.message);
            state->finish(progress::RunStatus::Failed, result.error);
        }
    } catch (const std::exception& e) {
        // Not a script error (memory, a fault below the interpreter): the
        // run still ends, so that it is not kept as live for good.
        state->finish(progress::RunStatus::Failed, std::string(e.what()));
        throw;
    }
    co_return result;
}

}  // namespace ralo_workflow::workflow
