#pragma once

// The asyncio future of work that winds itself down when it is given up (a
// prompt's run, a compaction). Cancelling it (task.cancel(), a timeout,
// wait_for) gives the work up and answers at once (True, or the work's own
// answer: False when it had taken effect already), as a task's cancel
// does, but the future is cancelled only once the work has ended: the
// CancelledError reaches the awaiting task after the work's ending events,
// and the session is ready for what the caller does next.

#include "py_common.hpp"

namespace ralo_py {

// A new such future of `loop`; its cancel calls `give_up` (no arguments)
// until that answers a bool, the cancel's answer from then on (None: the
// work has ended and its outcome is on its way; the cancel answers False
// and changes nothing). With `decides` (the answer is the work's decision
// between withdrawn and taken), a task cancelled after the future resolved
// asks that decision too: work that had taken effect gives the task its
// outcome (the result, or the exception) instead of CancelledError, and the
// cancellation waits for the task's next await (unless whoever cancelled
// takes it back, as asyncio.timeout does), so the task still stops. Null
// with the error set.
PyObject* new_winding_down_future(PyObject* loop, PyObject* give_up, bool decides);

// Whether `future` is one of those futures: true with `*out` set to its
// `_settle(value, raises)` outcome (True when it took the outcome, False
// when it was given up, now cancelled, or done already; null with the error
// set on failure); false for any other future.
bool settle_winding_down(PyObject* future, PyObject* value, bool raises, PyObject** out);

// Marks `future`, when it is one of those futures, as one whose outcome
// will never come (no hand-over reached its loop): its next cancel cancels
// it at once. Keeps the error being raised.
void mark_outcome_lost(PyObject* future);

}  // namespace ralo_py
