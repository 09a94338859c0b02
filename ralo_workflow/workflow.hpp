#pragma once

// One parsed script made ready to run (`Workflow`): the script, its clamped
// limits, its journal, its progress state, the agent runner and the inputs
// the script reads as `args` and `cwd`.

#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/semaphore.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_workflow/progress.hpp"
#include "ralo_workflow/runner.hpp"
#include "ralo_workflow/script.hpp"
#include "ralo_workflow/value.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ralo_workflow::workflow {

using value::Value;

// The most agent calls of one run that ask their models at once. Agents wait
// on the network, not on the processor, so the host's processor count has
// no say; the authoring prompt tells the model this number.
inline constexpr std::uint64_t kMaxRunningAgents = 16;

struct Limits {
    std::uint64_t concurrency = 4;
    std::uint64_t max_items = 4096;
    std::uint64_t max_steps = 50'000'000;
    std::uint32_t max_agents = 1000;
    // The largest string and array a script may build, and the bytes the
    // run's values and log lines may hold together.
    std::uint64_t max_text_bytes = std::uint64_t{1} << 28;
    std::uint64_t max_array_items = std::uint64_t{1} << 24;
    std::uint64_t max_run_bytes = std::uint64_t{1} << 30;

    // Concurrency, items and agents at least 1 and at most
    // kMaxRunningAgents, 4096 and 1000; at least 1000 steps.
    Limits clamped() const;
};

struct RunResult {
    enum Kind : std::uint8_t { Completed, Failed, Stopped };
    Kind kind = Completed;
    ralo_runtime::json::Value value;  // Completed: the returned value, null without `return`
    std::string error;                // Failed: "line {}:{}: {}"
};

class Workflow : public std::enable_shared_from_this<Workflow> {
public:
    static std::shared_ptr<Workflow> with_journal(std::shared_ptr<const script::Script> script,
                                                  const ralo_runtime::json::Value& input, std::string cwd,
                                                  std::shared_ptr<runner::AgentRunner> runner, Limits limits,
                                                  runner::Journal journal);

    // Evaluates the script once and finishes the run state by its result.
    ralo_runtime::Task<RunResult> run();

    // A copy of the journal as it stands.
    runner::Journal journal_copy() const;

    const std::shared_ptr<const script::Script> script;
    const std::shared_ptr<progress::RunState> state;
    const std::shared_ptr<runner::AgentRunner> runner;
    const Value args;
    const lexer::SharedText cwd;
    const Limits limits;
    ralo_runtime::AsyncSemaphore permits;
    mutable std::mutex journal_mu;
    runner::Journal journal;
    // Told of every change of `journal`; set, if at all, before the run.
    std::shared_ptr<runner::JournalSink> journal_sink;
    std::atomic<std::uint32_t> agent_counter{0};

    Workflow(std::shared_ptr<const script::Script> script, std::shared_ptr<progress::RunState> state,
             std::shared_ptr<runner::AgentRunner> runner, Value args, lexer::SharedText cwd, Limits limits,
             runner::Journal journal);
};

}  // namespace ralo_workflow::workflow
