/*
 * Hands out permits as move-only objects that give themselves back when destroyed. Both ways of
 * acquiring go through try_take, and a held permit shares ownership of the state, so it can still
 * be returned after the semaphore object is gone. One mutex in that state guards the count and the
 * queue of waiters.
 */
#include "ralo_runtime/semaphore.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ralo_runtime {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

void SemaphorePermit::reset() noexcept {
    // Moving the pointer out leaves state_ null, so a later reset or the destructor cannot return
    // the same permit twice.
    if (auto state = std::move(state_)) detail::SemaphoreState::release(std::move(state));
}

namespace detail {

std::optional<SemaphorePermit> SemaphoreState::try_take(const std::shared_ptr<SemaphoreState>& self) {
    // Takes no lock itself: try_acquire holds mu around the call.
    if (permits == 0 || !waiters.empty()) return std::nullopt;
    --permits;
    return SemaphorePermit(self);
}

void SemaphoreState::release(std::shared_ptr<SemaphoreState> self) noexcept {
    Completion<SemaphorePermit> next;
    {
        std::lock_guard lock(self->mu);
        if (self->waiters.empty()) {
            ++self->permits;
            return;
        }
        // The permit passes straight to the oldest waiter; it travels with the
        // completion, so it comes back even if that waiter is gone.
        next = self->waiters.pop_front();
    }
    // Completed after mu is released: a permit dropped during completion calls release again,
    // which locks the same non-recursive mutex.
    next.complete({}, SemaphorePermit(self));
}

}  // namespace detail

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->permits = permits;
}

Task<SemaphorePermit> AsyncSemaphore::acquire() {
    return detail::async_wait_on<SemaphorePermit>(
        state_, &detail::SemaphoreState::waiters, [self = state_](detail::SemaphoreState& s) { return s.try_take(self); },
        boost::asio::use_awaitable);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(state_->mu);
    return state_->try_take(state_);
}

std::size_t AsyncSemaphore::available_permits() const {
    std::lock_guard lock(state_->mu);
    return state_->permits;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
}

}  // namespace ralo_runtime
