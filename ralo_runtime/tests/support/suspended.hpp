#pragma once

// Acting from outside once a task has reached its wait: a handler posted to
// the task's strand runs only once the task's current step has ended, which
// is when the wait it awaits next (its wait for a token included) is in
// place. Lets a test cancel or abort a wait that has surely begun, instead
// of sleeping and hoping it has.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "ralo_runtime/task.hpp"

namespace ralo_runtime::testing {

// Await right before the wait: `act` runs on the task's strand once the
// task has suspended there. Name a capturing lambda before passing it (g++
// 12 destroys a closure temporary of a co_await expression twice).
template <class F>
Task<void> once_suspended(F act) {
    boost::asio::post(co_await boost::asio::this_coro::executor, std::move(act));
}

// The same, counting `suspended` up.
inline Task<void> count_once_suspended(std::atomic<int>& suspended) {
    auto count = [&suspended] { ++suspended; };
    co_await once_suspended(count);
}

}  // namespace ralo_runtime::testing
