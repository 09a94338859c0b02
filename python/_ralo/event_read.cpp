// The future of one EventStream read: a subclass of asyncio's C future
// class, so that every asyncio helper takes it as the future it is.
//
// A read is Pending while the stream holds nothing it may claim; it waits
// then among the stream's waiting reads, and an engine task that watches
// the subscriber wakes it on its loop once the stream holds more items
// than are claimed already. It is Ready (its base future done, holding
// None) once one of the items is claimed for it: the items stay in the
// subscriber, and `claimed` counts how many of the first ones belong to
// done reads. The item is taken, in the order the reads take theirs, when
// someone receives it: `result()` is called, or the coroutine awaiting the
// read resumes. Awaiting the read never hands the read itself to the task:
// the task waits on a wake-up future of its own, so the task's own look at
// the future before it resumes takes nothing, and a cut that comes in
// between (a cancel, a timeout) reaches the read's await first, which gives
// the claim back and cancels the read unless something else still waits on
// it. A Ready read dropped unreceived gives its claim back too.
//
// A read something gave up on (an await of it cut, `cancel()` called once
// it was done) keeps its claim only for what can still receive the item: a
// coroutine it woke that is still to step, and a done-callback until its
// batch has settled, that is until it has run and so has everything it
// scheduled (the task of `wait_for`, `asyncio.wait` or `as_completed` that
// it woke steps there and asks for the result). A callback that ran holds
// nothing more then, and neither does a program that only keeps the read:
// once nothing that can receive the item is left, the claim goes back to
// the stream at once, so a read given up never holds the stream's other
// reads back. A read whose callbacks were told it is done stays done then
// (Released); asked for its outcome later, it takes the first item no
// other read has claimed, which with one reader is the item it let go. A
// read nobody gave up on keeps its claim until it is received or goes, as a
// future keeps its result: a `gather` of several reads collects each one's
// item once the last is done.
#include "event_read.hpp"
#include "event_read_parts.hpp"

#include "bridge.hpp"
#include "loop_handover.hpp"
#include "py_json.hpp"

#include "ralo_runtime/runtime.hpp"
#include "ralo_sdk/event_json.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <exception>
#include <utility>
#include <variant>

namespace ralo_py {
namespace event_read {
namespace {

// The class and what it uses of its base, made once per process.
struct ReadClass {
    PyTypeObject* type = nullptr;
    PyTypeObject* base = nullptr;
    Py_ssize_t offset = 0;  // of the ReadFields
    // A heap-type base visits the instance's type itself (and lets go of
    // it when the instance goes); a static one leaves both to the subclass.
    bool base_is_heap_type = false;
    // The base's own methods, which the overrides call past themselves.
    PyObject* set_result = nullptr;
    PyObject* cancel = nullptr;
    PyObject* result = nullptr;
    PyObject* exception = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* remove_done_callback = nullptr;
    PyObject* loop_key = nullptr;
    PyObject* no_args = nullptr;
};

std::atomic<ReadClass*> read_class_slot{nullptr};

const ReadClass& read_class() { return *read_class_slot.load(std::memory_order_acquire); }

}  // namespace

ReadFields& fields(PyObject* self) {
    return *reinterpret_cast<ReadFields*>(reinterpret_cast<char*>(self) + read_class().offset);
}

namespace {

// The base's method `method` called on the read. New reference, or null
// with the error set.
PyObject* call_base(PyObject* method, PyObject* self, PyObject* arg = nullptr) {
    PyObject* args[2] = {self, arg};
    return PyObject_Vectorcall(method, args, arg != nullptr ? 2 : 1, nullptr);
}

// Initialises the base future, pending on `loop`. False with the error set.
bool init_base(PyObject* self, PyObject* loop) {
    const ReadClass& c = read_class();
    PyRef kwargs(PyDict_New());
    return kwargs && PyDict_SetItem(kwargs.get(), c.loop_key, loop) == 0 &&
           c.base->tp_init(self, c.no_args, kwargs.get()) == 0;
}

constexpr const char* kCutText = "the read was cut before it took its event";

PyObject* cancelled_error() {
    static std::atomic<PyObject*> type{nullptr};
    return once_object(type, [] {
        PyRef asyncio(PyImport_ImportModule("asyncio"));
        return asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr;
    });
}

// Takes the read out of the stream's waiting list (unless a wake-up took
// it out already). The last read to leave stops the watch. Under s.mu;
// gives the list's reference to the read, for the caller to release once
// s.mu is let go (null when the read was not listed, or listed without
// a reference).
[[nodiscard]] PyObject* unlist_locked(StreamState& s, ReadFields& f) {
    if (f.waiting == 0) return nullptr;
    PyObject* listed = nullptr;
    if (auto it = s.waiting.find(f.waiting); it != s.waiting.end()) {
        if (it->second.held) listed = it->second.read;
        s.waiting.erase(it);
    }
    f.waiting = 0;
    if (s.waiting.empty() && s.watch) {
        s.watch->cancel();
        s.watch.reset();
    }
    return listed;
}

// Whether the reads waiting on the stream should look again: it holds more
// than is claimed, or it has ended. Under s.mu.
bool worth_a_look_locked(const StreamState& s, const ralo_runtime::BroadcastBacklog& backlog) {
    return backlog.items > s.claimed || backlog.closed;
}

PyObject* ready_read(PyObject*, PyObject* self);

PyMethodDef ready_def = {"_ralo_read_ready", ready_read, METH_O, nullptr};

PyObject* ready_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] { return PyCFunction_New(&ready_def, nullptr); });
}

