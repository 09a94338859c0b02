// EventStream: one subscription to a session's events, read with
// `async for`. Reads of one stream are served one at a time, in order.
#include "event_stream_object.hpp"

#include "bridge.hpp"
#include "classes.hpp"
#include "py_json.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_sdk/event_json.hpp"

#include <memory>
#include <variant>

namespace ralo_py {
namespace {

// The receiver lock around one subscriber, shared by the object and every
// pending read (a pending read keeps the subscriber alive).
struct StreamState {
    explicit StreamState(ralo_sdk::session::EventStream s) : stream(std::move(s)) {}
    std::shared_ptr<ralo_runtime::AsyncMutex> lock = std::make_shared<ralo_runtime::AsyncMutex>();
    ralo_sdk::session::EventStream stream;
};

struct StreamPayload {
    explicit StreamPayload(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
    std::shared_ptr<StreamState> state;
};

// Puts off the conversion to Python objects until `build` is called, so the coroutine that read
// the event does not make them itself. The shared pointer lets copies of the callable share one
// event.
Outcome event_outcome(Json event) {
    auto held = std::make_shared<Json>(std::move(event));
    Outcome o;
    o.build = [held] { return json_to_py(*held); };
    return o;
}

// Holds the lock across the wait for the next item, so a second read started meanwhile waits for
// the first to finish. `state` is taken by value because the coroutine may outlive the Python
// object that started it.
ralo_runtime::Task<Outcome> stream_next_body(std::shared_ptr<StreamState> state) {
    auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(state->lock);
    auto item = co_await state->stream.next();
    if (auto* event = std::get_if<Json>(&item)) co_return event_outcome(std::move(*event));
    // Falling behind is not an error: the reader gets an event carrying the count, and the next
    // read goes on with the stream.
    if (auto* lag = std::get_if<ralo_runtime::Lagged>(&item)) {
        co_return event_outcome(ralo_sdk::events::event_lag(lag->count));
    }
    // This exception is how Python's `async for` learns that the iteration is over.
    co_return outcome_error(PyExc_StopAsyncIteration, "the session event stream ended");
}

// The slot must return a new reference, hence the increment on the object itself.
PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Access to the instance is needed only while the read is started; the coroutine gets its own copy
// of the state pointer.
PyObject* stream_anext(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<StreamPayload>*>(self);
    SharedAccess access(inst->access);
    if (!access) return nullptr;
    return start_awaitable(stream_next_body(inst->payload.state));
}

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over session events.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<StreamPayload>)},
    {Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
    {0, nullptr},
};

// Python code cannot call the type to make an instance; streams come from `new_event_stream`.
PyType_Spec stream_spec = {
    "ralo_sdk._ralo.EventStream",
    static_cast<int>(sizeof(Instance<StreamPayload>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

}  // namespace

PyObject* event_stream_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return once_type(slot, stream_spec);
}

PyObject* new_event_stream(ralo_sdk::session::EventStream stream) {
    PyObject* type = event_stream_type();
    if (type == nullptr) return nullptr;
    return new_instance<StreamPayload>(type, std::make_shared<StreamState>(std::move(stream)));
}

}  // namespace ralo_py
