// EventStream: one subscription to a session's events, read with
// `async for`. Each `__anext__` is a read future that takes its event only
// when the event is received (event_read.hpp), so reads of one stream get
// its events in order, each exactly once, however they are cut.
#include "event_stream_object.hpp"

#include "bridge.hpp"
#include "classes.hpp"
#include "event_read.hpp"

#include <memory>
#include <utility>

namespace ralo_py {
namespace {

struct StreamPayload {
    explicit StreamPayload(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
    std::shared_ptr<StreamState> state;
};

PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* stream_anext(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<StreamPayload>*>(self);
    SharedAccess access(inst->access);
    if (!access || refused_in_forked_child()) return nullptr;
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    return new_event_read(inst->payload.state, loop.get());
}

PyObject* stream_aiter_method(PyObject* self, PyObject*) { return stream_aiter(self); }

// `__aiter__` as a method of its own, so that it carries its own docstring
// instead of the one the interpreter gives every am_aiter slot (which speaks
// of an awaitable); METH_COEXIST puts it in place of the slot's wrapper.
PyMethodDef stream_methods[] = {
    {"__aiter__", stream_aiter_method, METH_NOARGS | METH_COEXIST,
     "__aiter__($self, /)\n--\n\nReturn the stream itself: it is its own async iterator."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over session events.")},
    {Py_tp_methods, stream_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<StreamPayload>)},
    {Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
    {0, nullptr},
};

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