PyObject* fail_read(PyObject*, PyObject* const* args, Py_ssize_t nargs);

PyMethodDef fail_def = {"_ralo_read_failed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fail_read)),
                        METH_FASTCALL, nullptr};

PyObject* fail_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] { return PyCFunction_New(&fail_def, nullptr); });
}

PyObject* settle_read(PyObject*, PyObject* const* args, Py_ssize_t nargs);

PyMethodDef settle_def = {"_ralo_read_settle",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_read)), METH_FASTCALL,
                          nullptr};

PyObject* settle_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] { return PyCFunction_New(&settle_def, nullptr); });
}

enum class Claimed : std::uint8_t { Nothing, Item, End };

// Claims the first item no read has claimed yet, or finds the stream ended.
// Under s.mu.
Claimed claim_locked(StreamState& s) {
    const auto backlog = s.stream.backlog();
    if (backlog.items > s.claimed) {
        ++s.claimed;
        return Claimed::Item;
    }
    return backlog.closed ? Claimed::End : Claimed::Nothing;
}

// With the interpreter attached and s.mu held: takes every waiting read out
// of the list (each held now) and stops the watch.
std::vector<PyObject*> take_waiting_locked(StreamState& s) {
    std::vector<PyObject*> woken;
    woken.reserve(s.waiting.size());
    for (const auto& [id, w] : s.waiting) {
        fields(w.read).waiting = 0;
        // The list's reference, or a new one: an entry without one is of a
        // read alive now, as a read leaves the list before it is freed.
        if (!w.held) Py_INCREF(w.read);
        woken.push_back(w.read);
    }
    s.waiting.clear();
    if (s.watch) {
        s.watch->cancel();
        s.watch.reset();
    }
    return woken;
}

// Hands one read its wake-up on its loop. A loop that refuses it (other
// than by being closed, when nobody waits on it any more) gets the read's
// failure instead, so the read ends with the refusal rather than waiting
// for ever; a loop that refuses that too has it reported as an error
// nobody can catch. Needs the interpreter; leaves no error set.
void wake_read(PyObject* loop, PyObject* read) {
    PyObject* fn = ready_function();
    PyRef args(fn != nullptr ? PyTuple_Pack(1, read) : nullptr);
    if (args && PyRef(call_soon_threadsafe(loop, fn, args.get()))) return;
    if (loop_is_closed(loop)) {
        PyErr_Clear();
        return;
    }
    PyRef refusal(take_raised_exception());
    PyObject* fail = refusal ? fail_function() : nullptr;
    PyRef fail_args(fail != nullptr ? PyTuple_Pack(2, read, refusal.get()) : nullptr);
    if (fail_args && PyRef(call_soon_threadsafe(loop, fail, fail_args.get()))) return;
    if (refusal) restore_raised_exception(refusal.release());
    if (PyErr_Occurred()) PyErr_WriteUnraisable(read);
}

// Hands each read its wake-up on its own loop, where it claims an item or
// waits again. Needs the interpreter; keeps the error being raised, if any.
void wake_reads(std::vector<PyObject*>& reads) {
    if (reads.empty()) return;
    PyObject* saved = take_raised_exception();
    for (PyObject* read : reads) {
        // A read whose references a collection cleared goes with it.
        if (PyObject* loop = fields(read).loop) wake_read(loop, read);
    }
    for (PyObject* read : reads) Py_DECREF(read);
    reads.clear();
    restore_raised_exception(saved);
}

