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

enum class ReadState : std::uint8_t { Pending, Ready, Taken, Cut, Cancelled };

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
    // Done-callbacks added and not removed before they were scheduled:
    // something (`asyncio.wait`, `gather`, `wait_for`, a caller) waits on
    // it that way, and may come for the outcome at any time once the read
    // is done, as a future's waiters may.
    Py_ssize_t callbacks = 0;
    ReadState st = ReadState::Pending;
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
// one nothing else waits on gives its claim back and is cancelled. Keeps
// the error being raised, if any.
void cut(PyObject* read, ReadFields& f);

// Whether anything waits on a pending read: a coroutine or a done-callback.
inline bool waited_on(const ReadFields& f) { return !f.awaiters.empty() || f.callbacks > 0; }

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
