#include "ralo_runtime/cancel.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ralo_runtime {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    std::vector<detail::Completion<std::monostate>> wake;
    std::vector<std::weak_ptr<detail::TokenState>> children;
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        wake = state_->waiters.take_all();
        children.swap(state_->children);
    }
    for (auto& c : wake) c.complete({}, {});
    for (auto& weak : children) {
        if (auto child = weak.lock()) {
            CancellationToken t;
            t.state_ = std::move(child);
            t.cancel();
        }
    }
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
    co_await async_wait(asio::use_awaitable);
}

CancellationToken CancellationToken::child_token() const {
    CancellationToken child;
    adopt(child);
    return child;
}

CancellationToken CancellationToken::child_token(const CancellationToken& also) const {
    CancellationToken child;
    adopt(child);
    also.adopt(child);
    return child;
}

void CancellationToken::adopt(const CancellationToken& child) const {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            auto& list = state_->children;
            if (list.size() >= state_->prune_at) {
                std::erase_if(list, [](const std::weak_ptr<detail::TokenState>& w) { return w.expired(); });
                state_->prune_at = std::max<std::size_t>(16, list.size() * 2);
            }
            list.push_back(child.state_);
            return;
        }
    }
    child.cancel();
}

namespace {

[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// A token wait as a branch of a parallel group, completing on `ex`. The
// token is cancelled from any thread, and a waiter's handler that names no
// executor would run on the bare pool: the group would then record the
// branch and cancel its siblings (strand-owned timers and coroutines) from
// that thread while the task's strand runs them. Bound to the task's strand,
// every branch completes there, one step at a time.
auto token_branch(const CancellationToken& token, const asio::any_io_executor& ex) {
    return token.async_wait(asio::bind_executor(ex, asio::deferred));
}

}  // namespace

namespace detail {

// Operations are built into named locals before being awaited: g++ 12
// destroys closure temporaries of a co_await expression twice.
Task<bool> race_core(CancellationToken token, Task<void> body) {
    if (token.is_cancelled()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto group = make_parallel_group(token_branch(token, ex), asio::co_spawn(ex, std::move(body), asio::deferred))
                     .async_wait(wait_for_one(), asio::use_awaitable);
    auto [order, token_ec, unused, body_error] = co_await std::move(group);
    (void)unused;
    if (!body_error) co_return true;
    if (order[0] == 0 && !token_ec) co_return false;
    std::rethrow_exception(body_error);
}

Task<bool> timeout_core(std::chrono::steady_clock::duration limit, Task<void> body) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto group = make_parallel_group(timer.async_wait(asio::deferred), asio::co_spawn(ex, std::move(body), asio::deferred))
                     .async_wait(wait_for_one(), asio::use_awaitable);
    auto [order, timer_ec, body_error] = co_await std::move(group);
    if (!body_error) co_return true;
    if (order[0] == 0 && !timer_ec) co_return false;
    std::rethrow_exception(body_error);
}

}  // namespace detail

Task<bool> sleep_for(std::chrono::milliseconds duration, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, duration);
    auto group = make_parallel_group(token_branch(token, ex), timer.async_wait(asio::deferred))
                     .async_wait(wait_for_one(), asio::use_awaitable);
    auto [order, token_ec, unused, timer_ec] = co_await std::move(group);
    (void)unused;
    if (order[0] == 1 && !timer_ec) co_return true;
    if (order[0] == 0 && !token_ec) co_return false;
    throw_aborted();
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ralo_runtime
