#pragma once

// The host side of a workflow script's agent calls (`AgentRunner`), the
// request and outcome of one call, and the run's journal of answers that a
// relaunched run reuses while its prompts repeat.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <map>
#include <variant>
#include <vector>

namespace ralo_workflow::runner {

struct AgentRequest {
    std::uint32_t ordinal = 0;
    std::string prompt;
    std::string phase;
    std::optional<std::string> label;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<ralo_runtime::json::Value> schema;
    std::optional<std::uint64_t> timeout_ms;
};

struct AgentOutcome {
    struct Done {
        ralo_runtime::json::Value value;
    };
    struct Stopped {};
    struct Failed {
        std::string message;
    };
    std::variant<Done, Stopped, Failed> result;

    static AgentOutcome done(ralo_runtime::json::Value v) { return AgentOutcome{Done{std::move(v)}}; }
    static AgentOutcome stopped() { return AgentOutcome{Stopped{}}; }
    static AgentOutcome failed(std::string message) { return AgentOutcome{Failed{std::move(message)}}; }

    const Done* as_done() const noexcept { return std::get_if<Done>(&result); }
    const Failed* as_failed() const noexcept { return std::get_if<Failed>(&result); }
    bool is_stopped() const noexcept { return std::holds_alternative<Stopped>(result); }
};

// Runs the agent calls of workflow scripts; one runner serves every call of
// a run concurrently.
class AgentRunner {
public:
    virtual ~AgentRunner() = default;
    // Never fails: a failure is `Failed`, a cancellation through `cancel`
    // is `Stopped`.
    virtual ralo_runtime::Task<AgentOutcome> run_agent(AgentRequest request,
                                                       ralo_runtime::CancellationToken cancel) = 0;
    // Tokens spent so far by every attempt of the call with this ordinal.
    virtual std::uint64_t tokens_used(std::uint32_t ordinal) = 0;
};

// Where an agent call stands in a run's tree of branches (the run's main
// line, and one branch per element of each `parallel` or `pipeline` call):
// for each fork on the way, the step of the branch the fork was made at and
// the element's index; then the call's own step within its branch. A
// branch counts its agent calls and forks as its steps, in the order it
// makes them.
using CallPlace = std::vector<std::uint32_t>;

// Whether `other` is `place` itself or comes after it on a line of
// evaluation that passes through `place`: later in the same branch, inside
// a fork made later in it, or after a fork that holds `place`, at any level
// up. Another element of a fork on the way runs beside `place`, not after
// it: its path does not depend on what happens at `place`.
bool at_or_after(const CallPlace& place, const CallPlace& other);

// The `Done` answers of a run's agent calls by their place, each with the
// prompt text that produced it. Not locked itself: the run keeps it behind
// a mutex.
class Journal {
public:
    // A copy of the outcome stored at `place` when its prompt text is
    // exactly `text`.
    std::optional<AgentOutcome> take_matching(const CallPlace& place, std::string_view text) const;
    // Stores a `Done` outcome, replacing the entry at that place; other
    // outcomes change nothing.
    void record(CallPlace place, std::string text, const AgentOutcome& outcome);
    // Drops the entries at `place` and after it (at_or_after): a call that
    // found no answer may send the script another way from there. How many
    // it dropped.
    std::size_t invalidate_from(const CallPlace& place);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Entry {
        std::string text;
        AgentOutcome outcome;
    };
    std::map<CallPlace, Entry> entries_;
};

// Told of each change of a run's journal as it happens, so that the host can
// keep the journal where the end of its process does not lose it. Called on
// the run's task, outside the journal's lock, in the order the changes are
// made along each line of evaluation.
class JournalSink {
public:
    virtual ~JournalSink() = default;
    // An answer was recorded at `place`.
    virtual void recorded(const CallPlace& place, const std::string& text, const AgentOutcome& outcome) = 0;
    // invalidate_from(`place`) dropped entries.
    virtual void dropped(const CallPlace& place) = 0;
};

}  // namespace ralo_workflow::runner
