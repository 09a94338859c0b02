#pragma once

// Cancellation tokens and the helpers that race work against them or against
// a deadline.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace ralo_runtime {

namespace detail {
struct TokenState {
    std::mutex mu;
    bool cancelled = false;
    WaitQueue<std::monostate> waiters;
    std::vector<std::weak_ptr<TokenState>> children;
    std::size_t prune_at = 16;
};
}  // namespace detail

// A shared cancellation flag: copies are the same token. cancel() may be
// called from any thread and wakes every waiter at once; it cannot be undone.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled. The wait itself stops (with
    // operation_aborted) when its Asio cancellation slot fires.
    Task<void> cancelled() const;

    // A new token that is cancelled when this one is (and may be cancelled
    // on its own without touching this one).
    CancellationToken child_token() const;
    // A new token that is cancelled when this one or `also` is, for work
    // that two owners may each stop without stopping the other's.
    CancellationToken child_token(const CancellationToken& also) const;

    // The Asio form of cancelled(), for parallel groups: void(error_code, monostate).
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) const {
        return detail::async_wait_on<std::monostate>(
            state_, &detail::TokenState::waiters,
            [](detail::TokenState& s) -> std::optional<std::monostate> {
                if (s.cancelled) return std::monostate{};
                return std::nullopt;
            },
            std::forward<CompletionToken>(token));
    }

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    // Makes `child` cancelled with this token (at once when it already is).
    void adopt(const CancellationToken& child) const;

    std::shared_ptr<detail::TokenState> state_;
};

namespace detail {

// Runs `body` against the token. True when the body finished (even if the
// token fired meanwhile), false when the token won and the body was cancelled;
// the body's exception is rethrown.
Task<bool> race_core(CancellationToken token, Task<void> body);

// As race_core, against a deadline.
Task<bool> timeout_core(std::chrono::steady_clock::duration limit, Task<void> body);

template <class T>
Task<void> store_into(std::shared_ptr<std::optional<T>> out, Task<T> task) {
    out->emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `task` until it ends or the token is cancelled, whichever comes first.
// nullopt when the token won; the task is then cancelled through its Asio
// cancellation slot and awaited until it has stopped. A token cancelled
// before the call returns nullopt without starting the task.
template <class T>
Task<std::optional<T>> race(CancellationToken token, Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    if (!co_await detail::race_core(std::move(token), detail::store_into<T>(out, std::move(task))))
        co_return std::nullopt;
    co_return std::move(*out);
}

// The void form: true when the task finished, false when the token won.
inline Task<bool> race(CancellationToken token, Task<void> task) {
    return detail::race_core(std::move(token), std::move(task));
}

// Runs `task` for at most `limit`; nullopt (and the task cancelled) past it.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    if (!co_await detail::timeout_core(limit, detail::store_into<T>(out, std::move(task))))
        co_return std::nullopt;
    co_return std::move(*out);
}

// The void form: true when the task finished in time.
inline Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task) {
    return detail::timeout_core(limit, std::move(task));
}

// Sleeps for `duration`; false as soon as the token is cancelled.
Task<bool> sleep_for(std::chrono::milliseconds duration, CancellationToken token);

// Sleeps for `duration` (cancellable only through the Asio cancellation slot).
Task<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace ralo_runtime
