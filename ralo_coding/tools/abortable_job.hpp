#pragma once

// A tool's search job on the blocking pool, raced against the call's abort.
// The job looks at the token only between entries and lines, so one read
// that blocks (a slow file system, a file held by another process) would
// hold the call until it returns; the abort must not wait for it.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <type_traits>
#include <utility>

namespace ralo_coding::tools::abortable_job {

// Runs `job` on the blocking pool. A token already cancelled lets the job
// run to its own (early) end, so the result is made as usual from what it
// found. An abort during the job ends the call at once with "Operation
// aborted": the job is left to finish by itself and its result is dropped.
// It owns everything it uses (the pool keeps it alive), so nothing it
// touches goes away under it.
template <class F>
auto run(F job, ralo_runtime::CancellationToken cancel) -> ralo_runtime::Task<std::invoke_result_t<F&>> {
    auto work = ralo_runtime::spawn_blocking(std::move(job));
    if (cancel.is_cancelled()) co_return co_await std::move(work);
    auto done = co_await ralo_runtime::race(cancel, std::move(work));
    // The same outcome whether the race saw the abort first or the job,
    // stopping at the token, ended first with what it had found.
    if (!done || cancel.is_cancelled()) throw ralo_runtime::Error("Operation aborted");
    co_return std::move(*done);
}

}  // namespace ralo_coding::tools::abortable_job
