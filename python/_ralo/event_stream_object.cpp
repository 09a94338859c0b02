// EventStream: one subscription to a session's events, read with
// `async for`. Reads of one stream are served one at a time, in order.
#include "event_stream_object.hpp"

#include "bridge.hpp"
#include "classes.hpp"
#include "py_json.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_sdk/event_json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace ralo_py {
namespace {

// The receiver lock around one subscriber, shared by the object and every
// pending read (a pending read keeps the subscriber alive).
struct StreamState {
    explicit StreamState(ralo_sdk::session::EventStream s) : stream(std::move(s)) {}
    std::shared_ptr<ralo_runtime::AsyncMutex> lock = std::make_shared<ralo_runtime::AsyncMutex>();
    ralo_sdk::session::EventStream stream;

    // A read whose event is already in the subscriber's ring is served on
    // the caller's thread: no engine thread wakes or takes the interpreter,
    // which is what a consumer that falls behind a fast stream would pay at
    // every event. Such a read may take an event only while no read handed
    // to the engine is still waiting for its own (it comes first).
    std::mutex reads_mu;
    std::size_t engine_reads = 0;
    // Reads served at once since the loop last had a turn.
    unsigned served_in_a_row = 0;
};

// A read handed to the engine, counted from its start until its body is
// gone (the event taken, or the read cancelled or never started).
class EngineRead {
public:
    explicit EngineRead(std::shared_ptr<StreamState> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->reads_mu);
        ++state_->engine_reads;
    }
    EngineRead(EngineRead&&) noexcept = default;
    EngineRead(const EngineRead&) = delete;
    EngineRead& operator=(const EngineRead&) = delete;
    EngineRead& operator=(EngineRead&&) = delete;
    ~EngineRead() {
        if (!state_) return;
        std::lock_guard lock(state_->reads_mu);
        --state_->engine_reads;
    }
    StreamState& state() const { return *state_; }

private:
    std::shared_ptr<StreamState> state_;
};

// A consumer awaiting reads that are served at once never gives the loop a
// turn while the stream keeps up; every this many such reads, one is
// resolved in the loop's next round instead.
constexpr unsigned kReadsBetweenTurns = 32;

struct StreamPayload {
    explicit StreamPayload(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
    std::shared_ptr<StreamState> state;
};

Outcome event_outcome(Json event) {
    auto held = std::make_shared<Json>(std::move(event));
    Outcome o;
    o.build = [held] { return json_to_py(*held); };
    return o;
}

ralo_runtime::Task<Outcome> stream_next_body(EngineRead read) {
    auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(read.state().lock);
    auto item = co_await read.state().stream.next();
    if (auto* event = std::get_if<Json>(&item)) co_return event_outcome(std::move(*event));
    if (auto* lag = std::get_if<ralo_runtime::Lagged>(&item)) {
        co_return event_outcome(ralo_sdk::events::event_lag(lag->count));
    }
    co_return outcome_error(PyExc_StopAsyncIteration, "the session event stream ended");
}

// The event (or lag notice) ready for this read now, unless a read handed
// to the engine is still waiting; none at the end of the stream (the
// engine's read says so).
std::optional<Json> ready_event(StreamState& state, bool& after_a_turn) {
    std::lock_guard lock(state.reads_mu);
    if (state.engine_reads != 0) return std::nullopt;
    auto item = state.stream.try_next();
    if (!item) {
        state.served_in_a_row = 0;
        return std::nullopt;
    }
    std::optional<Json> event;
    if (auto* e = std::get_if<Json>(&*item)) {
        event = std::move(*e);
    } else if (auto* lag = std::get_if<ralo_runtime::Lagged>(&*item)) {
        event = ralo_sdk::events::event_lag(lag->count);
    } else {
        return std::nullopt;  // Closed is read again by the engine's read
    }
    after_a_turn = ++state.served_in_a_row >= kReadsBetweenTurns;
    if (after_a_turn) state.served_in_a_row = 0;
    return event;
}

PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* stream_anext(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<StreamPayload>*>(self);
    SharedAccess access(inst->access);
    if (!access || refused_in_forked_child()) return nullptr;
    const auto& state = inst->payload.state;
    // Without a running loop no read starts, and no event is taken.
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    bool after_a_turn = false;
    if (auto event = ready_event(*state, after_a_turn)) {
        PyRef value(json_to_py(*event));
        if (!value) return nullptr;
        return ready_future(loop.get(), std::move(value), after_a_turn);
    }
    return start_awaitable(stream_next_body(EngineRead(state)));
}

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over session events.")},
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
