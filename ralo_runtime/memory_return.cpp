#include "ralo_runtime/memory_return.hpp"

#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace ralo_runtime {
namespace memory_return {

// No trim under way (idle), one running (running), or one running with a
// request made since it began (again): it runs once more when done. One
// thread trims at a time: trims side by side only wait for each other's
// arena locks, and each would take a thread of the blocking pool, whose
// new threads bring allocator arenas of their own.
enum State : int { idle, running, again };
std::atomic<int> state{idle};

// The releases asked for and not run yet, run by the trimming thread.
// Process-wide, never destroyed: a release may be asked for after static
// destruction began.
struct Releases {
    std::mutex mu;
    std::deque<std::function<void()>> queue;  // under mu
};
Releases& releases() {
    static auto* r = new Releases();
    return *r;
}

void run_releases() {
    auto& r = releases();
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(r.mu);
            if (r.queue.empty()) return;
            next = std::move(r.queue.front());
            r.queue.pop_front();
        }
        try {
            next();
        } catch (...) {
            // Out of memory: what it would have let go of stays held.
        }
        next = nullptr;
#if defined(__GLIBC__)
        // What each one let go of goes back before the next begins: many
        // asked at once (sessions closed together) take a while.
        ::malloc_trim(0);
#endif
    }
}

void trim_until_quiet() {
    for (;;) {
        run_releases();
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
        int expected = running;
        if (state.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
        // A request came while it ran: what it freed is trimmed too.
        state.store(running, std::memory_order_release);
    }
}

// Has trim_until_quiet run soon (unless it runs already and will go on).
void ask() noexcept {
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
        // No thread or memory for the job: the pages (and the releases
        // asked for) wait for the next request.
        state.store(idle, std::memory_order_release);
    }
}

}  // namespace memory_return

void return_freed_memory() noexcept {
    if (in_forked_child() || exiting()) return;
#if defined(__GLIBC__)
    memory_return::ask();
#endif
}

void return_freed_memory_after(std::function<void()> release) noexcept {
    if (in_forked_child() || exiting() || !release) return;
    try {
        auto& r = memory_return::releases();
        std::lock_guard lock(r.mu);
        r.queue.push_back(std::move(release));
    } catch (...) {
        // Out of memory: nothing is let go of this time.
        return;
    }
    memory_return::ask();
}

}  // namespace ralo_runtime
