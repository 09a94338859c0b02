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
#include <unordered_map>
#include <variant>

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

// The `Done` answers of a run's agent calls by ordinal, each with the
// prompt text that produced it. Not locked itself: the run keeps it behind
// a mutex.
class Journal {
public:
    // A copy of the outcome stored for `ordinal` when its prompt text is
    // exactly `text`.
    std::optional<AgentOutcome> take_matching(std::uint32_t ordinal, std::string_view text) const;
    // Stores a `Done` outcome, replacing the entry of that ordinal; other
    // outcomes change nothing.
    void record(std::uint32_t ordinal, std::string text, const AgentOutcome& outcome);
    // Drops the entries at `ordinal` and above.
    void invalidate_from(std::uint32_t ordinal);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Entry {
        std::string text;
        AgentOutcome outcome;
    };
    std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace ralo_workflow::runner
