#include "queued_prompt_future.hpp"

#include "cancel_stays.hpp"
#include "ralo_runtime/exit.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace ralo_py {
namespace {

// A subclass of asyncio.Future, so that everything asyncio does with a
// future works on it unchanged. Its await is its own: a task cancelled while
// it waits (or after the future resolved, before the task went on) learns
// there whether the message came back out of the queue.
constexpr const char* kQueuedPromptSource = R"py(
import asyncio


class QueuedPromptFuture(asyncio.Future):
    """The future of a prompt whose message waits in a queue: given up, the
    message is taken back out of the queue unless a run has taken it."""

    __slots__ = ("_withdraw", "_withdrawn")

    def __init__(self, loop, withdraw):
        super().__init__(loop=loop)
        self._withdraw = withdraw
        # Taken back by a cancelled await after the future had resolved.
        self._withdrawn = False
        loop.call_soon(self._queued)

    def _queued(self):
        if not self.done():
            self.set_result(None)

    def cancel(self, msg=None):
        if self.done():
            return False
        if self._withdraw():
            return super().cancel(msg)
        # A run has taken the message: the prompt is answered.
        self.set_result(None)
        return False

    def _taken_back(self):
        if not self.done():
            return self.cancel()
        if self.cancelled():
            return True
        if not self._withdrawn:
            self._withdrawn = self._withdraw()
        return self._withdrawn

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except asyncio.CancelledError as error:
                if self._taken_back():
                    raise
                # Taken: this await refuses the cancel, the task's next
                # one takes it.
                _cancel_stays(error)
                return self.result()
            if not self.done():
                raise RuntimeError("await wasn't used with future")
        if self._withdrawn:
            raise asyncio.CancelledError()
        return self.result()

    __iter__ = __await__
)py";

PyObject* queued_prompt_class() {
    static std::atomic<PyObject*> slot{nullptr};
    static const std::string source = std::string(kCancelStaysSource) + kQueuedPromptSource;
    return once_python_class(slot, source.c_str(), "QueuedPromptFuture");
}

constexpr const char* kWithdrawCapsule = "ralo.queued_prompt_withdraw";

using Withdraw = std::function<bool()>;

// Runs the engine's side without the interpreter: it takes the queue lock,
// which a run may hold while it takes the queue.
bool run_withdraw(const Withdraw& withdraw) {
    bool withdrawn = false;
    Py_BEGIN_ALLOW_THREADS
    withdrawn = withdraw();
    Py_END_ALLOW_THREADS
    return withdrawn;
}

void free_withdraw(PyObject* capsule) {
    delete static_cast<Withdraw*>(PyCapsule_GetPointer(capsule, kWithdrawCapsule));
}

PyObject* withdraw_message(PyObject* capsule, PyObject*) {
    auto* withdraw = static_cast<Withdraw*>(PyCapsule_GetPointer(capsule, kWithdrawCapsule));
    if (withdraw == nullptr) return nullptr;
    // A future the parent made, given up in a forked child: the queue is
    // the parent's, and nothing in this process will send the message.
    if (ralo_runtime::in_forked_child()) Py_RETURN_TRUE;
    return PyBool_FromLong(run_withdraw(*withdraw) ? 1 : 0);
}

PyMethodDef withdraw_def = {"_ralo_withdraw_queued", withdraw_message, METH_NOARGS, nullptr};

// The future, its withdraw holding a copy of `withdraw`.
PyObject* make_queued_prompt_future(PyObject* loop, const Withdraw& withdraw) {
    PyObject* cls = queued_prompt_class();
    if (cls == nullptr) return nullptr;
    auto held = std::make_unique<Withdraw>(withdraw);
    PyRef capsule(PyCapsule_New(held.get(), kWithdrawCapsule, free_withdraw));
    if (!capsule) return nullptr;
    (void)held.release();
    PyRef fn(PyCFunction_New(&withdraw_def, capsule.get()));
    if (!fn) return nullptr;
    return PyObject_CallFunctionObjArgs(cls, loop, fn.get(), nullptr);
}

}  // namespace

PyObject* new_queued_prompt_future(PyObject* loop, std::function<bool()> withdraw) {
    PyObject* future = make_queued_prompt_future(loop, withdraw);
    // The caller gets the error instead of a future: the message must not
    // stay behind in the queue.
    if (future == nullptr) {
        PyRef raised(take_raised_exception());
        (void)run_withdraw(withdraw);
        restore_raised_exception(raised.release());
    }
    return future;
}

}  // namespace ralo_py
