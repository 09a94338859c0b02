/*
 * Builds lock guards from the permits of a one-permit semaphore. lock and lock_owned hand a
 * pending acquire to guard_of, which awaits it; try_lock never waits.
 */
#include "ralo_runtime/async_mutex.hpp"

namespace ralo_runtime {

Task<AsyncMutexGuard> AsyncMutex::guard_of(Task<SemaphorePermit> wait, std::shared_ptr<const void> keep_alive) {
    SemaphorePermit permit = co_await std::move(wait);
    co_return AsyncMutexGuard(std::move(permit), std::move(keep_alive));
}

Task<AsyncMutexGuard> AsyncMutex::lock() { return guard_of(semaphore_.acquire(), nullptr); }

Task<AsyncMutexGuard> AsyncMutex::lock_owned(std::shared_ptr<AsyncMutex> mutex) {
    // Taken in its own statement because the next one moves mutex, and argument evaluation order
    // is unspecified.
    auto wait = mutex->semaphore_.acquire();
    return guard_of(std::move(wait), std::move(mutex));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::optional<SemaphorePermit> permit = semaphore_.try_acquire();
    if (!permit) return std::nullopt;
    return AsyncMutexGuard(std::move(*permit), nullptr);
}

}  // namespace ralo_runtime
