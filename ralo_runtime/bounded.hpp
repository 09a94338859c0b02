#pragma once

// Bounded concurrency: runs a list of tasks with at most `limit` in flight,
// each spawned as a task of its own, and yields their outcomes in completion
// order. New tasks start only while the caller asks for results; tasks that
// were started always run to their end, even when the runner is dropped (their
// results are then lost). Started tasks are never aborted.

#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/task.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace ralo_runtime {

// The outcome of task number `index` (its position in the list): its value
// (std::monostate for void tasks), or the JoinError describing how it failed.
template <class T>
struct Completed {
    std::size_t index;
    std::variant<detail::Stored<T>, JoinError> outcome;
};

namespace detail {

template <class T>
struct BoundedState {
    BoundedState(std::vector<Task<T>> t, std::size_t l, std::pair<Sender<Completed<T>>, Receiver<Completed<T>>> ch)
        : tasks(std::move(t)), limit(std::max<std::size_t>(l, 1)), tx(std::move(ch.first)), rx(std::move(ch.second)) {}
    std::vector<Task<T>> tasks;
    std::size_t limit;
    std::size_t started = 0;
    std::size_t in_flight = 0;  // started and not yet delivered
    Sender<Completed<T>> tx;
    Receiver<Completed<T>> rx;
};

template <class T>
Task<std::optional<Completed<T>>> bounded_next(std::shared_ptr<BoundedState<T>> st) {
    while (st->in_flight < st->limit && st->started < st->tasks.size()) {
        const std::size_t index = st->started++;
        ++st->in_flight;
        // The caller waits for the first completion right after this.
        start_task<T>(
            std::move(st->tasks[index]),
            // Sent in the task's last step, which ends right after.
            [index, tx = st->tx](JoinState<T>& done) {
                try {
                    send_at_step_end(tx, Completed<T>{index, done.take_result()});
                } catch (const JoinError& e) {
                    send_at_step_end(tx, Completed<T>{index, e});
                }
            },
            Start::Continuation);
    }
    if (st->in_flight == 0) co_return std::nullopt;
    std::optional<Completed<T>> next = co_await st->rx.recv();
    --st->in_flight;
    co_return next;
}

}  // namespace detail

template <class T>
class BoundedRunner {
public:
    // A limit of 0 counts as 1.
    BoundedRunner(std::vector<Task<T>> tasks, std::size_t limit)
        : st_(std::make_shared<detail::BoundedState<T>>(std::move(tasks), limit, unbounded_channel<Completed<T>>())) {}

    // Starts tasks up to the limit and waits for the next completion; nullopt
    // once every task has been delivered.
    Task<std::optional<Completed<T>>> next() { return detail::bounded_next<T>(st_); }

private:
    std::shared_ptr<detail::BoundedState<T>> st_;
};

}  // namespace ralo_runtime
