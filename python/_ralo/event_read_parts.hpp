#pragma once

// What the two halves of an EventStream read share: the read future
// (event_read.cpp) and the await of it (event_read_await.cpp).

#include "event_read.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace ralo_py::event_read {

// A reader working through events that are all there already never lets
// the loop run anything else; every this many such reads, one gives the
// loop a turn before it takes its event.
constexpr unsigned kReadsBetweenTurns = 32;

// Pending: nothing claimed yet. Ready: done, an item claimed for it.
// Released: done, its claim given back once nothing that could still
// receive it was left (what its done-callbacks were told stays true: it is
// done); asked for its outcome later, it takes the first item no other
// read has claimed, if there is one. Taken: holds its outcome. Cut: gave
// its claim back and raises as cancelled. Cancelled: its base future is
// cancelled.
enum class ReadState : std::uint8_t { Pending, Ready, Released, Taken, Cut, Cancelled };

// One wait of a coroutine on a read: the wake-up future it yielded to its
// driver (the task, or whoever steps the coroutine) and that task, None
// for a coroutine no task drives. It lasts until the coroutine steps again
// (through any await iterator of the read: `anext` with a default makes a
// new one at every step) or the read has its outcome, so a read knows
// which coroutines woken by it are still to come back for the item.
struct Awaiter {
    PyObject* wake = nullptr;  // owned
    PyObject* task = nullptr;  // owned
};

// What a read adds to asyncio's future, placed after the base's fields.
struct ReadFields {
    std::shared_ptr<StreamState> state;
    PyObject* loop = nullptr;        // owned
    PyObject* value = nullptr;       // owned once Taken: the event, or the exception to raise
    std::vector<Awaiter> awaiters;   // the waits not over yet, in the order they began
    std::uint64_t waiting = 0;       // its entry among the stream's waiting reads, 0 for none
    // Done-callbacks added while it was pending and not removed: each is
    // scheduled when the read is done, and may ask for the outcome when it
    // runs (`gather`, `shield`, a caller's own).
    Py_ssize_t callbacks = 0;
    // Batches of done-callbacks scheduled on the loop that have not settled
    // yet: a batch settles once it has run and so has everything it
    // scheduled, which is where the task a callback woke (that of
    // `wait_for`, `asyncio.wait`, `as_completed`) asks for the outcome.
    Py_ssize_t settling = 0;
    ReadState st = ReadState::Pending;
    // Done-callbacks were told the read is done: it stays done when it lets
    // its claim go, rather than turning cancelled under what they woke.
    bool told = false;
    // Something gave up on the Ready read (an await of it cut, a `cancel()`
    // once done): it lets its claim go once nothing else can receive it.
    bool given_up = false;
    bool raises = false;
};

// The read's fields.
ReadFields& fields(PyObject* read);

// A Pending read claims an item, or finds the stream ended; with nothing
// there it is listed among the waiting reads (unless it is already) to be
// woken. False with the error set when the read cannot complete.
bool claim(PyObject* read, ReadFields& f);

// What a receiver gets: the outcome (new reference, or null with its
// exception raised), taken now when the read is Ready.
PyObject* receive(PyObject* read, ReadFields& f);

// What awaited the read was cut before it received the item: a Pending read
// is cancelled (as a task's cancel cancels the future it awaits); a Ready
// one is given up, and gives its claim back once nothing else that can
// still receive it waits on it. Keeps the error being raised, if any.
void cut(PyObject* read, ReadFields& f);

// Whether anything that can still receive the read's outcome waits on it:
// a coroutine it woke that is still to step, a done-callback of a pending
// read, a batch of done-callbacks not settled yet. A callback that ran, and
// whatever it woke once that has stepped, is no waiter any more.
inline bool waited_on(const ReadFields& f) {
    return !f.awaiters.empty() || f.callbacks > 0 || f.settling > 0;
}

// The stream's waiting list holds a reference to the read while something
// waits on it (waited_on), and none otherwise: called after either
// changed. Releasing the list's reference may free the read unless the
// caller holds it. Needs the interpreter.
void match_listing(PyObject* read, ReadFields& f);

// The waits of `task` (or, for None, of the one wake-up `own`) are over:
// the coroutine is stepping again. Needs the interpreter.
void end_waits(ReadFields& f, PyObject* task, PyObject* own);

// Lets go of every wait (the read has its outcome, or goes). Needs the
// interpreter.
void end_all_waits(ReadFields& f);

// The task stepping on the read's loop now (new reference), None when none
// does; never fails.
PyObject* stepping_task(const ReadFields& f);

// __await__ and __iter__ of a read: a new await of it (new reference).
PyObject* new_await(PyObject* read);

}  // namespace ralo_py::event_read
