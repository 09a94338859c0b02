/*
 * Runs each agent call of a workflow as one turn of a new child session and turns the result into
 * an outcome. A call waits for a permit, creates its child, runs the turn, books the tokens and
 * then maps the turn's status; with a schema, the answer must also parse as JSON and match. A
 * child that cannot be created or an answer that does not fit becomes a failed outcome, not an
 * exception. Permits and token counts are shared by the calls on one runner.
 */
#include "ralo_coding/workflows/runner.hpp"

#include "ralo_agent/validate.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_coding/turn/child_turn.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

namespace ralo_coding::workflows {

using ralo_workflow::runner::AgentOutcome;
using ralo_workflow::runner::AgentRequest;

namespace {

constexpr std::string_view schema_instruction =
    "Reply with JSON only, matching this JSON Schema. Do not add any text before or after it, and do not wrap it in "
    "a code fence.\n\n";

// Keeps leading whitespace: the offset of the trimmed view inside text plus its length gives the
// new end, so "  ab  " keeps 2 + 2 = 4 characters. This relies on trim returning a view into text.
std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = ralo_ai::unicode::trim(text);
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

// Phase "Audit Files!" with ordinal 7 gives wf_audit_files_7, and an empty phase gives wf_7. The
// name starts as wf_, so back() has a character to look at from the first step.
std::string child_task_name(std::string_view phase, std::uint32_t ordinal) {
    std::string name = "wf_";
    for (const char c : phase) {
        // The cap covers the prefix and phase only. The ordinal is added in full afterwards, so a
        // long phase cannot cut off the number that tells calls apart.
        if (name.size() >= 48) break;
        const auto u = static_cast<unsigned char>(c);
        // A non-ASCII character is several bytes, each of which maps to "_",
        // and consecutive "_" collapse, so it gives one "_" like the
        // character as a whole would.
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) name += c;
        else if (u >= 'A' && u <= 'Z') name += static_cast<char>(u - 'A' + 'a');
        else if (name.back() != '_') name += '_';
    }
    if (name.back() != '_') name += '_';
    name += std::to_string(ordinal);
    return name;
}

AgentOutcome check_answer(std::string_view text, const ralo_runtime::json::Value& schema) {
    const std::string_view trimmed = ralo_ai::unicode::trim(text);
    std::string_view content = trimmed;
    if (trimmed.starts_with("```")) {
        const std::size_t line_feed = trimmed.find('\n');
        if (line_feed != std::string_view::npos) {
            const std::string_view rest = trim_end(trimmed.substr(line_feed + 1));
            // A fence is removed only when it has both a first line to drop and a closing fence;
            // otherwise the whole trimmed text goes to the parser.
            if (rest.ends_with("```")) content = ralo_ai::unicode::trim(rest.substr(0, rest.size() - 3));
        }
    }
    ralo_runtime::json::Value answer;
    try {
        answer = ralo_runtime::json::parse(content);
    } catch (const std::exception& e) {
        return AgentOutcome::failed(fmt::format("the agent's answer was not valid JSON: {}", e.what()));
    }
    const auto check = ralo_agent::validate::check_value(schema, answer);
    // A schema fault is reported ahead of a mismatch, so the script gets the blame and not the
    // agent's answer.
    if (check.schema_fault) {
        return AgentOutcome::failed(fmt::format("the schema in this script is not valid: {}", *check.schema_fault));
    }
    if (check.failure) {
        return AgentOutcome::failed(
            fmt::format("the agent's answer did not match the requested schema: {}", *check.failure));
    }
    return AgentOutcome::done(std::move(answer));
}

SessionAgentRunner::SessionAgentRunner(std::weak_ptr<session_runner::AgentSession> session, std::size_t concurrency)
    : session_(std::move(session)), permits_(std::make_shared<ralo_runtime::AsyncSemaphore>(concurrency)) {}

std::uint64_t SessionAgentRunner::tokens_used(std::uint32_t ordinal) {
    std::lock_guard lock(tokens_mu_);
    const auto it = tokens_.find(ordinal);
    return it == tokens_.end() ? 0 : it->second;
}

ralo_runtime::Task<AgentOutcome> SessionAgentRunner::run_agent(AgentRequest request,
                                                               ralo_runtime::CancellationToken cancel) {
    if (cancel.is_cancelled()) co_return AgentOutcome::stopped();
    auto parent = session_.lock();
    if (!parent) co_return AgentOutcome::failed("the parent session has closed");
    // The permit lives in the coroutine frame until co_return, so at most concurrency calls of
    // this runner have a child turn going.
    ralo_runtime::SemaphorePermit permit = co_await permits_->acquire();

    const std::string task_name = child_task_name(request.phase, request.ordinal);
    std::shared_ptr<session_runner::AgentSession> child;
    try {
        child = parent->create_subagent_session(task_name, "/root/" + task_name, session_runner::ForkTurns{},
                                                request.model, request.effort);
    } catch (const std::exception& e) {
        co_return AgentOutcome::failed(ralo_runtime::error_chain(e));
    }
    // Only the weak session_ goes into the turn, so this call does not hold the parent session
    // alive while the child works.
    parent.reset();

    std::string prompt = request.prompt;
    if (request.schema) {
        prompt = fmt::format("{}\n\n{}{}", request.prompt, schema_instruction,
                             ralo_runtime::json::to_pretty(*request.schema));
    }
    auto [usage, outcome] = co_await child_turn::run_child_turn(session_, std::move(child), std::move(prompt),
                                                                request.timeout_ms, cancel);
    {
        std::lock_guard lock(tokens_mu_);
        // Booked before the status is looked at, so stopped and failed turns count too. Repeated
        // calls with the same ordinal add up.
        tokens_[request.ordinal] += usage.total_tokens;
    }
    // Cancellation wins over whatever the turn returned, even a completed answer.
    if (cancel.is_cancelled()) co_return AgentOutcome::stopped();
    switch (outcome.status) {
        case child_turn::AgentStatus::Completed:
            if (!request.schema) co_return AgentOutcome::done(ralo_runtime::json::Value(outcome.result.value_or("")));
            co_return check_answer(outcome.result.value_or(""), *request.schema);
        case child_turn::AgentStatus::Interrupted: co_return AgentOutcome::stopped();
        default: co_return AgentOutcome::failed(outcome.error.value_or("the agent failed"));
    }
}

}  // namespace ralo_coding::workflows
