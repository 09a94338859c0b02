#pragma once

// An optional value held on the heap: one pointer wide, so a record field
// that is rarely set takes 8 bytes instead of the whole value's room (an
// absent std::optional<std::string> takes 40, an absent Usage 120). A
// conversation holds thousands of such records, and these fields are empty
// in nearly all of them.
//
// It reads and compares as std::optional<T>: present or absent, the value
// copied with the box (a copy owns its own value), absent values equal,
// present ones equal when their values are; it converts to and from
// std::optional<T>, and a record reader reads null as absent. A moved-from
// box is absent.

#include "ralo_runtime/json/read.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ralo_ai::types {

template <class T>
class OptionalBox {
    template <class U>
    static constexpr bool kValueArg = std::is_constructible_v<T, U&&> &&
                                      !std::is_same_v<std::remove_cvref_t<U>, OptionalBox> &&
                                      !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                      !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>;

public:
    using value_type = T;

    OptionalBox() noexcept = default;
    OptionalBox(std::nullopt_t) noexcept {}  // NOLINT: as std::optional
    template <class U = T>
        requires kValueArg<U>
    OptionalBox(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: as std::optional
    OptionalBox(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}  // NOLINT
    OptionalBox(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}  // NOLINT
    OptionalBox(const OptionalBox& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) assign(other.p_.get());
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;
    ~OptionalBox() = default;

    OptionalBox& operator=(std::nullopt_t) noexcept {
        p_.reset();
        return *this;
    }
    template <class U = T>
        requires kValueArg<U> && std::is_assignable_v<T&, U&&>
    OptionalBox& operator=(U&& value) {
        if (p_) {
            *p_ = std::forward<U>(value);
        } else {
            p_ = std::make_unique<T>(std::forward<U>(value));
        }
        return *this;
    }
    OptionalBox& operator=(const std::optional<T>& o) {
        assign(o ? &*o : nullptr);
        return *this;
    }
    OptionalBox& operator=(std::optional<T>&& o) {
        if (o) {
            *this = std::move(*o);
        } else {
            p_.reset();
        }
        return *this;
    }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // As std::optional: the value must be present.
    const T& operator*() const noexcept { return *p_; }
    T& operator*() noexcept { return *p_; }
    const T* operator->() const noexcept { return p_.get(); }
    T* operator->() noexcept { return p_.get(); }

    const T& value() const {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    T& value() {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
    }

    void reset() noexcept { p_.reset(); }
    template <class... Args>
    T& emplace(Args&&... args) {
        p_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *p_;
    }

    operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }  // NOLINT

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
        return a.p_ == nullptr || b.p_ == nullptr ? a.p_ == b.p_ : bool(*a.p_ == *b.p_);
    }
    friend bool operator==(const OptionalBox& a, std::nullopt_t) noexcept { return a.p_ == nullptr; }
    friend bool operator==(const OptionalBox& a, const std::optional<T>& b) {
        return a.p_ == nullptr || !b ? (a.p_ == nullptr) == !b : bool(*a.p_ == *b);
    }
    template <class U>
        requires(!std::is_same_v<U, OptionalBox> && !std::is_same_v<U, std::nullopt_t> &&
                 !std::is_same_v<U, std::optional<T>> && requires(const T& t, const U& u) { bool(t == u); })
    friend bool operator==(const OptionalBox& a, const U& b) {
        return a.p_ != nullptr && bool(*a.p_ == b);
    }

private:
    void assign(const T* value) {
        if (value == nullptr) {
            p_.reset();
        } else if (p_) {
            *p_ = *value;
        } else {
            p_ = std::make_unique<T>(*value);
        }
    }

    std::unique_ptr<T> p_;
};

}  // namespace ralo_ai::types

namespace ralo_runtime::json {

// null reads as absent; anything else as T.
template <class T>
struct Decode<ralo_ai::types::OptionalBox<T>> {
    static ralo_ai::types::OptionalBox<T> read(const Node& n) {
        if (n.is_null()) return std::nullopt;
        return Decode<T>::read(n);
    }
};

}  // namespace ralo_runtime::json
