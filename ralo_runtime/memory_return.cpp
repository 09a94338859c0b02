#include "ralo_runtime/memory_return.hpp"

#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <exception>

namespace ralo_runtime {
#if defined(__GLIBC__)
namespace memory_return {

// No trim under way (idle), one running (running), or one running with a
// request made since it began (again): it runs once more when done. One
// thread trims at a time: trims side by side only wait for each other's
// arena locks, and each would take a thread of the blocking pool, whose
// new threads bring allocator arenas of their own.
enum State : int { idle, running, again };
std::atomic<int> state{idle};

void trim_until_quiet() {
    for (;;) {
        ::malloc_trim(0);
        int expected = running;
        if (state.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
        // A request came while it ran: what it freed is trimmed too.
        state.store(running, std::memory_order_release);
    }
}

}  // namespace memory_return
#endif

void return_freed_memory() noexcept {
#if defined(__GLIBC__)
    if (in_forked_child() || exiting()) return;
    using namespace memory_return;
    int seen = state.load(std::memory_order_acquire);
    for (;;) {
        const int next = seen == idle ? running : again;
        if (seen == again) return;
        if (state.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) break;
    }
    if (seen != idle) return;
    try {
        detail::run_blocking(trim_until_quiet);
    } catch (const std::exception&) {
        // No thread or memory for the job: the pages stay until the next
        // request.
        state.store(idle, std::memory_order_release);
    }
#endif
}

}  // namespace ralo_runtime
