#pragma once

// FIFO asynchronous mutex, for a lock held across a suspension point. Waiters
// are served in arrival order: an unlock hands the lock straight to the
// oldest waiter, so a newcomer never overtakes a queued one.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace ralo_runtime {

class AsyncMutex;

namespace detail {
struct MutexState;
}

// Holds the lock until destroyed (or reset). Move-only; an empty guard holds
// nothing.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { reset(); }

    // Releases the lock now.
    void reset() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class AsyncMutex;
    friend struct detail::MutexState;
    AsyncMutexGuard(std::shared_ptr<detail::MutexState> state, std::shared_ptr<const void> keep_alive)
        : state_(std::move(state)), keep_alive_(std::move(keep_alive)) {}
    std::shared_ptr<detail::MutexState> state_;
    std::shared_ptr<const void> keep_alive_;
};

namespace detail {
struct MutexState {
    std::mutex mu;
    bool locked = false;
    WaitQueue<AsyncMutexGuard> waiters;

    // Under mu: the lock if it is free and nobody queues for it.
    std::optional<AsyncMutexGuard> try_take(const std::shared_ptr<MutexState>& self);
    static void unlock(std::shared_ptr<MutexState> self) noexcept;
};
}  // namespace detail

class AsyncMutex {
public:
    using Guard = AsyncMutexGuard;

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancelling the wait (Asio cancellation slot) leaves
    // the queue without taking the lock.
    Task<Guard> lock();

    // The lock if it is free now and no one waits for it.
    std::optional<Guard> try_lock();

    // As lock(), but the guard also keeps the mutex object alive.
    static Task<Guard> lock_owned(std::shared_ptr<AsyncMutex> mutex);

    bool is_locked() const;

private:
    static Task<Guard> lock_state(std::shared_ptr<detail::MutexState> state, std::shared_ptr<const void> keep_alive);
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace ralo_runtime
