#pragma once

// Awaitable methods: the work runs as a task on the shared runtime and its
// outcome is handed to the caller's asyncio loop with call_soon_threadsafe.
// Engine threads enter the interpreter only for that hand-over, hold no
// engine lock while doing so, and never once the interpreter is shutting
// down (after the module's exit hook ran the hand-overs are dropped).

#include "py_common.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/take.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace ralo_py {

// What a finished body hands back. `build` runs on a runtime thread with the
// interpreter attached and makes the future's result (new reference), or
// the exception instance when `raises`; a null return with an error set
// fails the future with that error.
//
// `dropped`, when set, runs once if the outcome never reaches the future:
// the future was cancelled before the loop could set it, or the loop or the
// interpreter is gone. It gives back what the body took for the caller (an
// event, a queue entry). It touches the engine only, with no interpreter
// needed, and is let go of (with what it holds) once the outcome is settled
// either way.
struct Outcome {
    std::function<PyObject*()> build;
    bool raises = false;
    std::function<void()> dropped;
};

Outcome outcome_none();
Outcome outcome_error(PyObject* type, std::string text);
Outcome outcome_ralo_error(std::string text);

// The asyncio future of `body`: finds the calling thread's running loop
// (its RuntimeError when there is none; the body is then never started),
// makes a future on it and starts the body at once. Cancelling the future
// stops the body at its next suspension point and drops its outcome; an
// engine error the body throws becomes RaloError with its outermost message.
PyObject* start_awaitable(ralo_runtime::Task<Outcome> body);

// As start_awaitable, for a body that winds its work down itself: the
// future's first cancel (a cancelled task, a timeout) cancels `cancelled`,
// which the body watches, and answers True; the body runs on to its end and
// only then is the future cancelled (the outcome goes to `dropped`). So the
// CancelledError reaches the caller once the work has ended.
//
// What giving up work that decides for itself found: the work never took
// effect (cancel() answers True), it took effect and winds down (False),
// or it took effect and has ended, leaving nothing to give up (False, and
// the future resolves as if nobody had cancelled it).
enum class Withdrawal : std::uint8_t { Withdrawn, Taken, Ended };

// `withdraw`, when given, is the work's own decision between those, made
// at the future's first cancel (with the interpreter let go of) before
// `cancelled` is cancelled (which an ended work's is not). A task awaiting
// such a future that is cancelled after the future resolved gets the
// outcome when the work had taken effect: the cancel is refused, as by a
// coroutine that catches it.
PyObject* start_awaitable_winding_down(ralo_runtime::Task<Outcome> body, ralo_runtime::CancellationToken cancelled,
                                       std::function<Withdrawal()> withdraw = {});

// The caller's view of the engine's decision (ralo_runtime::Take) about
// work given up: withdrawn, or taken effect. Taken work whose run is still
// going on winds down (`taken_winds_down`: a prompt's run, aborted) or, for
// work that has done what it was asked, is simply awaited to its outcome.
Withdrawal withdrawal_of(ralo_runtime::Take::Answer answer, bool taken_winds_down);

// start_awaitable_winding_down for work that decides through `take`, which
// the body takes right before the work first changes something: cancel()
// answers True only when the work will leave no trace, and the await gives
// the outcome once it has taken effect.
PyObject* start_awaitable_deciding(ralo_runtime::Task<Outcome> body, ralo_runtime::CancellationToken cancelled,
                                   ralo_runtime::Take take);

// In a process forked after the engine's first use (whose threads, and the
// objects made before the fork, stay in the parent): true with RaloError
// set, saying to start worker processes another way. Every entry of the
// module asks before it touches the engine, so that such a child gets a
// clear error at once instead of waiting for threads that do not exist.
bool refused_in_forked_child();

// The calling thread's running asyncio loop (new reference), or null with
// asyncio's RuntimeError when there is none.
PyObject* running_loop();

// Registers the exit hook that closes the hand-over path and stops the
// engine's threads (ralo_runtime::stop_for_exit) before the interpreter
// finalises. Called by the module's execution step; later calls do nothing.
bool install_exit_hook();

// Runs `fn` on the calling (non-Python) thread with the interpreter
// attached; false, without running it, once the interpreter shuts down.
bool with_interpreter(const std::function<void()>& fn);

}  // namespace ralo_py
