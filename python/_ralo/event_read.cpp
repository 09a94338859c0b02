// The awaitable of one EventStream read. Awaiting it drives it as an
// iterator: each step tries to take the next item from the subscriber on
// the calling thread; with nothing there it yields a wake-up future of its
// loop, which an engine task sets once the subscriber has something (the
// task takes nothing either), and the next step tries again. So the item
// leaves the subscriber in the step that returns it to the reader, and a
// read that is cut instead (an exception thrown into it, or the read let go
// of) has taken nothing.
#include "event_read.hpp"

#include "bridge.hpp"
#include "py_json.hpp"

#include "ralo_runtime/runtime.hpp"
#include "ralo_sdk/event_json.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace ralo_py {
namespace {

// A reader working through events that are all there already never lets
// the loop run anything else; every this many such reads, one gives the
// loop a turn before it takes its event.
constexpr unsigned kReadsBetweenTurns = 32;

struct ReadObject {
    PyObject_HEAD
    std::shared_ptr<StreamState> state;
    PyObject* loop;
    PyObject* wake;          // the wake-up future yielded last, or null
    std::uint64_t waiting;   // its entry among the stream's waiting reads, 0 for none
    bool turn_given;
    bool finished;
};

ReadObject* as_read(PyObject* self) { return reinterpret_cast<ReadObject*>(self); }

// Lets go of the references of waiting reads taken out of a stream's list.
// Needs the interpreter.
void release_waiting(std::vector<WaitingRead>& reads) {
    for (auto& r : reads) {
        Py_XDECREF(r.wake);
        Py_XDECREF(r.loop);
    }
    reads.clear();
}

// _ralo_wake(future): the loop's side of a wake-up; a future cancelled
// meanwhile (its read was cut) is left alone.
PyObject* wake_future(PyObject*, PyObject* future) {
    PyRef done(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    if (done.get() == Py_False) {
        PyRef set(PyObject_CallMethod(future, "set_result", "O", Py_None));
        if (!set) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef wake_def = {"_ralo_wake", wake_future, METH_O, nullptr};

PyObject* wake_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] { return PyCFunction_New(&wake_def, nullptr); });
}

// Hands each read its wake-up on its own loop. A loop closed meanwhile has
// nobody to wake. Past the exit hook the references stay behind with the
// interpreter.
void wake_reads(std::vector<WaitingRead> reads) {
    if (reads.empty()) return;
    with_interpreter([&] {
        PyObject* fn = wake_function();
        for (const auto& r : reads) {
            PyRef handle(fn != nullptr ? PyObject_CallMethod(r.loop, "call_soon_threadsafe", "OO", fn, r.wake)
                                       : nullptr);
            if (!handle) PyErr_Clear();
        }
        release_waiting(reads);
    });
}

// Watches the subscriber while reads wait on it: once it has something to
// read, every waiting read is woken (each then tries to take an item on its
// own thread). Ends without waking anyone when `stop` is cancelled, which
// the last read to stop waiting does.
ralo_runtime::Task<void> watch_for_reads(std::shared_ptr<StreamState> state, ralo_runtime::CancellationToken stop) {
    bool readable = false;
    try {
        auto ready = state->stream.ready();
        readable = co_await ralo_runtime::race(stop, std::move(ready));
    } catch (const std::exception&) {
        // A watch that cannot wait wakes its reads, which then look for
        // themselves, rather than leave them waiting for ever.
        readable = true;
    }
    if (!readable) co_return;
    std::vector<WaitingRead> woken;
    {
        std::lock_guard lock(state->mu);
        // Stopped while it was finishing: the reads there now belong to the
        // watch started after it.
        if (stop.is_cancelled()) co_return;
        state->watch.reset();
        woken.swap(state->waiting);
    }
    wake_reads(std::move(woken));
}

// Takes the read out of the stream's waiting list (unless the watch woke it
// already) and lets go of its wake-up future. The last read to leave stops
// the watch. Needs the interpreter.
void stop_waiting(ReadObject* r) {
    std::vector<WaitingRead> left;
    if (r->waiting != 0) {
        std::lock_guard lock(r->state->mu);
        auto& waiting = r->state->waiting;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->id == r->waiting) {
                left.push_back(*it);
                waiting.erase(it);
                break;
            }
        }
        if (waiting.empty() && r->state->watch) {
            r->state->watch->cancel();
            r->state->watch.reset();
        }
        r->waiting = 0;
    }
    release_waiting(left);
    Py_CLEAR(r->wake);
}

