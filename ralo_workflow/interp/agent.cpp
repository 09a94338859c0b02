// `agent`, `phase` and `log`: the builtins that drive a run's child agents
// and its progress view.

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_workflow/interp/builtins.hpp"
#include "ralo_workflow/workflow.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ralo_workflow::interp::builtins {

using value::Kind;

namespace {

// Counted in characters, not bytes; the marker that summarize appends comes on top of it.
constexpr std::uint64_t summary_chars = 4000;

// Byte length of the first `chars` characters of a UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
    // A byte of the form 10xxxxxx continues a character, so the loop counts just the bytes that
    // start one and stops where character `chars` + 1 begins. The cut therefore never splits a
    // character: for `aé` (bytes 61 C3 A9) a limit of 1 gives 1 and a limit of 2 gives 3, the
    // whole text.
    std::size_t i = 0;
    for (std::uint64_t n = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (n == chars) break;
            ++n;
        }
    }
    return i;
}

// Casting a double outside the integer's range is undefined, so both ends are clamped first: NaN,
// zero and negatives give 0, and 2^64 or more gives the largest value. Fractions are cut, so
// 1500.9 becomes 1500.
std::uint64_t milliseconds_of(double n) {
    if (std::isnan(n) || n <= 0) return 0;
    if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

}  // namespace

AgentOptions AgentOptions::read(const Interp& in, const Value& options, std::uint32_t line, std::uint32_t column) {
    AgentOptions out;
    if (options.is_null()) return out;
    auto fields = Value::fields(options);
    if (!fields) {
        throw RunError(fmt::format("the second argument to `agent` must be an options object, but found {}",
                                   Value::type_name(options)),
                       line, column);
    }
    // Text options accept other kinds of value through their display text; one that is too long
    // fails at the position of the `agent` call.
    const auto text = [&](const Value& v) { return in.display_within(v, in.max_text_bytes, line, column); };
    for (const auto& [key, v] : *fields) {
        if (key == "label") out.label = text(v);
        else if (key == "phase") out.phase = text(v);
        else if (key == "model") out.model = text(v);
        else if (key == "effort") out.effort = text(v);
        else if (key == "schema") out.schema = in.json_within(v, false, line, column);
        else if (key == "timeoutMs") {
            // A value that is not a number leaves the time limit unset, whereas 0, a negative
            // number or NaN sets it to 0.
            if (v.kind() == Kind::Number) out.timeout_ms = milliseconds_of(v.as_number());
            else out.timeout_ms.reset();
        } else if (key == "retries") {
            const double n = v.kind() == Kind::Number ? v.as_number() : 0;
            // Clamped to 0 through 5 before the cast: 2.7 gives 2, 9 gives 5, and NaN or a value
            // that is not a number gives 0.
            out.retries = std::isnan(n) || n <= 0 ? 0 : n >= 5 ? 5 : static_cast<std::uint32_t>(n);
        } else {
            throw RunError(fmt::format("`{}` is not an option for `agent`. The options are label, phase, model, effort, "
                                       "schema, timeoutMs, and retries",
                                       key),
                           line, column);
        }
    }
    return out;
}

std::string summarize(const ralo_runtime::json::Value& value) {
    std::string text;
    if (value.is_number()) text = Value::display(Value::from_json(value));
    else if (value.is_string()) text = value.get<std::string>();
    else text = ralo_runtime::json::to_compact(value);
    // A text of exactly 4000 characters stays whole; one of 4001 keeps its first 4000 and gains
    // the marker line.
    const std::size_t cut = prefix_bytes(text, summary_chars);
    if (cut < text.size()) {
        text.resize(cut);
        text += "\n\u2026 truncated";
    }
    return text;
}

Value call_progress(const Interp& in, Builtin b, const std::vector<Value>& arguments, std::uint32_t line,
                    std::uint32_t column) {
    const Value arg = arguments.empty() ? Value() : arguments.front();
    const std::string text = in.display_within(arg, in.max_text_bytes, line, column);
    if (b == Builtin::Phase) {
        // A title made of white space counts as missing, and the title that is set has none at its
        // ends.
        const std::string_view title = ralo_ai::unicode::trim(text);
        if (title.empty()) throw RunError("`phase` needs a title", line, column);
        in.host->state->set_phase(std::string(title));
    } else {
        // A logged line stays for the run's life, so its bytes are never
        // given back.
        if (in.budget) in.budget->charge(value::text_charge(text.size()));
        in.host->state->log(text);
    }
    return Value();
}

}  // namespace ralo_workflow::interp::builtins

