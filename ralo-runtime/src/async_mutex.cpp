#include "ralo_runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ralo_runtime {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        keep_alive_ = std::move(other.keep_alive_);
    }
    return *this;
}

void AsyncMutexGuard::reset() noexcept {
    if (auto state = std::move(state_)) detail::MutexState::unlock(std::move(state));
    keep_alive_.reset();
}

namespace detail {

std::optional<AsyncMutexGuard> MutexState::try_take(const std::shared_ptr<MutexState>& self) {
    if (locked || !waiters.empty()) return std::nullopt;
    locked = true;
    return AsyncMutexGuard(self, nullptr);
}

void MutexState::unlock(std::shared_ptr<MutexState> self) noexcept {
    Completion<AsyncMutexGuard> next;
    {
        std::lock_guard lock(self->mu);
        if (self->waiters.empty()) {
            self->locked = false;
            return;
        }
        // The lock passes straight to the oldest waiter and stays taken. The
        // guard travels with the completion, so a waiter whose coroutine is
        // gone before it resumes still releases it.
        next = self->waiters.pop_front();
    }
    next.complete({}, AsyncMutexGuard(self, nullptr));
}

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

Task<AsyncMutexGuard> AsyncMutex::lock_state(std::shared_ptr<detail::MutexState> state,
                                             std::shared_ptr<const void> keep_alive) {
    // Built outside the co_await: g++ 12 destroys a capturing lambda that is
    // a temporary of a co_await expression twice.
    auto ready = [self = state](detail::MutexState& s) { return s.try_take(self); };
    auto wait = detail::async_wait_on<AsyncMutexGuard>(state, &detail::MutexState::waiters, std::move(ready),
                                                       boost::asio::use_awaitable);
    AsyncMutexGuard guard = co_await std::move(wait);
    guard.keep_alive_ = std::move(keep_alive);
    co_return guard;
}

Task<AsyncMutexGuard> AsyncMutex::lock() { return lock_state(state_, nullptr); }

Task<AsyncMutexGuard> AsyncMutex::lock_owned(std::shared_ptr<AsyncMutex> mutex) {
    auto state = mutex->state_;
    return lock_state(std::move(state), std::move(mutex));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mu);
    return state_->try_take(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mu);
    return state_->locked;
}

}  // namespace ralo_runtime
