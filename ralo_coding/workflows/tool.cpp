/*
 * Implements the run_workflow tool: it reads the arguments, parses the script, runs it to its end
 * and turns the result into tool output. A relaunched script first gets the journal it can go on
 * from, then a prepared run, and a side task links the call's cancellation to that run. Each way a
 * run can end writes the journal's end and sends an outcome event before the tool answers. A
 * stopped or completed run returns text, while bad arguments, a script that does not parse and a
 * failed run throw.
 */
#include "ralo_coding/workflows/tool.hpp"

#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/workflows/runtime.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_workflow/script.hpp"

#include <fmt/format.h>

namespace ralo_coding::workflows {

namespace rj = ralo_runtime::json;
using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;
using ralo_workflow::progress::RunState;
using ralo_workflow::workflow::RunResult;

namespace {

struct RunWorkflowArgs {
    std::string script;
    std::optional<std::string> name;
    std::optional<std::string> description;
};

// The order matters as well as the keys, since arguments given as an array are matched to these
// entries by position. A new field also needs the array size limit in read_run_workflow_args and
// the schema in parameters changed.
const rj::Field<RunWorkflowArgs> kRunWorkflowFields[] = {
    {"script", rj::Required, rj::bind<&RunWorkflowArgs::script>},
    {"name", rj::Optional, rj::bind<&RunWorkflowArgs::name>},
    {"description", rj::Optional, rj::bind<&RunWorkflowArgs::description>},
};

RunWorkflowArgs read_run_workflow_args(const Json& arguments) {
    RunWorkflowArgs out;
    if (arguments.is_array() && arguments.size() <= 3) {
        // The fields in order, as a sequence.
        Json object = Json::object();
        // An array ["code", "x"] becomes script "code" and name "x", and then goes through the
        // same checks as an object. An empty array gives an empty object, which lacks the required
        // script.
        for (std::size_t i = 0; i < arguments.size(); ++i) object[std::string(kRunWorkflowFields[i].key)] = arguments[i];
        rj::read_fields(rj::Node(object), out, kRunWorkflowFields, "struct RunWorkflowArgs");
        return out;
    }
    rj::read_fields(rj::Node(arguments), out, kRunWorkflowFields, "struct RunWorkflowArgs");
    return out;
}

Json run_workflow_string(std::string_view description) {
    Json out = Json::object();
    out["type"] = "string";
    out["description"] = std::string(description);
    return out;
}

// Ends when the call's token fires (then stops the run) or when the run is
// over, whichever comes first.
ralo_runtime::Task<void> stop_on_cancel(ralo_runtime::CancellationToken call, ralo_runtime::CancellationToken run_over,
                                        std::weak_ptr<RunState> weak_state) {
    // The result is false when run_over fired first; the run has then ended and there is nothing
    // to stop.
    const bool cancelled = co_await ralo_runtime::race(run_over, call.cancelled());
    if (!cancelled) co_return;
    if (auto state = weak_state.lock()) stop_run(*state);
}

// Counts only phases that started an agent: phases with 3, 0 and 2 agents give "5 agents across 2
// phases".
std::string run_summary(const ralo_workflow::progress::RunSnapshot& snap) {
    std::size_t agents = 0, phases = 0;
    for (const auto& phase : snap.phases) {
        agents += phase.agents.size();
        if (!phase.agents.empty()) ++phases;
    }
    return fmt::format("{} agents across {} phases, {} tokens", agents, phases, snap.tokens);
}

}  // namespace

// The name and description from the script's meta block are defaults, which execute replaces with
// those of the call when they are not blank.
WorkflowPlan WorkflowPlan::from_script(const ralo_workflow::script::Script& script) {
    return WorkflowPlan{script.meta.name, script.meta.description, script.plan_phases, script.agent_count,
                        script.source};
}

std::string_view RunWorkflowTool::name() const { return "run_workflow"; }

std::string RunWorkflowTool::description() const {
    return "Run a dynamic workflow: a script that starts many child agents, collects their answers, and returns one "
           "result. Use this instead of working through a large task turn by turn.";
}

Json RunWorkflowTool::parameters() const {
    Json script = run_workflow_string("The workflow script, starting with its `export const meta` block.");
    Json props = Json::object();
    props["script"] = Json::object();
    props["script"]["type"] = "string";
    // Set here because run_workflow_string gives only a type and a description.
    props["script"]["minLength"] = 1;
    props["script"]["description"] = script["description"];
    props["name"] = run_workflow_string("Short kebab-case name, used if the user saves this workflow.");
    props["description"] = run_workflow_string("One sentence saying what the workflow does.");
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = std::move(props);
    out["required"] = Json::array({"script"});
    out["additionalProperties"] = false;
    return out;
}

ralo_runtime::Task<ToolResult> RunWorkflowTool::execute(std::string, Json arguments,
                                                        ralo_runtime::CancellationToken cancel,
                                                        ralo_agent::tool::ToolUpdateFn) const {
    RunWorkflowArgs args;
    try {
        args = read_run_workflow_args(arguments);
    } catch (const std::exception& e) {
        // Rethrown with the same message, so bad arguments and script errors leave the tool as one
        // exception type.
        throw ralo_runtime::Error(e.what());
    }
    auto parsed = ralo_workflow::script::Script::parse(args.script);
    if (auto* d = std::get_if<ralo_workflow::diagnostic::Diagnostic>(&parsed)) {
        throw ralo_runtime::Error(d->render(args.script));
    }
    auto script = std::get<std::shared_ptr<const ralo_workflow::script::Script>>(std::move(parsed));
    WorkflowPlan plan = WorkflowPlan::from_script(*script);
    // A name of spaces alone counts as not given, and one that is used keeps its text untrimmed.
    // It goes into the outcome events; the run record keeps the script's own name.
    if (args.name && !ralo_ai::unicode::trim(*args.name).empty()) plan.name = *args.name;
    if (args.description && !ralo_ai::unicode::trim(*args.description).empty()) plan.description = *args.description;

    // Approval: no approver is ever installed here, so a run whose session
    // still exists is approved whatever `workflows.confirm` says.
    if (!runtime_->session_alive()) {
        runtime_->emit_outcome(std::nullopt, plan.name, OutcomeStatus::Cancelled);
        co_return ToolResult::text("The user did not approve this workflow, so nothing ran. Ask what they would like "
                                   "to change, or carry out the task directly instead.");
    }

    // The journal and the key of the run it came from must be handed on together, since prepare
    // starts the run with the one and records the other in its journal file.
    auto journal = runtime_->starting_journal(args.script);
    auto record = runtime_->prepare(script, Json(nullptr), std::move(journal.journal), std::move(journal.from));
    const auto& workflow = record->workflow;

    // The cancel task ends with the run, however the run ends.
    struct RunOver {
        ralo_runtime::CancellationToken token;
        // Runs when the coroutine's locals are destroyed, so it also fires when an exception
        // leaves execute. The side task would otherwise wait on a call token that may not fire.
        ~RunOver() { token.cancel(); }
    } run_over;
    // A call cancelled before this point stops the run before run() begins, without depending on
    // when the side task below gets its turn.
    if (cancel.is_cancelled()) stop_run(*workflow->state);
    ralo_runtime::spawn(stop_on_cancel(cancel, run_over.token, workflow->state));
    const RunResult result = co_await workflow->run();

    // Taken after run() has returned, so the counts include the work of the whole run.
    const std::string summary = run_summary(*workflow->state->snapshot());
    switch (result.kind) {
        case RunResult::Stopped:
            // The status written here decides what a relaunch can reuse: starting_journal goes on
            // from a stopped run, while a completed or failed one makes the same script start
            // afresh.
            end_journal(*record, OutcomeStatus::Stopped);
            runtime_->emit_outcome(record->id, plan.name, OutcomeStatus::Stopped);
            co_return ToolResult::text(fmt::format("The user stopped this workflow after {}. Completed results are "
                                                   "kept, so relaunching the same script reuses them.",
                                                   summary));
        case RunResult::Completed: {
            end_journal(*record, OutcomeStatus::Completed);
            runtime_->emit_outcome(record->id, plan.name, OutcomeStatus::Completed);
            std::string text;
            // A string is passed on as it is, without JSON quotes; arrays, objects, numbers and
            // booleans are written as pretty JSON.
            if (result.value.is_null()) text = "The workflow returned nothing.";
            else if (result.value.is_string()) text = result.value.get<std::string>();
            else text = rj::to_pretty(result.value);
            // What the run hands back is shown as any tool's output is: cut
            // to the same limits, its whole text kept in a spill file.
            auto show = [text = std::move(text)] { return ralo_agent::tools::bash_output::show_text(text); };
            // Runs through spawn_blocking because keeping the whole text in a file is blocking
            // work, which should not hold up the other coroutines.
            ralo_agent::tools::bash_output::Shown shown = co_await ralo_runtime::spawn_blocking(std::move(show));
            // The summary is added after the text has been cut, so a long result cannot push it
            // out.
            ToolResult answer = ToolResult::text(fmt::format("{}\n\n[workflow: {}]", shown.text, summary));
            answer.details = std::move(shown.details);
            co_return answer;
        }
        case RunResult::Failed: break;
    }
    // Reached by the break of the Failed case. The journal and event come before the throw, since
    // nothing after it would run.
    end_journal(*record, OutcomeStatus::Failed);
    runtime_->emit_outcome(record->id, plan.name, OutcomeStatus::Failed);
    throw ralo_runtime::Error(fmt::format("The workflow failed after {}.\n{}", summary, result.error));
}

}  // namespace ralo_coding::workflows
