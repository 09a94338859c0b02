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

// What a read adds to asyncio's future, placed after the base's fields.
struct ReadFields {
    std::shared_ptr<StreamState> state;
    PyObject* loop = nullptr;      // owned
    PyObject* value = nullptr;     // owned once Taken: the event, or the exception to raise
    std::vector<PyObject*> wakes;  // owned: the wake-up futures of the coroutines awaiting it
    std::uint64_t waiting = 0;     // its entry among the stream's waiting reads, 0 for none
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
// is cancelled (as a task's cancel cancels the future it awaits), a Ready
// one gives its claim back. Keeps the error being raised, if any.
void cut(PyObject* read, ReadFields& f);

// __await__ and __iter__ of a read: a new await of it (new reference).
PyObject* new_await(PyObject* read);

}  // namespace ralo_py::event_read
