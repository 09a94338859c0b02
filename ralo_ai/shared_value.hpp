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
        }
        return body_->value;
    }

    bool shares_with(const Shared& other) const noexcept { return body_ != nullptr && body_ == other.body_; }

    friend bool operator==(const Shared& a, const Shared& b) { return a.body_ == b.body_ || a.get() == b.get(); }

private:
    struct Body : boost::intrusive_ref_counter<Body, boost::thread_safe_counter> {
        explicit Body(T v) : value(std::move(v)) {}
        T value;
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
