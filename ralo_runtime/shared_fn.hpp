#pragma once

// A shared, type-erased function object: copies refer to the same callable
// (reference counted), so state held inside it sees the calls of every copy.
// Calls may come from any thread at once; the callable guards its own state.

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace ralo_runtime {

template <class Signature>
class SharedFn;

template <class R, class... Args>
class SharedFn<R(Args...)> {
public:
    // An empty function: calling it is a programming error.
    SharedFn() = default;
    SharedFn(std::nullptr_t) noexcept {}  // NOLINT: empty, as for std::function

    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, SharedFn> && std::is_invocable_r_v<R, const std::decay_t<F>&, Args...>)
    SharedFn(F f)  // NOLINT: any matching callable converts
        : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(f))) {}

    R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return fn_ != nullptr; }

    // Whether both refer to the same callable.
    friend bool operator==(const SharedFn& a, const SharedFn& b) noexcept { return a.fn_ == b.fn_; }

private:
    std::shared_ptr<const std::function<R(Args...)>> fn_;
};

}  // namespace ralo_runtime