namespace ralo_workflow::interp {

using progress::AgentStatus;
using runner::AgentOutcome;

Task<Value> Interp::builtin_agent(std::vector<Value> arguments, std::uint32_t line, std::uint32_t column,
                                  Branch& branch) {
    workflow::Workflow& run = *host;
    std::string prompt = arguments.empty() ? std::string() : display_within(arguments[0], max_text_bytes, line, column);
    if (ralo_ai::unicode::trim(prompt).empty()) throw RunError("`agent` needs a prompt", line, column);
    const builtins::AgentOptions options =
        arguments.size() > 1 ? builtins::AgentOptions::read(*this, arguments[1], line, column) : builtins::AgentOptions{};
    // The prompt and the options are checked first, so a malformed call uses up no ordinal.
    // Ordinals start at the counter's old value: with a limit of 3, ordinals 0, 1 and 2 pass and
    // ordinal 3 is refused. Calls answered from the journal count as well.
    const std::uint32_t ordinal = run.agent_counter.fetch_add(1);
    if (ordinal >= run.limits.max_agents) {
        throw RunError(fmt::format("this run reached its limit of {} agents", run.limits.max_agents), line, column);
    }
    // The journal knows a call by its place, which unlike the ordinal does
    // not depend on how the run's branches interleave.
    const runner::CallPlace place = branch.take_place();
    const std::string phase = options.phase ? *options.phase : run.state->current_phase_title();
    // Without a label option, phase `Build` and ordinal 0 give `Build 1`. The ordinal is widened
    // first so that adding 1 cannot wrap.
    const std::string label = options.label ? *options.label : fmt::format("{} {}", phase, std::uint64_t{ordinal} + 1);

    std::optional<AgentOutcome> stored;
    bool dropped = false;
    {
        // Lookup and invalidation share one lock, so no other holder of it can come between them.
        // An entry that is not a finished answer is treated as no match, and without a match the
        // entries from this place on are invalidated.
        std::lock_guard lock(run.journal_mu);
        stored = run.journal.take_matching(place, prompt);
        if (!stored || !stored->as_done()) {
            stored.reset();
            dropped = run.journal.invalidate_from(place) > 0;
        }
    }
    // The sink is called after the lock is released, so a slow one does not keep other branches
    // from the journal.
    if (dropped && run.journal_sink) run.journal_sink->dropped(place);
    if (stored) {
        // A reused answer is still registered, then finished at once with 0 tokens. It takes no
        // permit, since no agent runs.
        const auto& answer = stored->as_done()->value;
        (void)run.state->register_agent(ordinal, label, prompt);
        run.state->agent_finished(ordinal, AgentStatus::Reused, builtins::summarize(answer), std::nullopt, 0);
        Value result = Value::from_json(answer, budget);
        // `answer` points into `stored` and must not be used after this. Releasing it here keeps a
        // second copy of the answer from living across the suspension below.
        stored.reset();
        // Nothing on this path has suspended yet, so a script with many reused answers would
        // otherwise hold back the other ready branches.
        co_await let_others_go_first();
        co_return result;
    }

    // Registered before the waits, so the run state knows the agent while it queues. The permit is
    // held until this coroutine ends, retries and restarts included, and a paused agent keeps the
    // one it has.
    ralo_runtime::CancellationToken token = run.state->register_agent(ordinal, label, prompt);
    ralo_runtime::SemaphorePermit permit = co_await run.permits.acquire();
    co_await run.state->wait_while_paused();
    // The run may have been stopped during either wait, so this is looked at before the agent
    // starts.
    if (run.state->run_token().is_cancelled()) {
        run.state->agent_finished(ordinal, AgentStatus::Stopped, std::nullopt, std::nullopt, 0);
        co_return Value();
    }

    runner::AgentRequest request;
    request.ordinal = ordinal;
    request.prompt = prompt;
    request.phase = phase;
    // Just the script's own label goes to the runner, not the generated one. The retry count stays
    // out of the request because the loop below does the retrying.
    request.label = options.label;
    request.model = options.model;
    request.effort = options.effort;
    request.schema = options.schema;
    request.timeout_ms = options.timeout_ms;

    AgentOutcome outcome = AgentOutcome::stopped();
    for (std::uint32_t attempt = 0;;) {
        run.state->agent_started(ordinal);
        outcome = co_await run.runner->run_agent(request, token);
        // Looked at before the outcome, so a restart replaces even a finished answer: the agent
        // runs again with the fresh token and its full number of retries.
        if (auto fresh = run.state->take_restart(ordinal)) {
            token = std::move(*fresh);
            attempt = 0;
            continue;
        }
        // Failures alone are retried, and not once the token is cancelled. With `retries` at 2 the
        // agent runs at most 3 times, counted anew after a restart.
        if (outcome.as_failed() && attempt < options.retries && !token.is_cancelled()) {
            ++attempt;
            continue;
        }
        break;
    }

    const std::uint64_t tokens = run.runner->tokens_used(ordinal);
    // A failed or stopped agent gives the script null instead of an error, so sibling branches go
    // on and `pipeline` skips the item's remaining stages.
    if (const auto* failed = outcome.as_failed()) {
        run.state->agent_finished(ordinal, AgentStatus::Failed, std::nullopt, failed->message, tokens);
        co_return Value();
    }
    const auto* done = outcome.as_done();
    if (!done) {
        run.state->agent_finished(ordinal, AgentStatus::Stopped, std::nullopt, std::nullopt, tokens);
        co_return Value();
    }
    run.state->agent_finished(ordinal, AgentStatus::Done, builtins::summarize(done->value), std::nullopt, tokens);
    {
        // Finished answers alone are recorded, so a failed or stopped call leaves nothing to
        // reuse. Recording comes before the conversion below: if that exceeds the run's budget,
        // the answer is already kept.
        std::lock_guard lock(run.journal_mu);
        run.journal.record(place, prompt, outcome);
    }
    if (run.journal_sink) run.journal_sink->recorded(place, prompt, outcome);
    co_return Value::from_json(done->value, budget);
}

}  // namespace ralo_workflow::interp
