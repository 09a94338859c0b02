#include "bridge.hpp"
#include "loop_handover.hpp"
#include "winding_down_future.hpp"

#include "ralo_mcp/stdio_servers.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/http_preload.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_sdk/session.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ralo_py {
namespace {

// The hand-over gate: engine threads count themselves in while attached to
// the interpreter; the exit hook closes the gate and waits (without the
// interpreter) until the last one is out.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool closed = false;
};

Gate& gate() {
    static Gate* g = new Gate();  // never destroyed: runtime threads may outlive static destruction
    return *g;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// How long the exit hook waits for engine threads busy in one job.
constexpr std::chrono::seconds kExitGrace{3};
// How long it waits for closes still storing what they stopped (a close
// bounds its own wait by as much).
constexpr std::chrono::seconds kBackgroundCloseWait{5};

PyObject* exit_hook(PyObject*, PyObject*) {
    mark_interpreter_exit();
    // The engine, its threads and its gate are the parent's.
    if (ralo_runtime::in_forked_child()) Py_RETURN_NONE;
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        g.closed = true;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock lock(g.mu);
        g.cv.wait(lock, [&] { return g.inside == 0; });
    }
    // Sessions closed on a loop's thread, or dropped, store what their
    // close stopped a moment later: a host that ends normally keeps it.
    (void)ralo_sdk::session::Session::wait_background_closes(kBackgroundCloseWait);
    // Nothing can reach the interpreter any more: the engine stops too, so
    // none of its threads runs while OpenSSL and the interpreter finalise,
    // and the commands and MCP servers it started end with the process.
    ralo_mcp::client::stop_stdio_servers();
    (void)ralo_runtime::stop_for_exit(kExitGrace);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_ralo_exit_hook", exit_hook, METH_NOARGS, nullptr};

// The give-back of an outcome on its way to a future (Outcome::dropped),
// travelling with the hand-over as a capsule. It is settled exactly once:
// by `deliver` (let go of when the future takes the outcome, run when the
// future was cancelled first) or, when the hand-over is discarded unrun (a
// loop closed with it queued), by the capsule's destructor.
constexpr const char* kHandoverCapsule = "ralo.handover";

struct Handover {
    std::function<void()> dropped;
};

void run_dropped(std::function<void()>& dropped) noexcept {
    auto fn = std::exchange(dropped, nullptr);
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        // A give-back that fails has nobody to tell.
    }
}

void free_handover(PyObject* capsule) {
    std::unique_ptr<Handover> handover(static_cast<Handover*>(PyCapsule_GetPointer(capsule, kHandoverCapsule)));
    if (handover) run_dropped(handover->dropped);
}

// A new capsule owning `dropped`, or None when there is nothing to give
// back; null (an error set) when it cannot be made, `dropped` run then.
PyObject* handover_capsule(std::function<void()> dropped) {
    if (!dropped) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    auto handover = std::make_unique<Handover>(Handover{std::move(dropped)});
    PyObject* capsule = PyCapsule_New(handover.get(), kHandoverCapsule, free_handover);
    if (capsule == nullptr) {
        run_dropped(handover->dropped);
        return nullptr;
    }
    (void)handover.release();
    return capsule;
}

// The give-back a capsule holds, taken out of it (none for None).
std::function<void()> take_dropped(PyObject* capsule) {
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, kHandoverCapsule)) return {};
    auto* handover = static_cast<Handover*>(PyCapsule_GetPointer(capsule, kHandoverCapsule));
    return std::exchange(handover->dropped, nullptr);
}

// Runs and lets go of a give-back without the interpreter: it takes engine
// locks, and what it holds (a stream's receiver lock) is released here.
void settle_detached(std::function<void()>& dropped, bool run) {
    if (!dropped) return;
    Py_BEGIN_ALLOW_THREADS
    if (run) run_dropped(dropped);
    dropped = nullptr;
    Py_END_ALLOW_THREADS
}

