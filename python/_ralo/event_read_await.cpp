// Awaiting an EventStream read: the iterator `await` drives. Each step
// takes the read's outcome when it has one; otherwise it yields a wake-up
// future of its own, which the read sets once it is done. The task never
// holds the read itself, so nothing it does before the coroutine resumes
// takes the event, and a cut in between passes through here first.
//
// The wait belongs to the read, not to the iterator: a coroutine may step
// through a new iterator each time (the builtin `anext` with a default
// asks `__await__` again at every step), and the wake-up it waits on is
// set all the same. The read knows its waits by the task stepping them.
#include "event_read_parts.hpp"

#include <atomic>

namespace ralo_py::event_read {
namespace {

// One coroutine awaiting a read: the iterator `await` drives. Each step
// takes the read's outcome when it has one; otherwise it yields a wake-up
// future of its own, which the read sets once it is done.
struct AwaitObject {
    PyObject_HEAD
    PyObject* read;
    PyObject* wake;  // the wake-up future yielded last, or null
    bool turn_given;
    bool finished;
};

AwaitObject* as_await(PyObject* self) { return reinterpret_cast<AwaitObject*>(self); }

// The coroutine steps again: its waits on the read are over, those begun
// through this iterator and those of the same task through others.
void end_own_waits(AwaitObject* a) {
    ReadFields& f = fields(a->read);
    if (!f.awaiters.empty()) {
        PyRef task(stepping_task(f));
        end_waits(f, task.get(), a->wake);
    }
    Py_CLEAR(a->wake);
}

// A new wait on the pending read: the wake-up future to yield (new
// reference), which the read sets once it is done. Null with the error set.
PyObject* begin_wait(AwaitObject* a, ReadFields& f) {
    PyRef wake(PyObject_CallMethod(f.loop, "create_future", nullptr));
    if (!wake || PyObject_SetAttrString(wake.get(), "_asyncio_future_blocking", Py_True) < 0) return nullptr;
    f.awaiters.push_back(Awaiter{Py_NewRef(wake.get()), stepping_task(f)});
    a->wake = Py_NewRef(wake.get());
    // Something waits on the read now: the stream's list holds it.
    match_listing(a->read, f);
    return wake.release();
}

PySendResult finish_with_error(AwaitObject* a, PyObject* type, const char* text) {
    a->finished = true;
    PyErr_SetString(type, text);
    return PYGEN_ERROR;
}

// One step, with whatever was sent in ignored (the loop sends None).
PySendResult await_send(PyObject* self, PyObject*, PyObject** result) {
    AwaitObject* a = as_await(self);
    *result = nullptr;
    if (a->finished) return finish_with_error(a, PyExc_RuntimeError, "cannot reuse an already awaited read");
    end_own_waits(a);
    ReadFields& f = fields(a->read);
    StreamState& s = *f.state;
    const bool open = f.st == ReadState::Pending || f.st == ReadState::Ready || f.st == ReadState::Released;
    if (open && !a->turn_given && s.served_in_a_row.load(std::memory_order_relaxed) >= kReadsBetweenTurns) {
        // A bare yield: the loop runs its other callbacks, then this step.
        s.served_in_a_row.store(0, std::memory_order_relaxed);
        a->turn_given = true;
        *result = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    if (f.st == ReadState::Pending) {
        if (!claim(a->read, f)) {
            a->finished = true;
            return PYGEN_ERROR;
        }
        if (f.st == ReadState::Pending) {
            *result = begin_wait(a, f);
            if (*result == nullptr) {
                a->finished = true;
                return PYGEN_ERROR;
            }
            return PYGEN_NEXT;
        }
    }
    a->finished = true;
    *result = receive(a->read, f);
    return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* await_iter(PyObject* self) { return Py_NewRef(self); }

// send(value): one step, as the loop's own `send(None)`; the value is
// ignored.
PyObject* await_send_method(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    switch (await_send(self, value, &out)) {
        case PYGEN_NEXT:
            return out;
        case PYGEN_RETURN: {
            PyRef held(out);
            PyRef stop(PyObject_CallOneArg(PyExc_StopIteration, out));
            if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
            return nullptr;
        }
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PyObject* await_next(PyObject* self) { return await_send_method(self, Py_None); }

// throw(exception) or throw(type[, value[, traceback]]): what cut the await
// (a cancellation, a timeout) passes through it; the read has taken nothing.
PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    AwaitObject* a = as_await(self);
    end_own_waits(a);
    if (!a->finished) cut(a->read, fields(a->read));
    a->finished = true;
    PyObject* what = args[0];
    if (PyExceptionInstance_Check(what)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(what)), what);
    } else if (PyExceptionClass_Check(what)) {
        PyErr_SetObject(what, nargs > 1 ? args[1] : Py_None);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

// close(): the awaiting coroutine was closed; the read has taken nothing.
PyObject* await_close(PyObject* self, PyObject*) {
    AwaitObject* a = as_await(self);
    end_own_waits(a);
    if (!a->finished) cut(a->read, fields(a->read));
    a->finished = true;
    Py_RETURN_NONE;
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
    AwaitObject* a = as_await(self);
    Py_VISIT(a->read);
    Py_VISIT(a->wake);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Letting the iterator go ends no wait: the coroutine may step through
// another iterator of the read.
int await_clear(PyObject* self) {
    AwaitObject* a = as_await(self);
    Py_CLEAR(a->wake);
    Py_CLEAR(a->read);
    return 0;
}

void await_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    await_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyMethodDef await_methods[] = {
    {"send", await_send_method, METH_O,
     "send($self, value, /)\n--\n\nOne step of the await: the wake-up future to wait on, or StopIteration "
     "with the event."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&await_throw)), METH_FASTCALL,
     "throw($self, exception, /)\n--\n\nEnd the await with `exception`; the read has taken nothing."},
    {"close", await_close, METH_NOARGS, "close($self, /)\n--\n\nEnd the await; the read has taken nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_slots[] = {
    {Py_tp_doc, const_cast<char*>("The await of an EventStream read.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&await_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&await_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&await_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&await_next)},
    {Py_tp_methods, await_methods},
    {Py_am_send, reinterpret_cast<void*>(&await_send)},
    {0, nullptr},
};

PyType_Spec await_spec = {
    "ralo_sdk._ralo.EventReadAwait",
    static_cast<int>(sizeof(AwaitObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    await_slots,
};

PyObject* await_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_type(slot, await_spec);
}

}  // namespace

PyObject* new_await(PyObject* read) {
    PyObject* type = await_type();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* obj = alloc(tp, 0);
    if (obj == nullptr) return nullptr;
    AwaitObject* a = as_await(obj);
    a->read = Py_NewRef(read);
    a->wake = nullptr;
    a->turn_given = false;
    a->finished = false;
    return obj;
}

}  // namespace ralo_py::event_read
