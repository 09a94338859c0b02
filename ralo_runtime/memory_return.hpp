#pragma once

// The C allocator keeps what is freed in the arena of the thread that made
// it (an arena for each of the many threads that ever allocated, up to
// eight per CPU), so the memory of a closed session stays with the process
// until its host trims the allocator itself. The engine gives back what it
// freed: once a holder of much memory (a session) is gone, the allocator's
// wholly free pages go back to the system, on the blocking pool, off the
// caller's thread. No allocator setting of the host is changed and nothing
// in use is touched: only pages already free are returned, and the host's
// next allocation there costs a page fault, as after its own trim.

#include <functional>

namespace ralo_runtime {

// Asks for the free pages to go back soon; a request made while a trim
// runs has it run once more when done, on the same thread. Does nothing in
// a forked child or once the process is exiting.
void return_freed_memory() noexcept;
// Runs `release` (which lets go of memory its holder can do without) on
// the thread that trims, before its next trim: releases run one at a time,
// in the order asked, off the caller's thread, so many asked at once take
// one thread of the blocking pool, not one each. Dropped unrun in a forked
// child or once the process is exiting. What `release` throws is dropped.
void return_freed_memory_after(std::function<void()> release) noexcept;

// A member that asks for return_freed_memory() when it is destroyed: put
// first in a class, it is destroyed after every other member, once what
// they held is freed.
class ReturnsFreedMemory {
public:
    ReturnsFreedMemory() = default;
    ReturnsFreedMemory(const ReturnsFreedMemory&) = delete;
    ReturnsFreedMemory& operator=(const ReturnsFreedMemory&) = delete;
    ~ReturnsFreedMemory() { return_freed_memory(); }
};

}  // namespace ralo_runtime