// Watches the subscriber while reads wait on it: once it holds more than
// is claimed (or has ended), every waiting read is woken, each to claim an
// item on its own loop. Ends without waking anyone when `stop` is
// cancelled, which the last read to stop waiting does.
ralo_runtime::Task<void> watch_for_reads(std::shared_ptr<StreamState> state, ralo_runtime::CancellationToken stop) {
    for (;;) {
        bool look = false;
        std::uint64_t sent = 0;
        {
            std::lock_guard lock(state->mu);
            if (stop.is_cancelled()) co_return;
            const auto backlog = state->stream.backlog();
            look = worth_a_look_locked(*state, backlog);
            sent = backlog.sent;
        }
        if (!look) {
            try {
                auto more = state->stream.sent_past(sent);
                if (!co_await ralo_runtime::race(stop, std::move(more))) co_return;
                continue;
            } catch (const std::exception&) {
                // A watch that cannot wait wakes its reads, which then look
                // for themselves, rather than leave them waiting for ever.
            }
        }
        with_interpreter([&] {
            std::vector<PyObject*> woken;
            {
                std::lock_guard lock(state->mu);
                // Stopped while it was finishing: the reads there now
                // belong to the watch started after it.
                if (stop.is_cancelled()) return;
                woken = take_waiting_locked(*state);
            }
            wake_reads(woken);
        });
        co_return;
    }
}

// Gives back the claim of a read that will not take its item, and wakes the
// waiting reads when that left something for them. Needs the interpreter.
void give_back_claim(ReadFields& f) {
    StreamState& s = *f.state;
    std::vector<PyObject*> woken;
    {
        std::lock_guard lock(s.mu);
        if (s.claimed > 0) --s.claimed;
        if (!s.waiting.empty() && worth_a_look_locked(s, s.stream.backlog())) woken = take_waiting_locked(s);
    }
    wake_reads(woken);
}

// Sets the wake-up future of every coroutine awaiting the read that is
// still pending: its coroutine looks at the read again. The waits stay
// until each coroutine has stepped: a Ready read keeps its claim while one
// of them is still to come. Needs the interpreter.
void wake_awaiters(ReadFields& f) {
    // Setting one runs nothing yet (its callbacks are scheduled), so the
    // list does not change under this loop.
    for (const Awaiter& a : f.awaiters) {
        PyRef done(PyObject_CallMethod(a.wake, "done", nullptr));
        PyRef set(done && done.get() == Py_False ? PyObject_CallMethod(a.wake, "set_result", "O", Py_None)
                                                 : nullptr);
        if (!done || (done.get() == Py_False && !set)) PyErr_Clear();
    }
}

// The end of the stream, as the read raises it.
void set_ended(ReadFields& f) {
    f.st = ReadState::Taken;
    f.raises = true;
    f.value = PyObject_CallFunction(PyExc_StopAsyncIteration, "s", "the session event stream ended");
    if (f.value == nullptr) f.value = take_raised_exception();
}

// How many turns of the loop a batch of done-callbacks takes to settle:
// one for the batch itself, one for what it scheduled.
constexpr long kSettlingTurns = 2;

// Schedules the next turn of a settling batch on the read's loop: the call
// holds the read weakly, so a read dropped meanwhile goes at once. False
// with nothing scheduled (the loop takes nothing more, which runs no
// callback either). Keeps the error being raised, if any.
bool schedule_settle(PyObject* self, const ReadFields& f, long turns) {
    if (f.loop == nullptr) return false;
    PyObject* saved = take_raised_exception();
    PyObject* fn = settle_function();
    PyRef ref(fn != nullptr ? PyWeakref_NewRef(self, nullptr) : nullptr);
    PyRef count(ref ? PyLong_FromLong(turns) : nullptr);
    PyRef handle(count ? PyObject_CallMethod(f.loop, "call_soon", "OOO", fn, ref.get(), count.get()) : nullptr);
    if (!handle) PyErr_Clear();
    restore_raised_exception(saved);
    return static_cast<bool>(handle);
}

// Done-callbacks of the Ready read were just scheduled on its loop: it
// keeps its claim for them until the batch has settled.
void hold_while_callbacks_settle(PyObject* self, ReadFields& f) {
    if (f.st != ReadState::Ready) return;
    f.told = true;
    if (schedule_settle(self, f, kSettlingTurns)) ++f.settling;
}

// The read is done: its base future completes (its callbacks scheduled) and
// the coroutines awaiting it look again. False with the error set.
bool complete(PyObject* self, ReadFields& f) {
    PyRef done(call_base(read_class().set_result, self, Py_None));
    wake_awaiters(f);
    // Ended: there is no claim left to keep for anyone.
    if (f.st == ReadState::Taken) end_all_waits(f);
    // The callbacks are scheduled now, to run once each.
    if (done && std::exchange(f.callbacks, 0) > 0) hold_while_callbacks_settle(self, f);
    return static_cast<bool>(done);
}

