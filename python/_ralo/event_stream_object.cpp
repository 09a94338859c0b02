// EventStream: one subscription to a session's events, read with
// `async for`. Reads of one stream are served one at a time, in order.
#include "event_stream_object.hpp"

#include "bridge.hpp"
#include "classes.hpp"
#include "py_json.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_sdk/event_json.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace ralo_py {
namespace {

// The receiver lock around one subscriber, shared by the object and every
// pending read (a pending read keeps the subscriber alive).
//
// A read holds the receiver lock from taking its event until the event has
// reached its future or come back: a read whose future is cancelled after
// the event was taken (a timeout, a cancelled task) puts the event back,
// and the next read of the stream gets it, before anything newer.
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
    // Events given back by reads cancelled after taking them, oldest first;
    // served before the subscriber's ring. Under reads_mu.
    std::deque<Json> returned;

    void give_back(Json event) {
        std::lock_guard guard(reads_mu);
        returned.push_front(std::move(event));
    }
    std::optional<Json> take_returned() {
        std::lock_guard guard(reads_mu);
        if (returned.empty()) return std::nullopt;
        Json event = std::move(returned.front());
        returned.pop_front();
        return event;
    }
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
    const std::shared_ptr<StreamState>& state() const { return state_; }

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

// What an event not handed over yet gives back if its future is cancelled
// first; holding `guard` (the receiver lock) until then keeps every later
// read behind it.
std::function<void()> give_back(std::shared_ptr<StreamState> state, std::shared_ptr<const Json> event,
                                ralo_runtime::AsyncMutexGuard guard) {
    auto held = std::make_shared<ralo_runtime::AsyncMutexGuard>(std::move(guard));
    return [state = std::move(state), event = std::move(event), held = std::move(held)] {
        state->give_back(*event);
        held->reset();
    };
}

Outcome event_outcome(std::shared_ptr<StreamState> state, Json event, ralo_runtime::AsyncMutexGuard guard) {
    auto held = std::make_shared<const Json>(std::move(event));
    Outcome o;
    o.build = [held] { return json_to_py(*held); };
    o.dropped = give_back(std::move(state), held, std::move(guard));
    return o;
}

ralo_runtime::Task<Outcome> stream_next_body(EngineRead read) {
    auto state = read.state();
    auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(state->lock);
    if (auto event = state->take_returned()) co_return event_outcome(state, std::move(*event), std::move(guard));
    auto item = co_await state->stream.next();
    if (auto* event = std::get_if<Json>(&item)) co_return event_outcome(state, std::move(*event), std::move(guard));
    if (auto* lag = std::get_if<ralo_runtime::Lagged>(&item)) {
        co_return event_outcome(state, ralo_sdk::events::event_lag(lag->count), std::move(guard));
    }
    co_return outcome_error(PyExc_StopAsyncIteration, "the session event stream ended");
}

// An event (or lag notice) ready for a read now, taken with the receiver
// lock, which the read holds until the event is handed over.
struct ReadyEvent {
    Json event;
    ralo_runtime::AsyncMutexGuard guard;
};

// The event ready for this read now, unless a read handed to the engine is
// still waiting or holds an event not handed over yet; none at the end of
// the stream (the engine's read says so).
std::optional<ReadyEvent> ready_event(StreamState& state, bool& after_a_turn) {
    std::lock_guard lock(state.reads_mu);
    if (state.engine_reads != 0) return std::nullopt;
    auto guard = state.lock->try_lock();
    if (!guard) return std::nullopt;
    std::optional<Json> event;
    if (!state.returned.empty()) {
        event = std::move(state.returned.front());
        state.returned.pop_front();
    } else {
        auto item = state.stream.try_next();
        if (!item) {
            state.served_in_a_row = 0;
            return std::nullopt;
        }
        if (auto* e = std::get_if<Json>(&*item)) {
            event = std::move(*e);
        } else if (auto* lag = std::get_if<ralo_runtime::Lagged>(&*item)) {
            event = ralo_sdk::events::event_lag(lag->count);
        } else {
            return std::nullopt;  // Closed is read again by the engine's read
        }
    }
    after_a_turn = ++state.served_in_a_row >= kReadsBetweenTurns;
    if (after_a_turn) state.served_in_a_row = 0;
    return ReadyEvent{std::move(*event), std::move(*guard)};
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
    if (auto ready = ready_event(*state, after_a_turn)) {
        auto event = std::make_shared<const Json>(std::move(ready->event));
        auto dropped = give_back(state, event, std::move(ready->guard));
        PyRef value(json_to_py(*event));
        if (!value) {
            // The caller gets the failure instead: the event stays unread.
            dropped();
            return nullptr;
        }
        // A future done at once cannot lose its event: the lock goes as
        // `dropped` is let go of unrun. One set in the next round takes it.
        auto pass_on = after_a_turn ? std::exchange(dropped, nullptr) : nullptr;
        PyObject* future = ready_future(loop.get(), std::move(value), after_a_turn, std::move(pass_on));
        if (future == nullptr && dropped) dropped();
        return future;
    }
    return start_awaitable(stream_next_body(EngineRead(state)));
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