// Commands that run without the exit watchdog are told to the host once,
// as a RuntimeWarning, on the loop's thread of the first outcome delivered
// after the first such command. It is attributed to the package (module
// "ralo_sdk"), so that a filter can name it. A filter that makes it an
// error (`-W error`) has it raised, as Python raises any warning made an
// error, from the awaited call whose outcome came: that call's future
// gets the exception in place of its outcome — not a traceback on stderr
// that reads like a crash. The exception when it is so, else null (no
// error set).
PyObject* warn_if_unwatched() {
    const auto text = ralo_runtime::take_unwatched_notice();
    if (!text) return nullptr;
    if (PyErr_WarnExplicit(PyExc_RuntimeWarning, text->c_str(), "ralo_sdk", 0, "ralo_sdk", nullptr) == 0)
        return nullptr;
    return take_raised_exception();
}

// deliver(future, value, raises[, handover]): sets the outcome unless the
// future was cancelled meanwhile (or, for work that winds down, given up:
// it is cancelled now), in which case the give-back runs. Runs on the
// loop's thread.
PyObject* deliver(PyObject*, PyObject* args) {
    PyObject *future = nullptr, *value = nullptr, *raises = nullptr, *handover = nullptr;
    if (!PyArg_UnpackTuple(args, "deliver", 3, 4, &future, &value, &raises, &handover)) return nullptr;
    // The warning made an error takes the outcome's place: the outcome is
    // given back as one the future did not take.
    PyRef warned(warn_if_unwatched());
    const bool replaced = warned.get() != nullptr;
    if (replaced) {
        value = warned.get();
        raises = Py_True;
    }
    auto dropped = take_dropped(handover);
    PyObject* settled = nullptr;
    if (settle_winding_down(future, value, raises == Py_True, &settled)) {
        PyRef taken(settled);
        settle_detached(dropped, replaced || taken.get() != Py_True);
        if (!taken) return nullptr;
        Py_RETURN_NONE;
    }
    PyRef done(PyObject_CallMethod(future, "done", nullptr));
    if (!done || done.get() == Py_True) {
        settle_detached(dropped, true);
        if (!done) return nullptr;
        Py_RETURN_NONE;
    }
    PyRef r(PyObject_CallMethod(future, raises == Py_True ? "set_exception" : "set_result", "O", value));
    settle_detached(dropped, replaced || !r);
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef deliver_def = {"_ralo_deliver", deliver, METH_VARARGS, nullptr};

PyObject* deliver_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] { return PyCFunction_New(&deliver_def, nullptr); });
}

// The future's done-callback: a cancelled future cancels the task's token.
// (A winding-down future calls give_up at its first cancel instead.)
constexpr const char* kTokenCapsule = "ralo.cancellation_token";