PyObject* current_task_function() {
    static std::atomic<PyObject*> fn{nullptr};
    return once_object(fn, [] {
        PyRef asyncio(PyImport_ImportModule("asyncio"));
        return asyncio ? PyObject_GetAttrString(asyncio.get(), "current_task") : nullptr;
    });
}

}  // namespace

PyObject* stepping_task(const ReadFields& f) {
    PyObject* saved = take_raised_exception();
    PyObject* fn = current_task_function();
    PyObject* task = fn != nullptr && f.loop != nullptr ? PyObject_CallOneArg(fn, f.loop) : nullptr;
    if (task == nullptr) {
        PyErr_Clear();
        task = Py_NewRef(Py_None);
    }
    restore_raised_exception(saved);
    return task;
}

void end_waits(ReadFields& f, PyObject* task, PyObject* own) {
    std::vector<Awaiter> ended;
    std::erase_if(f.awaiters, [&](const Awaiter& a) {
        const bool over = (task != Py_None && a.task == task) || (own != nullptr && a.wake == own);
        if (over) ended.push_back(a);
        return over;
    });
    // Released once the list is whole again: a task let go of here may
    // close a coroutine that steps on this read.
    for (const Awaiter& a : ended) {
        Py_DECREF(a.wake);
        Py_DECREF(a.task);
    }
}

void end_all_waits(ReadFields& f) {
    for (const Awaiter& a : std::exchange(f.awaiters, {})) {
        Py_DECREF(a.wake);
        Py_DECREF(a.task);
    }
}

void match_listing(PyObject* self, ReadFields& f) {
    if (f.waiting == 0 || !f.state) return;
    PyObject* released = nullptr;
    {
        std::lock_guard lock(f.state->mu);
        auto it = f.state->waiting.find(f.waiting);
        if (it == f.state->waiting.end()) return;
        const bool want = waited_on(f);
        if (it->second.held == want) return;
        it->second.held = want;
        if (want) {
            Py_INCREF(self);
        } else {
            released = self;
        }
    }
    Py_XDECREF(released);
}

// A Pending read claims an item, or finds the stream ended; with nothing
// there it is listed among the waiting reads (unless it is already) to be
// woken. False with the error set when the read cannot complete.
bool claim(PyObject* self, ReadFields& f) {
    StreamState& s = *f.state;
    Claimed got = Claimed::Nothing;
    std::optional<ralo_runtime::CancellationToken> start;
    // The caller holds the read as well, so releasing the list's reference
    // never ends it here.
    PyRef unlisted;
    {
        std::lock_guard lock(s.mu);
        got = claim_locked(s);
        if (got != Claimed::Nothing) {
            unlisted = PyRef(unlist_locked(s, f));
        } else if (f.waiting == 0) {
            f.waiting = s.next_id++;
            const bool held = waited_on(f);
            if (held) Py_INCREF(self);
            s.waiting.emplace(f.waiting, WaitingRead{self, held});
            if (!s.watch) start = s.watch.emplace();
        }
    }
    if (start) ralo_runtime::spawn(watch_for_reads(f.state, *start));
    if (got == Claimed::Nothing) {
        s.served_in_a_row.store(0, std::memory_order_relaxed);
        return true;
    }
    if (got == Claimed::Item) {
        f.st = ReadState::Ready;
    } else {
        set_ended(f);
    }
    if (complete(self, f)) return true;
    if (f.st == ReadState::Ready) {
        f.st = ReadState::Cut;
        give_back_claim(f);
    }
    return false;
}

namespace {

// Takes the item claimed for a Ready read: the read holds its outcome now.
// A conversion that fails gives the read its error in place of the item,
// which the reader receives that way.
void take(ReadFields& f) {
    StreamState& s = *f.state;
    std::optional<ralo_runtime::BroadcastRecv<Json>> item;
    {
        std::lock_guard lock(s.mu);
        item = s.stream.try_next();
        if (s.claimed > 0) --s.claimed;
    }
    s.served_in_a_row.fetch_add(1, std::memory_order_relaxed);
    // Taken: whoever comes back for it gets the outcome, with no claim to
    // keep for them.
    end_all_waits(f);
    if (!item || std::holds_alternative<ralo_runtime::Closed>(*item)) {
        set_ended(f);
        return;
    }
    f.st = ReadState::Taken;
    if (auto* lag = std::get_if<ralo_runtime::Lagged>(&*item)) {
        f.value = json_to_py(ralo_sdk::events::event_lag(lag->count));
    } else {
        f.value = json_to_py(std::get<Json>(*item));
    }
    f.raises = f.value == nullptr;
    if (f.raises) f.value = take_raised_exception();
}

// The outcome a Taken read gives every receiver: the event (new
// reference), or null with its exception raised.
PyObject* outcome(const ReadFields& f) {
    if (f.value == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "internal error: a read lost its outcome");
        return nullptr;
    }
    if (!f.raises) return Py_NewRef(f.value);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(f.value)), f.value);
    return nullptr;
}