// Yields a new wake-up future of the read's loop, registered with the
// stream; the watch starts if none runs.
PySendResult wait_for_stream(ReadObject* r, PyObject** result) {
    PyRef wake(PyObject_CallMethod(r->loop, "create_future", nullptr));
    if (!wake || PyObject_SetAttrString(wake.get(), "_asyncio_future_blocking", Py_True) < 0) return PYGEN_ERROR;
    std::optional<ralo_runtime::CancellationToken> start;
    {
        StreamState& s = *r->state;
        std::lock_guard lock(s.mu);
        r->waiting = s.next_id++;
        Py_INCREF(r->loop);
        Py_INCREF(wake.get());
        s.waiting.push_back(WaitingRead{r->waiting, r->loop, wake.get()});
        if (!s.watch) start = s.watch.emplace();
    }
    if (start) ralo_runtime::spawn(watch_for_reads(r->state, *start));
    r->wake = PyRef::borrow(wake.get()).release();
    *result = wake.release();
    return PYGEN_NEXT;
}

PySendResult finish_with_error(ReadObject* r, PyObject* type, const char* text) {
    r->finished = true;
    PyErr_SetString(type, text);
    return PYGEN_ERROR;
}

// One step of the read, with whatever was sent into it ignored (the loop
// sends None).
PySendResult read_send(PyObject* self, PyObject*, PyObject** result) {
    ReadObject* r = as_read(self);
    *result = nullptr;
    if (r->finished) return finish_with_error(r, PyExc_RuntimeError, "cannot reuse an already awaited read");
    stop_waiting(r);
    StreamState& s = *r->state;
    if (!r->turn_given && s.served_in_a_row.load(std::memory_order_relaxed) >= kReadsBetweenTurns) {
        // A bare yield: the loop runs its other callbacks, then this step.
        s.served_in_a_row.store(0, std::memory_order_relaxed);
        r->turn_given = true;
        *result = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    auto item = s.stream.try_next();
    if (!item) {
        s.served_in_a_row.store(0, std::memory_order_relaxed);
        return wait_for_stream(r, result);
    }
    r->finished = true;
    Py_CLEAR(r->loop);
    if (std::holds_alternative<ralo_runtime::Closed>(*item)) {
        return finish_with_error(r, PyExc_StopAsyncIteration, "the session event stream ended");
    }
    s.served_in_a_row.fetch_add(1, std::memory_order_relaxed);
    // A conversion that fails gives the reader its error in place of the
    // item, which it has received that way.
    if (auto* lag = std::get_if<ralo_runtime::Lagged>(&*item)) {
        *result = json_to_py(ralo_sdk::events::event_lag(lag->count));
    } else {
        *result = json_to_py(std::get<Json>(*item));
    }
    return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* read_next(PyObject* self) {
    PyObject* value = nullptr;
    switch (read_send(self, Py_None, &value)) {
        case PYGEN_NEXT:
            return value;
        case PYGEN_RETURN: {
            PyRef held(value);
            PyRef stop(PyObject_CallOneArg(PyExc_StopIteration, value));
            if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
            return nullptr;
        }
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PyObject* read_await(PyObject* self) { return Py_NewRef(self); }

// throw(exception) or throw(type[, value[, traceback]]): what cut the read
// (a cancellation, a timeout) passes through it; nothing was taken.
PyObject* read_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    ReadObject* r = as_read(self);
    stop_waiting(r);
    r->finished = true;
    Py_CLEAR(r->loop);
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

int read_traverse(PyObject* self, visitproc visit, void* arg) {
    ReadObject* r = as_read(self);
    Py_VISIT(r->loop);
    Py_VISIT(r->wake);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// In a child forked after the engine started, the stream is the parent's
// engine state: it is left as it is, never touched there.
int read_clear(PyObject* self) {
    ReadObject* r = as_read(self);
    if (ralo_runtime::in_forked_child()) {
        Py_CLEAR(r->wake);
    } else {
        stop_waiting(r);
    }
    Py_CLEAR(r->loop);
    return 0;
}

void read_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ReadObject* r = as_read(self);
    read_clear(self);
    if (!ralo_runtime::in_forked_child()) r->state.~shared_ptr();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyMethodDef read_methods[] = {
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_throw)), METH_FASTCALL,
     "throw($self, exception, /)\n--\n\nEnd the read with `exception`; it has taken nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot read_slots[] = {
    {Py_tp_doc, const_cast<char*>("One read of an EventStream: awaiting it gives the next event.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&read_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&read_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&read_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&read_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(&read_next)},
    {Py_tp_methods, read_methods},
    {Py_am_await, reinterpret_cast<void*>(&read_await)},
    {Py_am_send, reinterpret_cast<void*>(&read_send)},
    {0, nullptr},
};

PyType_Spec read_spec = {
    "ralo_sdk._ralo.EventRead",
    static_cast<int>(sizeof(ReadObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    read_slots,
};

PyObject* event_read_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_type(slot, read_spec);
}

}  // namespace

PyObject* new_event_read(std::shared_ptr<StreamState> state, PyObject* loop) {
    PyObject* type = event_read_type();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (self == nullptr) return nullptr;
    ReadObject* r = as_read(self);
    new (&r->state) std::shared_ptr<StreamState>(std::move(state));
    r->loop = Py_NewRef(loop);
    r->wake = nullptr;
    r->waiting = 0;
    r->turn_given = false;
    r->finished = false;
    return self;
}

}  // namespace ralo_py