void free_token(PyObject* capsule) {
    delete static_cast<ralo_runtime::CancellationToken*>(PyCapsule_GetPointer(capsule, kTokenCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    auto* token = static_cast<ralo_runtime::CancellationToken*>(PyCapsule_GetPointer(capsule, kTokenCapsule));
    if (token == nullptr) return nullptr;
    PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    // A future the parent made, cancelled in a forked child: its task is
    // the parent's.
    if (cancelled.get() == Py_True && !ralo_runtime::in_forked_child()) token->cancel();
    Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_ralo_on_done", on_future_done, METH_O, nullptr};

// The first cancel of a winding-down future: the caller's own decision
// first (without the interpreter: it may wait for the lock a run holds
// while it decides), then the token the body watches.
constexpr const char* kGiveUpCapsule = "ralo.give_up";

struct GiveUp {
    ralo_runtime::CancellationToken token;
    std::function<Withdrawal()> withdraw;
};

void free_give_up(PyObject* capsule) { delete static_cast<GiveUp*>(PyCapsule_GetPointer(capsule, kGiveUpCapsule)); }

PyObject* give_up(PyObject* capsule, PyObject*) {
    auto* g = static_cast<GiveUp*>(PyCapsule_GetPointer(capsule, kGiveUpCapsule));
    if (g == nullptr) return nullptr;
    // A future the parent made, given up in a forked child: its work is
    // the parent's, and nothing in this process will do it.
    if (ralo_runtime::in_forked_child()) Py_RETURN_TRUE;
    Withdrawal found = Withdrawal::Withdrawn;
    Py_BEGIN_ALLOW_THREADS
    if (g->withdraw) found = g->withdraw();
    if (found != Withdrawal::Ended) g->token.cancel();
    Py_END_ALLOW_THREADS
    switch (found) {
        case Withdrawal::Withdrawn:
            Py_RETURN_TRUE;
        case Withdrawal::Taken:
            Py_RETURN_FALSE;
        case Withdrawal::Ended:
            break;
    }
    Py_RETURN_NONE;
}

PyMethodDef give_up_def = {"_ralo_give_up", give_up, METH_NOARGS, nullptr};

PyObject* give_up_function(ralo_runtime::CancellationToken token, std::function<Withdrawal()> withdraw) {
    auto held = std::make_unique<GiveUp>(GiveUp{std::move(token), std::move(withdraw)});
    PyRef capsule(PyCapsule_New(held.get(), kGiveUpCapsule, free_give_up));
    if (!capsule) return nullptr;
    (void)held.release();
    return PyCFunction_New(&give_up_def, capsule.get());
}

// The Python side of one pending awaitable; its references are let go of
// under the interpreter, or leaked when the interpreter is gone.
struct Pending {
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    PyObject* context = nullptr;
};

// Asks the loop to run deliver(future, value, raises, handover). False with
// the loop's error set when it took nothing.
bool post_delivery(const Pending& p, PyObject* value, bool raises, PyObject* handover) {
    PyObject* fn = deliver_function();
    if (fn == nullptr) return false;
    PyRef args(PyTuple_Pack(4, p.future, value, raises ? Py_True : Py_False, handover));
    if (!args) return false;
    PyRef handle(call_soon_threadsafe(p.loop, fn, args.get(), p.context));
    return static_cast<bool>(handle);
}

void hand_over(const Pending& p, Outcome& outcome) {
    bool raises = outcome.raises;
    auto dropped = std::exchange(outcome.dropped, nullptr);
    PyRef value(outcome.build ? outcome.build() : (Py_INCREF(Py_None), Py_None));
    if (!value) {
        // The caller gets the failure instead of the outcome: what the body
        // took goes back.
        run_dropped(dropped);
        value = PyRef(take_raised_exception());
        raises = true;
        if (!value) return;
    }
    PyRef handover(handover_capsule(std::move(dropped)));
    if (handover && post_delivery(p, value.get(), raises, handover.get())) return;
    // A loop closed meanwhile has nobody left to tell (the give-back runs as
    // the hand-over is let go of).
    if (loop_is_closed(p.loop)) {
        PyErr_Clear();
        return;
    }
    // The loop refused the outcome: the awaitable ends with the refusal
    // instead of waiting for ever, and what the body took goes back.
    PyRef refusal(take_raised_exception());
    if (handover) {
        auto taken = take_dropped(handover.get());
        settle_detached(taken, true);
    }
    if (refusal && post_delivery(p, refusal.get(), true, Py_None)) return;
    // Not even the refusal got through: it is reported where Python reports
    // errors nobody can catch, rather than lost.
    if (refusal) restore_raised_exception(refusal.release());
    mark_outcome_lost(p.future);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(p.future);
}

// `stop_on_cancel`: the body is raced against the token; otherwise it runs
// to its end whatever the future does.
ralo_runtime::Task<void> run_awaitable(std::shared_ptr<Pending> pending, ralo_runtime::CancellationToken token,
                                       ralo_runtime::Task<Outcome> body, bool stop_on_cancel) {
    std::optional<Outcome> outcome;
    try {
        if (stop_on_cancel) {
            outcome = co_await ralo_runtime::race(token, std::move(body));
        } else {
            outcome = co_await std::move(body);
        }
    } catch (const ralo_runtime::Error& e) {
        outcome = outcome_ralo_error(e.message());
    } catch (const std::exception& e) {
        outcome = outcome_error(PyExc_RuntimeError, std::string("internal error: ") + e.what());
    } catch (...) {
        outcome = outcome_error(PyExc_RuntimeError, "internal error");
    }
    with_interpreter([&] {
        if (outcome) hand_over(*pending, *outcome);
        Py_CLEAR(pending->loop);
        Py_CLEAR(pending->future);
        Py_CLEAR(pending->context);
    });
    // Past the exit hook the references stay behind with the interpreter,
    // and the outcome never reaches anyone: its give-back runs here.
    if (outcome) run_dropped(outcome->dropped);
    // The outcome holds engine objects only; they are let go of here,
    // detached from the interpreter.
    outcome.reset();
}

PyObject* asyncio_function(const char* module, const char* name) {
    PyRef mod(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

PyObject* start_with(ralo_runtime::Task<Outcome> body, ralo_runtime::CancellationToken token, bool stop_on_cancel,
                     std::function<Withdrawal()> withdraw = {}) {
    if (refused_in_forked_child()) return nullptr;
    PyRef loop(running_loop());
    if (!loop) return nullptr;
    PyRef copy_context(asyncio_function("contextvars", "copy_context"));
    if (!copy_context) return nullptr;
    PyRef context(PyObject_CallNoArgs(copy_context.get()));
    if (!context) return nullptr;
    PyRef future;
    if (stop_on_cancel) {
        PyRef capsule(PyCapsule_New(new ralo_runtime::CancellationToken(token), kTokenCapsule, free_token));
        if (!capsule) return nullptr;
        future = PyRef(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        if (!future) return nullptr;
        PyRef callback(PyCFunction_New(&on_future_done_def, capsule.get()));
        if (!callback) return nullptr;
        PyRef added(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
        if (!added) return nullptr;
    } else {
        const bool decides = static_cast<bool>(withdraw);
        PyRef callback(give_up_function(token, std::move(withdraw)));
        if (!callback) return nullptr;
        future = PyRef(new_winding_down_future(loop.get(), callback.get(), decides));
        if (!future) return nullptr;
    }

    auto pending = std::make_shared<Pending>();
    pending->loop = loop.release();
    pending->future = PyRef::borrow(future.get()).release();
    pending->context = context.release();
    ralo_runtime::spawn(run_awaitable(pending, token, std::move(body), stop_on_cancel));
    // The first awaitable call starts the runtime, and a model request
    // follows soon after: the HTTP library starts loading now, in parallel
    // with the rest of the process's start-up (the mock server, the
    // session). This adds no fork hazard: the runtime's threads start at
    // this same call, so from here on a fork without exec is unsafe anyway.
    ralo_runtime::preload_http_library();
    return future.release();
}

}  // namespace

Outcome outcome_none() { return Outcome{}; }

Outcome outcome_error(PyObject* type, std::string text) {
    Outcome o;
    o.raises = true;
    o.build = [type, text = std::move(text)]() -> PyObject* {
        PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!message) return nullptr;
        return PyObject_CallOneArg(type, message.get());
    };
    return o;
}

Outcome outcome_ralo_error(std::string text) {
    Outcome o;
    o.raises = true;
    o.build = [text = std::move(text)] { return make_ralo_error(text); };
    return o;
}

bool with_interpreter(const std::function<void()>& fn) {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        if (g.closed) return false;
        ++g.inside;
    }
    bool ran = false;
    if (!interpreter_finalizing()) {
        PyGILState_STATE state = PyGILState_Ensure();
        try {
            fn();
        } catch (...) {
            // Nothing may unwind past the interpreter state: the outcome is
            // lost rather than the thread state.
            PyErr_Clear();
        }
        PyGILState_Release(state);
        ran = true;
    }
    {
        std::lock_guard lock(g.mu);
        --g.inside;
    }
    g.cv.notify_all();
    return ran;
}

bool install_exit_hook() {
    static std::atomic<bool> installed{false};
    if (installed.load(std::memory_order_acquire)) return true;
    PyRef hook(PyCFunction_New(&exit_hook_def, nullptr));
    if (!hook) return false;
    PyRef atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef r(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!r) return false;
    installed.store(true, std::memory_order_release);
    return true;
}

bool refused_in_forked_child() {
    if (!ralo_runtime::in_forked_child()) return false;
    raise_ralo_error(
        "the engine cannot run in a process forked after its first use: its threads, and the sessions, event "
        "streams and mock providers made before the fork, stay in the parent process; start worker processes with "
        "the multiprocessing start method \"spawn\" or \"forkserver\", or fork before the engine's first use");
    return true;
}

PyObject* start_awaitable(ralo_runtime::Task<Outcome> body) {
    return start_with(std::move(body), ralo_runtime::CancellationToken(), true);
}

PyObject* start_awaitable_winding_down(ralo_runtime::Task<Outcome> body, ralo_runtime::CancellationToken cancelled,
                                       std::function<Withdrawal()> withdraw) {
    return start_with(std::move(body), std::move(cancelled), false, std::move(withdraw));
}

Withdrawal withdrawal_of(ralo_runtime::Take::Answer answer, bool taken_winds_down) {
    using Answer = ralo_runtime::Take::Answer;
    switch (answer) {
        case Answer::Withdrawn:
            return Withdrawal::Withdrawn;
        case Answer::Taken:
            return taken_winds_down ? Withdrawal::Taken : Withdrawal::Ended;
        case Answer::Ended:
            break;
    }
    return Withdrawal::Ended;
}

PyObject* start_awaitable_deciding(ralo_runtime::Task<Outcome> body, ralo_runtime::CancellationToken cancelled,
                                   ralo_runtime::Take take) {
    return start_awaitable_winding_down(std::move(body), std::move(cancelled),
                                        [take] { return withdrawal_of(take.withdraw(), false); });
}

#if PY_VERSION_HEX < 0x030C0000
namespace {

// An interned key string, made once per process.
PyObject* interned_key(std::atomic<PyObject*>& slot, const char* text) {
    return once_object(slot, [text] { return PyUnicode_InternFromString(text); });
}

// Python 3.11's get_running_loop asks getpid() (a system call, microseconds
// on a paravirtualised machine) at every call, and a stream read asks at
// every event. That version keeps the running loop in a holder object under
// this key of the thread's state dict, and puts a new holder there each
// time the running loop changes. So the loop found for a holder stays the
// running loop for as long as that same holder is there; the pair is kept
// in the thread's state dict too (the holder held, so no later holder can
// take its address), and goes with the thread.
constexpr const char* kAsyncioLoopKey = "__asyncio_running_event_loop__";
constexpr const char* kKnownLoopKey = "ralo_sdk._ralo.running_loop";

PyObject* known_running_loop(PyObject* state, PyObject* holder, PyObject* known_key) {
    PyObject* known = PyDict_GetItemWithError(state, known_key);
    if (known == nullptr || !PyTuple_CheckExact(known) || PyTuple_GET_SIZE(known) != 2 ||
        PyTuple_GET_ITEM(known, 0) != holder) {
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(known, 1));
}

}  // namespace
#endif

PyObject* running_loop() {
    static std::atomic<PyObject*> get_loop{nullptr};
#if PY_VERSION_HEX < 0x030C0000
    static std::atomic<PyObject*> asyncio_key{nullptr};
    static std::atomic<PyObject*> known_key{nullptr};
    PyObject* state = PyThreadState_GetDict();
    PyObject* holder_key = interned_key(asyncio_key, kAsyncioLoopKey);
    PyObject* own_key = interned_key(known_key, kKnownLoopKey);
    if (holder_key == nullptr || own_key == nullptr) return nullptr;
    PyRef holder = PyRef::borrow(state != nullptr ? PyDict_GetItemWithError(state, holder_key) : nullptr);
    if (holder) {
        if (PyObject* loop = known_running_loop(state, holder.get(), own_key)) return loop;
    }
    if (PyErr_Occurred()) return nullptr;
#endif
    PyObject* fn = get_loop.load(std::memory_order_acquire);
    if (fn == nullptr) {
        PyObject* found = asyncio_function("asyncio", "get_running_loop");
        if (found == nullptr) return nullptr;
        PyObject* expected = nullptr;
        if (get_loop.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
            fn = found;
        } else {
            Py_DECREF(found);
            fn = expected;
        }
    }
    PyObject* loop = PyObject_CallNoArgs(fn);
#if PY_VERSION_HEX < 0x030C0000
    if (loop != nullptr && holder) {
        PyRef pair(PyTuple_Pack(2, holder.get(), loop));
        if (!pair || PyDict_SetItem(state, own_key, pair.get()) < 0) PyErr_Clear();
    }
#endif
    return loop;
}

}  // namespace ralo_py