PyObject* raise_cut() {
    PyObject* type = cancelled_error();
    if (type != nullptr) PyErr_SetString(type, kCutText);
    return nullptr;
}

// A read cancelled: it leaves the waiting list, and the coroutines awaiting
// it look again (and raise the CancelledError).
void after_cancel(ReadFields& f) {
    f.st = ReadState::Cancelled;
    PyObject* unlisted = nullptr;
    {
        std::lock_guard lock(f.state->mu);
        unlisted = unlist_locked(*f.state, f);
    }
    wake_awaiters(f);
    end_all_waits(f);
    // Released last: the read's caller holds it too, but nothing of it is
    // used after this.
    Py_XDECREF(unlisted);
}

// A done read that holds no claim and will take no item becomes a
// cancelled future in every respect, as if it had been cancelled before it
// was done. Its base future is done (holding None, as every done read's
// is) with no callback left on it: each was scheduled when it became done
// or when it was added; so the base is made pending again and cancelled:
// `cancelled()` is True, `result()` and `exception()` raise
// CancelledError, and a callback added later runs once and sees that. Where
// that fails the read stays Cut, which raises all the same.
void cancel_done(PyObject* self, ReadFields& f) {
    f.st = ReadState::Cut;
    if (f.loop == nullptr) return;
    PyRef text(PyUnicode_FromString(kCutText));
    PyRef cancelled(text && init_base(self, f.loop) ? call_base(read_class().cancel, self, text.get()) : nullptr);
    if (cancelled && cancelled.get() == Py_True) after_cancel(f);
    if (!cancelled) PyErr_Clear();
}

// Nothing that can still receive the Ready read is left: its claim goes
// back to the stream at once. A read whose done-callbacks were told it is
// done stays done (Released); one nobody else was told of is cancelled.
void release(PyObject* self, ReadFields& f) {
    assert(f.st == ReadState::Ready && !waited_on(f));
    f.st = ReadState::Released;
    give_back_claim(f);
    if (!f.told) cancel_done(self, f);
}

// Someone asks a Released read for its outcome (`take_it`) or looks at it.
// It claims the first item no other read has claimed, and is Ready again,
// unless it only looks and there is one; a stream that ended ends it; with
// no item left for it, its item went to another read, and it is cancelled.
void resolve_released(PyObject* self, ReadFields& f, bool take_it) {
    assert(f.st == ReadState::Released);
    StreamState& s = *f.state;
    Claimed got = Claimed::Nothing;
    {
        std::lock_guard lock(s.mu);
        if (!take_it && s.stream.backlog().items > s.claimed) return;
        got = claim_locked(s);
    }
    switch (got) {
        case Claimed::Item:
            f.st = ReadState::Ready;
            break;
        case Claimed::End:
            set_ended(f);
            break;
        case Claimed::Nothing:
            cancel_done(self, f);
            break;
    }
}

// Something gave up on the Ready read: it keeps its claim while anything
// else that can still receive the item waits on it (another coroutine it
// woke that is still to step, a batch of done-callbacks not settled yet)
// and gives it back once nothing does.
void give_up(PyObject* self, ReadFields& f) {
    assert(f.st == ReadState::Ready);
    f.given_up = true;
    if (!waited_on(f)) release(self, f);
}

}  // namespace

// What awaited the read was cut before it received the item: a Pending read
// is cancelled (as a task's cancel cancels the future it awaits); a Ready
// one is given up. Keeps the error being raised, if any.
void cut(PyObject* self, ReadFields& f) {
    PyObject* saved = take_raised_exception();
    if (f.st == ReadState::Pending) {
        PyRef cancelled(call_base(read_class().cancel, self));
        if (cancelled && cancelled.get() == Py_True) after_cancel(f);
        if (!cancelled) PyErr_Clear();
    } else if (f.st == ReadState::Ready) {
        give_up(self, f);
    }
    restore_raised_exception(saved);
}

// What a receiver gets: the outcome, taken now when the read is Ready (or
// Released with an item left for it).
PyObject* receive(PyObject* self, ReadFields& f) {
    if (f.st == ReadState::Released) resolve_released(self, f, true);
    switch (f.st) {
        case ReadState::Ready:
            take(f);
            return outcome(f);
        case ReadState::Taken:
            return outcome(f);
        case ReadState::Released:  // resolving never leaves it so
        case ReadState::Cut:
            return raise_cut();
        case ReadState::Pending:
        case ReadState::Cancelled:
            break;
    }
    // Not done (InvalidStateError) or cancelled (CancelledError), as the
    // base says.
    return call_base(read_class().result, self);
}

