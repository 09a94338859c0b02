#pragma once

// Handing a callback to an asyncio loop from a thread of the engine. Such a
// thread runs no Python code, so it has no Python frame of its own; a loop
// in debug mode looks at the caller's frames to record where a callback
// came from, and some loops then raise for want of a frame. The call is
// therefore made from a small Python function, whose frame is the caller's.

#include "py_common.hpp"

namespace ralo_py {

// loop.call_soon_threadsafe(callback, *args, context=context): the handle
// (new reference), or null with the loop's error set. `args` is a tuple;
// `context` may be null (the loop's default). Needs the interpreter.
PyObject* call_soon_threadsafe(PyObject* loop, PyObject* callback, PyObject* args, PyObject* context = nullptr);

// Whether `loop` says it is closed (a loop closed takes no callback, and
// nobody can be waiting on it any more). Keeps the error being raised.
bool loop_is_closed(PyObject* loop);

}  // namespace ralo_py
