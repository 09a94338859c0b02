#pragma once

// The asyncio future of a prompt that went into a steering or follow-up
// queue because a run was busy. It resolves to None on the loop's next
// round; the message waits in the queue for the run. Given up before a run
// has taken the message, it takes the message back out; once a run has taken
// it, the giving up changes nothing and the caller is told so. Which of the
// two happened is the queue's own answer, decided under the lock the run
// takes the queue with, so the caller's view and the model's always agree:
//
// - `cancel()` while pending answers True and cancels the future when the
//   message came out of the queue; when a run had taken it, it answers False
//   and resolves the future.
// - A task awaiting the future, cancelled (task.cancel(), a timeout, a
//   TaskGroup), raises CancelledError when the message came out of the queue
//   (also after the future resolved, as long as the message still waited);
//   when a run had taken it, the await returns None instead, and the
//   cancellation waits for the task's next await (unless whoever cancelled
//   takes it back, as asyncio.timeout does), so the task still stops.

#include "py_common.hpp"

#include <functional>

namespace ralo_py {

// A new such future of `loop` (called on the loop's thread). `withdraw`
// takes the message out of its queue: true when it did, false when a run
// (or a "clear_queue") had taken it. It runs with the interpreter let go of,
// and may run more than once. Null with the error set.
PyObject* new_queued_prompt_future(PyObject* loop, std::function<bool()> withdraw);

}  // namespace ralo_py