namespace {

// ---- the read's own methods

PyObject* read_result(PyObject* self, PyObject*) { return receive(self, fields(self)); }

PyObject* read_exception(PyObject* self, PyObject*) {
    ReadFields& f = fields(self);
    // A look takes nothing: a Released read with an item left for it stays
    // so.
    if (f.st == ReadState::Released) resolve_released(self, f, false);
    switch (f.st) {
        case ReadState::Ready:
        case ReadState::Released:
            Py_RETURN_NONE;
        case ReadState::Taken:
            if (f.raises && f.value != nullptr) return Py_NewRef(f.value);
            Py_RETURN_NONE;
        case ReadState::Cut:
            return raise_cut();
        case ReadState::Pending:
        case ReadState::Cancelled:
            break;
    }
    return call_base(read_class().exception, self);
}

// The base's method `method` on the read with the call's own arguments.
PyObject* forward_to_base(PyObject* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> all;
    all.reserve(static_cast<std::size_t>(total) + 1);
    all.push_back(self);
    for (Py_ssize_t i = 0; i < total; ++i) all.push_back(args[i]);
    return PyObject_Vectorcall(method, all.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
}

// cancel(): a pending read is cancelled; a Ready one stays done, as a
// future does, and is given up: whoever cancels it (a `gather` cut, a
// program done with it) will not receive it.
PyObject* read_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ReadFields& f = fields(self);
    PyRef cancelled(forward_to_base(read_class().cancel, self, args, nargs, kwnames));
    if (cancelled && cancelled.get() == Py_True) after_cancel(f);
    if (cancelled && cancelled.get() == Py_False && f.st == ReadState::Ready) give_up(self, f);
    return cancelled.release();
}

// cancelled(): a Released read with no item left for it is cancelled by
// the look, so that what asks next (`exception()`, `result()`) agrees.
PyObject* read_cancelled(PyObject* self, PyObject*) {
    ReadFields& f = fields(self);
    if (f.st == ReadState::Released) resolve_released(self, f, false);
    return call_base(read_class().cancelled, self);
}

// A done-callback waits on the read (a `gather`, an `asyncio.wait`,
// `wait_for`): the waiting list holds a pending read while it is there, and
// a done read keeps its item for it until its batch has settled, even when
// a coroutine awaiting the read is cut. Added to a done read, it is
// scheduled at once.
PyObject* read_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ReadFields& f = fields(self);
    PyRef added(forward_to_base(read_class().add_done_callback, self, args, nargs, kwnames));
    if (!added) return nullptr;
    if (f.st == ReadState::Pending) {
        ++f.callbacks;
        match_listing(self, f);
    } else {
        hold_while_callbacks_settle(self, f);
    }
    return added.release();
}

PyObject* read_remove_done_callback(PyObject* self, PyObject* fn) {
    ReadFields& f = fields(self);
    PyRef removed(call_base(read_class().remove_done_callback, self, fn));
    if (!removed) return nullptr;
    const Py_ssize_t count = PyLong_AsSsize_t(removed.get());
    if (count == -1 && PyErr_Occurred()) return nullptr;
    if (count > 0 && f.callbacks > 0) {
        f.callbacks -= std::min(count, f.callbacks);
        // The caller holds the read: letting the list's reference go never
        // frees it here.
        match_listing(self, f);
    }
    return removed.release();
}

PyObject* read_refuse_outcome(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "an EventStream read gets its outcome from its stream");
    return nullptr;
}

// ---- the read's life

// _ralo_read_ready(read): the loop's side of a wake-up; a read done
// meanwhile (cancelled, cut, or ready by its own step) is left alone.
PyObject* ready_read(PyObject*, PyObject* self) {
    const ReadClass& c = read_class();
    if (!PyObject_TypeCheck(self, c.type)) {
        PyErr_SetString(PyExc_TypeError, "expected an EventStream read");
        return nullptr;
    }
    ReadFields& f = fields(self);
    if (f.st != ReadState::Pending || !f.state || f.loop == nullptr) Py_RETURN_NONE;
    if (!claim(self, f)) return nullptr;
    Py_RETURN_NONE;
}

