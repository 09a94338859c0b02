#pragma once

// One read of an EventStream: the awaitable `__anext__` returns. It takes
// its event from the subscriber at the moment its awaiting coroutine
// resumes, never before, so a read cut at any point (a timeout, a cancelled
// task, a loop closed under it, an awaitable never awaited) has taken
// nothing and the stream's next read gets that event.

#include "py_common.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_sdk/session.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ralo_py {

// A read waiting for the subscriber to have something: the loop it runs on
// and the wake-up future it awaits (owned references, let go of under the
// interpreter).
struct WaitingRead {
    std::uint64_t id = 0;
    PyObject* loop = nullptr;
    PyObject* wake = nullptr;
};

// One subscriber and the reads waiting on it. Shared by the EventStream
// object, every read of it and, while a read waits, the engine task that
// watches the subscriber for them.
struct StreamState {
    explicit StreamState(ralo_sdk::session::EventStream s) : stream(std::move(s)) {}
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    ralo_sdk::session::EventStream stream;
    std::mutex mu;
    std::vector<WaitingRead> waiting;  // under mu, in arrival order
    std::uint64_t next_id = 1;         // under mu
    // The watch running for the waiting reads; cancelled once none is left.
    std::optional<ralo_runtime::CancellationToken> watch;  // under mu
    // Reads served at once since the loop last had a turn.
    std::atomic<unsigned> served_in_a_row{0};
};

// A new read of `state` on `loop` (the caller's running loop). Null with
// the error set.
PyObject* new_event_read(std::shared_ptr<StreamState> state, PyObject* loop);

}  // namespace ralo_py
