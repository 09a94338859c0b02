/*
 * Defines a Python subclass of asyncio.Future from embedded source and gives C++ the calls that
 * create, settle and mark its instances. Cancelling one calls give_up and leaves the future
 * pending; the later _settle then cancels it for real, while a future that was not given up takes
 * the value or exception instead. Creation builds the class on first use and keeps it in one
 * process-wide slot, which the settling and marking calls only read to recognise their futures.
 * All of this goes through the Python C API, so callers must hold the GIL.
 */
#include "winding_down_future.hpp"

#include "cancel_stays.hpp"

#include <atomic>
#include <string>

namespace ralo_py {
namespace {

// A subclass of asyncio.Future, so that everything asyncio does with a
// future (tasks, wait_for, gather, ensure_future) works on it unchanged.
constexpr const char* kSource = R"py(
import asyncio


class WindingDownFuture(asyncio.Future):
    """The future of work that winds down when given up: cancel() gives the
    work up, and the future is cancelled once the work has ended."""

    __slots__ = ("_give_up", "_cancel_message", "_answer", "_decides", "_lost")

    def __init__(self, loop, give_up, decides):
        super().__init__(loop=loop)
        self._give_up = give_up
        self._cancel_message = None
        self._answer = True
        self._decides = decides
        # The outcome can never come (the loop refused it, and the refusal
        # too): a cancel ends the future at once.
        self._lost = False

    def cancel(self, msg=None):
        if self.done():
            return False
        if self._lost:
            return super().cancel(msg)
        give_up = self._give_up
        if give_up is None:
            return self._answer
        answer = give_up()
        if answer is None:
            # The work had ended: its outcome is on its way.
            return False
        self._give_up = None
        self._cancel_message = msg
        self._answer = answer
        return answer

    def _withdrawn_once_resolved(self):
        """Gives up work whose outcome has come already: True when the
        work's decision is that it was withdrawn (it left no trace), False
        when it had taken effect."""
        give_up = self._give_up
        if give_up is None:
            return self._answer
        answer = give_up()
        if answer is None:
            return False
        self._give_up = None
        self._answer = answer
        return answer

    def _settle(self, value, raises):
        if self.done():
            return False
        if self._give_up is None:
            super().cancel(self._cancel_message)
            return False
        if raises:
            self.set_exception(value)
        else:
            self.set_result(value)
        return True

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except asyncio.CancelledError as error:
                # The task was cancelled once the outcome had come: work
                # that had taken effect gives its outcome (this await
                # refuses the cancel, the task's next one takes it), work
                # that left no trace is given up.
                if (self._decides and self.done() and not self.cancelled()
                        and not self._withdrawn_once_resolved()):
                    _cancel_stays(error)
                    return self.result()
                raise
            if not self.done():
                raise RuntimeError("await wasn't used with future")
        return self.result()

    __iter__ = __await__

    def __repr__(self):
        # To its callers this is an asyncio future whose work started at the
        # call. asyncio.create_task shows this text when it refuses one (it
        # takes coroutines only): say what to do instead.
        text = super().__repr__()
        name = "<" + type(self).__name__
        if text.startswith(name):
            text = "<Future" + text[len(name):]
        return text[:-1] + ", started at the call: await it, or asyncio.ensure_future() it, not create_task()>"
)py";

// The class, made once per process on first use.
std::atomic<PyObject*>& class_slot() {
    // Null means that no future of this class exists yet, so the functions that only read the slot
    // can answer without building the class.
    static std::atomic<PyObject*> slot{nullptr};
    return slot;
}

PyObject* future_class() {
    // The two texts are joined so that __await__ can find _cancel_stays by name when it runs. The
    // string is static: it is built at the first call and its c_str() stays valid afterwards.
    static const std::string source = std::string(kCancelStaysSource) + kSource;
    return once_python_class(class_slot(), source.c_str(), "WindingDownFuture");
}

}  // namespace

PyObject* new_winding_down_future(PyObject* loop, PyObject* give_up, bool decides) {
    PyObject* cls = future_class();
    if (cls == nullptr) return nullptr;
    // The order matches __init__(loop, give_up, decides). The last nullptr ends the argument list,
    // so a null loop or give_up would cut it short.
    return PyObject_CallFunctionObjArgs(cls, loop, give_up, decides ? Py_True : Py_False, nullptr);
}

void mark_outcome_lost(PyObject* future) {
    PyObject* cls = class_slot().load(std::memory_order_acquire);
    if (cls == nullptr || !PyObject_TypeCheck(future, reinterpret_cast<PyTypeObject*>(cls))) return;
    // An error may be pending here. It is set aside because setting an attribute must not run with
    // one raised, and because PyErr_Clear would erase it together with a failure of the call
    // itself.
    PyObject* saved = take_raised_exception();
    if (PyObject_SetAttrString(future, "_lost", Py_True) < 0) PyErr_Clear();
    restore_raised_exception(saved);
}

// The return value tells whether the future is of this class, not whether settling worked: a
// Python failure returns true with a null *out, so both need checking. When the answer is false,
// *out is left untouched.
bool settle_winding_down(PyObject* future, PyObject* value, bool raises, PyObject** out) {
    PyObject* cls = class_slot().load(std::memory_order_acquire);
    if (cls == nullptr || !PyObject_TypeCheck(future, reinterpret_cast<PyTypeObject*>(cls))) return false;
    *out = PyObject_CallMethod(future, "_settle", "OO", value, raises ? Py_True : Py_False);
    return true;
}

}  // namespace ralo_py