// _ralo_read_failed(read, error): the loop refused the read's wake-up with
// `error`; a read still pending ends with it, as with a stream that failed.
PyObject* fail_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyObject_TypeCheck(args[0], read_class().type)) {
        PyErr_SetString(PyExc_TypeError, "expected an EventStream read and an exception");
        return nullptr;
    }
    PyObject* self = args[0];
    ReadFields& f = fields(self);
    if (f.st != ReadState::Pending || !f.state) Py_RETURN_NONE;
    PyRef unlisted;
    {
        std::lock_guard lock(f.state->mu);
        unlisted = PyRef(unlist_locked(*f.state, f));
    }
    f.st = ReadState::Taken;
    f.raises = true;
    f.value = Py_NewRef(args[1]);
    if (!complete(self, f)) return nullptr;
    Py_RETURN_NONE;
}

// _ralo_read_settle(weak read, turns): one turn of a settling batch of the
// read's done-callbacks; the last lets a Ready read given up that nothing
// else can receive give its claim back.
PyObject* settle_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyWeakref_Check(args[0]) || !PyLong_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "expected a weak reference to an EventStream read and a count");
        return nullptr;
    }
    // In a child forked after the engine started, the stream is the parent's
    // engine state: a call scheduled before the fork leaves it alone.
    if (ralo_runtime::in_forked_child()) Py_RETURN_NONE;
    PyObject* self = PyWeakref_GetObject(args[0]);  // borrowed
    if (self == nullptr) return nullptr;
    if (self == Py_None) Py_RETURN_NONE;  // the read went, and its claim with it
    if (!PyObject_TypeCheck(self, read_class().type)) {
        PyErr_SetString(PyExc_TypeError, "expected an EventStream read");
        return nullptr;
    }
    PyRef held(Py_NewRef(self));
    ReadFields& f = fields(self);
    const long turns = PyLong_AsLong(args[1]) - 1;
    if (turns > 0 && schedule_settle(self, f, turns)) Py_RETURN_NONE;
    if (f.settling > 0) --f.settling;
    if (f.st == ReadState::Ready && f.given_up && !waited_on(f)) release(self, f);
    Py_RETURN_NONE;
}

int read_traverse(PyObject* self, visitproc visit, void* arg) {
    const ReadClass& c = read_class();
    ReadFields& f = fields(self);
    Py_VISIT(f.loop);
    Py_VISIT(f.value);
    for (const Awaiter& a : f.awaiters) {
        Py_VISIT(a.wake);
        Py_VISIT(a.task);
    }
    if (!c.base_is_heap_type) Py_VISIT(Py_TYPE(self));
    return c.base->tp_traverse(self, visit, arg);
}

void release_references(ReadFields& f) {
    Py_CLEAR(f.loop);
    Py_CLEAR(f.value);
    end_all_waits(f);
}

int read_clear(PyObject* self) {
    release_references(fields(self));
    return read_class().base->tp_clear(self);
}

// A read that goes gives back its claim and leaves the waiting list. In a
// child forked after the engine started, the stream is the parent's engine
// state: it is left as it is, never touched there.
void read_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
    const ReadClass& c = read_class();
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ReadFields& f = fields(self);
    if (ralo_runtime::in_forked_child()) {
        release_references(f);
        // The shared state is left as the parent's engine left it: only
        // the list's own memory goes.
        f.awaiters.~vector();
    } else {
        PyObject* saved = take_raised_exception();
        if (f.state && f.st == ReadState::Ready) {
            f.st = ReadState::Cut;
            give_back_claim(f);
        }
        if (f.state && f.waiting != 0) {
            // Listed without a reference (nothing waits on it): it leaves
            // the list before it is freed. The list holds a read something
            // waits on, so none of those gets here.
            std::lock_guard lock(f.state->mu);
            [[maybe_unused]] PyObject* listed = unlist_locked(*f.state, f);
            assert(listed == nullptr && "a read freed while the waiting list held it");
        }
        release_references(f);
        restore_raised_exception(saved);
        f.~ReadFields();
    }
    c.base->tp_dealloc(self);
    if (!c.base_is_heap_type) Py_DECREF(type);
}

