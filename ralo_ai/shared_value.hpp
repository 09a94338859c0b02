#pragma once

// A value that its copies share until one of them is changed. A long
// conversation is held in several places at once (the loop's context, the
// run's new messages, the provider request, the session's entries); each
// message is stored once for all of them: a copy costs a count, and a change
// through a shared copy copies the value first, so every holder keeps the
// value it had. A moved-from one reads as T's default value.
//
// A reference from `mutate()` is valid until the next copy of this one:
// change a value before handing it on, never after.

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

namespace ralo_ai::types {

template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T value) : body_(new Body(std::move(value))) {}

    const T& get() const noexcept { return body_ ? body_->value : empty(); }

    // This one's own value, to change: copied first when another shares it.
    T& mutate() {
        if (!body_) {
            body_.reset(new Body(T{}));
        } else if (body_->use_count() > 1) {
            // The count is read with acquire order: every holder that let go
            // had finished reading before the value is written here.
            body_.reset(new Body(body_->value));
        } else {
            // Changed in place: a count made of the old value is not its own.
            body_->count.store(kNoCount, std::memory_order_relaxed);
        }
        return body_->value;
    }

    bool shares_with(const Shared& other) const noexcept { return body_ != nullptr && body_ == other.body_; }

    // A count made from the value alone by `make` (one kind of count per
    // value type: the program's token estimate of a message), made once
    // for all the copies and kept beside the value. It is kept only while
    // the value is shared, when no holder may change it in place any more
    // (mutate() copies it first), so a holder that counts its own value
    // while it still changes it never keeps a count of an older value; a
    // value changed in place later drops the count it had.
    template <class Make>
    std::uint64_t derived_count(Make&& make) const {
        if (!body_) return make(get());
        std::uint64_t n = body_->count.load(std::memory_order_relaxed);
        if (n == kNoCount) {
            // Two threads at once make the same count; either may keep it.
            n = make(body_->value);
            if (n != kNoCount && body_->use_count() > 1) body_->count.store(n, std::memory_order_relaxed);
        }
        return n;
    }

    friend bool operator==(const Shared& a, const Shared& b) { return a.body_ == b.body_ || a.get() == b.get(); }

private:
    static constexpr std::uint64_t kNoCount = UINT64_MAX;
    struct Body : boost::intrusive_ref_counter<Body, boost::thread_safe_counter> {
        explicit Body(T v) : value(std::move(v)) {}
        T value;
        mutable std::atomic<std::uint64_t> count{kNoCount};  // see derived_count
    };

    // Never destroyed: a moved-from one may still be read while the
    // process ends.
    static const T& empty() noexcept {
        static const T* const value = new T{};
        return *value;
    }

    boost::intrusive_ptr<Body> body_;
};

}  // namespace ralo_ai::types
