#pragma once

// A tool's search job on the blocking pool, raced against the call's abort.
// The job looks at the token only between entries and lines and then ends
// with what it found, which is the call's answer, marked as cut short. One read that blocks (a
// slow or hung file system, a file held by another process) would hold the
// call until the read returns; past a short grace the abort stops waiting.

#include "ralo_agent/tool.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ralo_coding::tools::abortable_job {

// How long an abort waits for the job to reach its next look at the token.
inline constexpr std::chrono::seconds kAbortGrace{1};

// The line after what a search found when the abort stopped it before its
// end, so that the model never takes a partial answer for the whole one.
inline constexpr const char* kAbortedNotice =
    "[Search aborted before it finished: the results above are incomplete]";

// The answer of a search the abort cut short: `text` (what it found with
// the notice, or the words that it found nothing before the abort), as a
// failed call, like every other tool call the abort ends.
inline ralo_agent::tool::ToolResult cut_short(std::string text) {
    ralo_agent::tool::ToolResult result = ralo_agent::tool::ToolResult::text(std::move(text));
    result.is_error = true;
    return result;
}

template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// The job's result or exception, as a value the call can wait for more than
// once (a wait cut short by the abort loses nothing).
template <class R>
ralo_runtime::Task<Outcome<R>> settle(ralo_runtime::Task<R> work) {
    Outcome<R> out;
    try {
        out.value.emplace(co_await std::move(work));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

template <class R>
R take(Outcome<R> outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

// Runs `job` on the blocking pool. The job ends early at an abort with what
// it found, and that is the answer, as for a token cancelled before the
// call. Only a job that does not reach its next look within the grace (one
// read stuck) ends the call with "Operation aborted": it is left to finish
// by itself and its result is dropped. It owns everything it uses (the pool
// keeps it alive), so nothing it touches goes away under it.
template <class F>
auto run(F job, ralo_runtime::CancellationToken cancel) -> ralo_runtime::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a search job answers with a result");
    // Looked at before the job starts: an abort that comes once it runs,
    // even before this call goes on, is one the grace applies to.
    const bool cancelled_before = cancel.is_cancelled();
    const auto handle = ralo_runtime::spawn(settle<R>(ralo_runtime::spawn_blocking(std::move(job))));
    if (cancelled_before) co_return take(co_await handle.join());
    if (auto done = co_await ralo_runtime::race(cancel, handle.join())) co_return take(std::move(*done));
    if (auto late = co_await ralo_runtime::with_timeout(kAbortGrace, handle.join())) co_return take(std::move(*late));
    throw ralo_runtime::Error("Operation aborted");
}

}  // namespace ralo_coding::tools::abortable_job