PyMethodDef read_methods[] = {
    {"result", read_result, METH_NOARGS,
     "result($self, /)\n--\n\nThe event, taken from the stream now if it is still there; raises as a future "
     "does."},
    {"exception", read_exception, METH_NOARGS,
     "exception($self, /)\n--\n\nThe exception the read ends with, or None; takes nothing."},
    {"cancelled", read_cancelled, METH_NOARGS,
     "cancelled($self, /)\n--\n\nWhether the read is cancelled; takes nothing."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "cancel($self, /, msg=None)\n--\n\nCancel the read unless it is done."},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_done_callback($self, fn, /, *, context=None)\n--\n\nAdd a callback to be run when the read is done."},
    {"remove_done_callback", read_remove_done_callback, METH_O,
     "remove_done_callback($self, fn, /)\n--\n\nRemove all instances of a callback from the \"call when done\" "
     "list."},
    {"set_result", read_refuse_outcome, METH_O,
     "set_result($self, result, /)\n--\n\nRefused: a read gets its outcome from its stream."},
    {"set_exception", read_refuse_outcome, METH_O,
     "set_exception($self, exception, /)\n--\n\nRefused: a read gets its outcome from its stream."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot read_slots[] = {
    {Py_tp_doc, const_cast<char*>("One read of an EventStream: an asyncio future of the next event.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&read_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&read_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&read_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&new_await)},
    {Py_am_await, reinterpret_cast<void*>(&new_await)},
    {Py_tp_methods, read_methods},
    {0, nullptr},
};

void free_read_class(ReadClass* c) {
    Py_XDECREF(reinterpret_cast<PyObject*>(c->type));
    Py_XDECREF(reinterpret_cast<PyObject*>(c->base));
    Py_XDECREF(c->set_result);
    Py_XDECREF(c->cancel);
    Py_XDECREF(c->result);
    Py_XDECREF(c->exception);
    Py_XDECREF(c->cancelled);
    Py_XDECREF(c->add_done_callback);
    Py_XDECREF(c->remove_done_callback);
    Py_XDECREF(c->loop_key);
    Py_XDECREF(c->no_args);
    delete c;
}

// The class, made once per process on first use: a subclass of the C
// future class of asyncio (`_asyncio.Future`, which `asyncio.Future` is),
// its fields placed after the base's.
const ReadClass* ensure_read_class() {
    if (const ReadClass* existing = read_class_slot.load(std::memory_order_acquire)) return existing;
    auto* c = new ReadClass();
    const auto fail = [c]() -> const ReadClass* {
        free_read_class(c);
        return nullptr;
    };
    PyRef module(PyImport_ImportModule("_asyncio"));
    PyRef base(module ? PyObject_GetAttrString(module.get(), "Future") : nullptr);
    if (!base) return fail();
    if (!PyType_Check(base.get())) {
        PyErr_SetString(PyExc_TypeError, "_asyncio.Future is not a class");
        return fail();
    }
    auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
    constexpr auto align = static_cast<Py_ssize_t>(alignof(ReadFields));
    c->offset = (base_type->tp_basicsize + align - 1) / align * align;
    c->base_is_heap_type = PyType_HasFeature(base_type, Py_TPFLAGS_HEAPTYPE) != 0;
    PyType_Spec spec = {
        "ralo_sdk._ralo.EventRead",
        static_cast<int>(c->offset + static_cast<Py_ssize_t>(sizeof(ReadFields))),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
        read_slots,
    };
    PyRef bases(PyTuple_Pack(1, base.get()));
    PyObject* type = bases ? PyType_FromSpecWithBases(&spec, bases.get()) : nullptr;
    if (type == nullptr) return fail();
    c->type = reinterpret_cast<PyTypeObject*>(type);
    c->set_result = PyObject_GetAttrString(base.get(), "set_result");
    c->cancel = PyObject_GetAttrString(base.get(), "cancel");
    c->result = PyObject_GetAttrString(base.get(), "result");
    c->exception = PyObject_GetAttrString(base.get(), "exception");
    c->cancelled = PyObject_GetAttrString(base.get(), "cancelled");
    c->add_done_callback = PyObject_GetAttrString(base.get(), "add_done_callback");
    c->remove_done_callback = PyObject_GetAttrString(base.get(), "remove_done_callback");
    c->loop_key = PyUnicode_InternFromString("loop");
    c->no_args = PyTuple_New(0);
    c->base = reinterpret_cast<PyTypeObject*>(base.release());
    if (c->set_result == nullptr || c->cancel == nullptr || c->result == nullptr || c->exception == nullptr ||
        c->cancelled == nullptr || c->add_done_callback == nullptr || c->remove_done_callback == nullptr ||
        c->loop_key == nullptr || c->no_args == nullptr) {
        return fail();
    }
    ReadClass* expected = nullptr;
    if (!read_class_slot.compare_exchange_strong(expected, c, std::memory_order_acq_rel)) {
        free_read_class(c);
        return expected;
    }
    return c;
}

}  // namespace
}  // namespace event_read

PyObject* new_event_read(std::shared_ptr<StreamState> state, PyObject* loop) {
    using namespace event_read;
    const ReadClass* c = ensure_read_class();
    if (c == nullptr) return nullptr;
    PyObject* self = c->type->tp_alloc(c->type, 0);
    if (self == nullptr) return nullptr;
    ReadFields& f = *new (reinterpret_cast<char*>(self) + c->offset) ReadFields();
    f.state = std::move(state);
    f.loop = Py_NewRef(loop);
    if (!init_base(self, loop) || !claim(self, f)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace ralo_py
