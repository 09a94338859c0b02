#include "ralo_runtime/memory_return.hpp"

#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <exception>

namespace ralo_runtime {
namespace memory_return {

// A trim asked for and not yet begun: later requests join it.
std::atomic<bool> waiting{false};

}  // namespace memory_return

void return_freed_memory() noexcept {
#if defined(__GLIBC__)
    if (in_forked_child() || exiting()) return;
    if (memory_return::waiting.exchange(true, std::memory_order_acq_rel)) return;
    try {
        detail::run_blocking([] {
            // Cleared first: what is freed while this trim runs asks for
            // the next one.
            memory_return::waiting.store(false, std::memory_order_release);
            ::malloc_trim(0);
        });
    } catch (const std::exception&) {
        // No thread or memory for the job: the pages stay until the next
        // request.
        memory_return::waiting.store(false, std::memory_order_release);
    }
#endif
}

}  // namespace ralo_runtime
