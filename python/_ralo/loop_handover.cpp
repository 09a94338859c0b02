/*
 * Schedules callbacks on an asyncio loop through a small Python function compiled from source on
 * first use, and asks a loop whether it is closed.
 */
#include "loop_handover.hpp"

#include <atomic>

namespace ralo_py {
namespace {

constexpr const char* kHandOverSource = R"py(
def hand_over(loop, callback, args, context):
    return loop.call_soon_threadsafe(callback, *args, context=context)
)py";

PyObject* hand_over_function() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_python_class(slot, kHandOverSource, "hand_over");
}

}  // namespace

PyObject* call_soon_threadsafe(PyObject* loop, PyObject* callback, PyObject* args, PyObject* context) {
    PyObject* fn = hand_over_function();
    if (fn == nullptr) return nullptr;
    // A null would end the argument list early, so a missing context is passed as None.
    return PyObject_CallFunctionObjArgs(fn, loop, callback, args, context != nullptr ? context : Py_None, nullptr);
}

bool loop_is_closed(PyObject* loop) {
    PyObject* saved = take_raised_exception();
    PyRef closed(PyObject_CallMethod(loop, "is_closed", nullptr));
    // A failed call, or an answer other than True itself, counts as not closed.
    const bool is = closed && closed.get() == Py_True;
    if (!closed) PyErr_Clear();
    restore_raised_exception(saved);
    return is;
}

}  // namespace ralo_py
