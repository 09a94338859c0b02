#pragma once

// Python source shared by the futures whose await may give a cancelled task
// the work's outcome instead of its CancelledError (the work had taken
// effect, and its outcome must not be lost). Such an await refuses the
// cancellation only for itself: `_cancel_stays(error)` keeps it for the
// task's next await, so that a Ctrl-C (asyncio.run's cancel of the main
// task) or a task.cancel() still ends the task. Whoever takes the
// cancellation back (asyncio.timeout and TaskGroup call `uncancel()` when
// the block ends) is left alone: the task is cancelled again only while the
// count of cancellations asked of it is still the one this await refused.

namespace ralo_py {

inline constexpr const char* kCancelStaysSource = R"py(
import asyncio


def _cancel_stays(error):
    task = asyncio.current_task()
    if task is None or not hasattr(task, "cancelling"):
        return
    asked = task.cancelling()
    if asked == 0:
        return
    message = error.args[0] if error.args else None

    def again():
        # Run once the task has stopped at its next await (or ended).
        if not task.done() and task.cancelling() == asked:
            task.uncancel()
            task.cancel(message)

    task.get_loop().call_soon(again)
)py";

}  // namespace ralo_py
