#pragma once

// One read of an EventStream: the asyncio future `__anext__` returns (a
// subclass of the C future class of asyncio). It is done once the stream
// holds an event for it (claimed, not taken), and takes that event at the
// moment someone receives it: the coroutine awaiting the read resumes with
// it, or `result()` is called (as `wait_for`, `gather` or a caller of
// `asyncio.wait` do). A read cut before that with nothing else waiting on
// it (a cancelled task, a timeout, a loop closed under it, a read dropped
// or never awaited) gives its claim back and has taken nothing, so every
// event reaches the stream's reads exactly once and in order.

#include "py_common.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_sdk/session.hpp"

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ralo_py {

// A read with nothing claimed yet, waiting to be told when the stream has
// something. While something waits on the read (a coroutine awaiting it,
// a done-callback) the list holds a reference to it, as a queue holds its
// waiters: it is all that keeps a task waiting on the stream (and nothing
// else) alive. A read nothing waits on is listed without a reference, so
// that one dropped unawaited goes at once and takes itself off the list.
// The list is only used with the interpreter attached, which is what keeps
// an entry without a reference from going while the list is looked at:
// a read takes itself off under the same lock before it is freed.
struct WaitingRead {
    PyObject* read = nullptr;
    bool held = false;  // the list owns a reference to `read`
};

// One subscriber and the reads of it. Shared by the EventStream object,
// every read of it and, while a read waits, the engine task that watches
// the subscriber for them.
struct StreamState {
    explicit StreamState(ralo_sdk::session::EventStream s) : stream(std::move(s)) {}
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    ralo_sdk::session::EventStream stream;
    std::mutex mu;
    // Reads done with an item claimed and not taken yet: the first this
    // many items the subscriber holds are theirs.
    std::uint64_t claimed = 0;         // under mu
    std::map<std::uint64_t, WaitingRead> waiting;  // under mu, by arrival
    std::uint64_t next_id = 1;                     // under mu
    // The watch running for the waiting reads; cancelled once none is left.
    std::optional<ralo_runtime::CancellationToken> watch;  // under mu
    // Reads served at once since the loop last had a turn.
    std::atomic<unsigned> served_in_a_row{0};
};

// A new read of `state` on `loop` (the caller's running loop). Null with
// the error set.
PyObject* new_event_read(std::shared_ptr<StreamState> state, PyObject* loop);

}  // namespace ralo_py
