#pragma once

// FIFO asynchronous mutex, for a lock held across a suspension point: a
// semaphore with one permit. Waiters are served in arrival order: an unlock
// hands the lock straight to the oldest waiter, so a newcomer never overtakes
// a queued one.

#include "ralo_runtime/semaphore.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace ralo_runtime {

// Holds the lock until destroyed (or reset). Move-only; an empty guard holds
// nothing.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { reset(); }

    // Releases the lock now.
    void reset() noexcept {
        permit_.reset();
        keep_alive_.reset();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }

private:
    friend class AsyncMutex;
    AsyncMutexGuard(SemaphorePermit permit, std::shared_ptr<const void> keep_alive)
        : permit_(std::move(permit)), keep_alive_(std::move(keep_alive)) {}
    SemaphorePermit permit_;
    std::shared_ptr<const void> keep_alive_;
};

class AsyncMutex {
public:
    using Guard = AsyncMutexGuard;

    AsyncMutex() : semaphore_(1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancelling the wait (Asio cancellation slot) leaves
    // the queue without taking the lock.
    Task<Guard> lock();

    // The lock if it is free now and no one waits for it.
    std::optional<Guard> try_lock();

    // As lock(), but the guard also keeps the mutex object alive.
    static Task<Guard> lock_owned(std::shared_ptr<AsyncMutex> mutex);

    bool is_locked() const { return semaphore_.available_permits() == 0; }

    // How many wait for the lock now.
    std::size_t waiting() const { return semaphore_.waiting(); }

private:
    static Task<Guard> guard_of(Task<SemaphorePermit> wait, std::shared_ptr<const void> keep_alive);
    AsyncSemaphore semaphore_;
};

}  // namespace ralo_runtime
