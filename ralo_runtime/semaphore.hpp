#pragma once

// FIFO asynchronous semaphore: permits are handed out in arrival order; a
// released permit goes straight to the oldest waiter.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace ralo_runtime {

namespace detail {
struct SemaphoreState;
}

// One permit, returned when destroyed (or reset). Move-only.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { reset(); }

    void reset() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class AsyncSemaphore;
    friend struct detail::SemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {
struct SemaphoreState {
    std::mutex mu;
    std::size_t permits = 0;
    WaitQueue<SemaphorePermit> waiters;

    std::optional<SemaphorePermit> try_take(const std::shared_ptr<SemaphoreState>& self);
    static void release(std::shared_ptr<SemaphoreState> self) noexcept;
};
}  // namespace detail

class AsyncSemaphore {
public:
    using Permit = SemaphorePermit;

    explicit AsyncSemaphore(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for a permit. Cancelling the wait leaves the queue without one.
    Task<Permit> acquire();

    // A permit if one is free now and no one waits.
    std::optional<Permit> try_acquire();

    std::size_t available_permits() const;

    // How many wait for a permit now.
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace ralo_runtime
