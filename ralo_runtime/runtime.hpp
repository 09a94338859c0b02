#pragma once

// The process-wide runtime: one multi-threaded pool shared by every session,
// created on first use and stopped only on the host's exit path (exit.hpp),
// plus a growing pool of threads for blocking work (file I/O, flock,
// directory walks, name look-ups).
//
// Tasks started with spawn() (or block_on) each run on their own strand over
// the pool: one task runs one step at a time, several tasks run in parallel.
// That makes Asio per-operation cancellation inside a task safe, including the
// branches of `||` and race(), which share the task's strand.

#include "ralo_runtime/detail/kit_wait.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ralo_runtime {

// An executor on the shared pool. Every call gives a fresh strand (a serial
// lane over the pool), fit for starting one task or for I/O objects.
boost::asio::any_io_executor executor();

// True on one of the shared pool's worker threads.
bool on_runtime_thread();

// How a spawned task ended abnormally: it threw ("panicked") or it was
// aborted through its JoinHandle ("was cancelled").
class JoinError : public Error {
public:
    // `message` is the exception's text, when it had one.
    static JoinError panicked(std::uint64_t id, std::optional<std::string> message);
    static JoinError cancelled(std::uint64_t id);

    std::uint64_t id() const noexcept { return id_; }
    bool is_cancelled() const noexcept { return cancelled_; }
    bool is_panic() const noexcept { return !cancelled_; }

private:
    JoinError(std::uint64_t id, bool cancelled, std::string text);
    std::uint64_t id_;
    bool cancelled_;
};

namespace detail {

std::uint64_t next_task_id();

// The text an exception carries, if any (an empty what() counts as none).
std::optional<std::string> exception_text(const std::exception_ptr& e);

// Runs `job` on the blocking pool.
void run_blocking(std::function<void()> job);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct JoinState {
    std::mutex mu;
    std::condition_variable cv;  // for block_on only
    std::uint64_t id = 0;
    bool done = false;
    bool aborted = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    WaitQueue<std::monostate> waiters;
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;  // used on `strand` only
    std::function<void(JoinState&)> on_finish;  // set before the task starts

    void finish(std::optional<Stored<T>> v, std::exception_ptr e) {
        store(std::move(v), std::move(e));
        finish_stored();
    }

    // The outcome, kept until finish_stored() makes it known. `on_finish`
    // runs in the same step, last but for the joiners' wake-ups.
    void store(std::optional<Stored<T>> v, std::exception_ptr e) {
        std::lock_guard lock(mu);
        value = std::move(v);
        error = std::move(e);
    }

    void finish_stored() {
        std::vector<Completion<std::monostate>> wake;
        {
            std::lock_guard lock(mu);
            done = true;
            wake = waiters.take_all();
        }
        cv.notify_all();
        if (on_finish) on_finish(*this);
        // Called as the last thing of a step (the task's own last one, or
        // the end of a blocking job on a thread outside the pool).
        for (auto& c : wake) c.complete({}, {}, Wake::AfterStep);
    }

    // The task's outcome once done: its value or the JoinError.
    Stored<T> take_result() {
        std::lock_guard lock(mu);
        if (error) {
            if (aborted) throw JoinError::cancelled(id);
            throw JoinError::panicked(id, exception_text(error));
        }
        return std::move(*value);
    }
};

template <class T>
Task<void> run_task(std::shared_ptr<JoinState<T>> st, Task<T> task) {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Made known once Asio has ended the coroutine (start_task): waking the
    // joiner here would leave its wake-up and Asio's own last step of the
    // task queued together, and a second queued step wakes another worker.
    st->store(std::move(value), std::move(error));
}

template <class T>
Task<void> wait_done(std::shared_ptr<JoinState<T>> st) {
    co_await async_wait_on<std::monostate>(
        st, &JoinState<T>::waiters,
        [](JoinState<T>& s) -> std::optional<std::monostate> {
            if (s.done) return std::monostate{};
            return std::nullopt;
        },
        boost::asio::use_awaitable);
}

template <class T>
Task<T> join_task(std::shared_ptr<JoinState<T>> st) {
    co_await wait_done(st);
    if constexpr (std::is_void_v<T>) {
        st->take_result();
    } else {
        co_return st->take_result();
    }
}

// How a new task is started: as work of its own (an idle worker wakes for
// it), or as the continuation of the calling work (continue_on), for a
// caller that suspends right after starting it: from a pool worker the task
// then runs on that worker once the current step ends, and no idle one is
// woken.
enum class Start : std::uint8_t { Fork, Continuation };

template <class T>
std::shared_ptr<JoinState<T>> start_task(Task<T> task, std::function<void(JoinState<T>&)> on_finish = {},
                                         Start start = Start::Fork) {
    auto st = std::make_shared<JoinState<T>>();
    st->id = next_task_id();
    st->on_finish = std::move(on_finish);
    st->strand = executor();
    auto begin = [st, task = std::move(task)]() mutable {
        {
            std::unique_lock lock(st->mu);
            if (st->aborted) {
                lock.unlock();
                st->finish(std::nullopt, std::make_exception_ptr(
                                             boost::system::system_error(boost::asio::error::operation_aborted)));
                return;
            }
        }
        // The signal behind the task's cancellation slot must outlive Asio's
        // tear-down of the coroutine, which goes on after this completion
        // handler returns; the state is let go of only in a later step of the
        // strand, which also makes the outcome known: the joiner then
        // continues that step on the same worker.
        auto done = [st](std::exception_ptr e) mutable {
            // run_task catches everything; anything Asio reports still ends the task.
            if (e) st->store(std::nullopt, std::move(e));
            auto strand = st->strand;
            continue_on(strand, [st = std::move(st)] { st->finish_stored(); });
        };
        boost::asio::co_spawn(st->strand, run_task<T>(st, std::move(task)),
                              boost::asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
    };
    // Posted, never run inline: the caller may hold locks the task wants.
    if (start == Start::Continuation) {
        continue_on(st->strand, std::move(begin));
    } else {
        boost::asio::post(st->strand, std::move(begin));
    }
    return st;
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which keeps
// running; join() awaits its outcome.
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

    // The task's value, or JoinError when it threw or was aborted. The value
    // is moved out: await join() once. Awaiting join() can itself be
    // cancelled; the task then keeps running.
    Task<T> join() const { return detail::join_task<T>(st_); }

    // Cancels the task at its current (or next) suspension point. A task
    // that already finished keeps its outcome.
    void abort() const {
        {
            std::lock_guard lock(st_->mu);
            if (st_->done || st_->aborted) return;
            st_->aborted = true;
        }
        boost::asio::dispatch(st_->strand, [st = st_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
    }

    bool is_finished() const {
        std::lock_guard lock(st_->mu);
        return st_->done;
    }

    std::uint64_t id() const noexcept { return st_->id; }
    explicit operator bool() const noexcept { return st_ != nullptr; }

private:
    std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on the shared pool (never inline) under a new task id.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    return JoinHandle<T>(detail::start_task<T>(std::move(task)));
}

// As spawn, for a caller that goes on to wait for the task (or for what the
// task sends) at once: the task continues the calling work instead of
// waking another worker for itself. It starts only once the caller's step
// ends, so the caller must suspend next, never compute or block first.
template <class T>
JoinHandle<T> spawn_next(Task<T> task) {
    return JoinHandle<T>(detail::start_task<T>(std::move(task), {}, detail::Start::Continuation));
}

// Runs `task` on the shared pool and blocks the calling thread until it ends;
// its exception, if any, is rethrown as is. For tests and synchronous callers
// that are not on a runtime thread (throws Error on one).
template <class T>
T block_on(Task<T> task) {
    if (on_runtime_thread()) throw Error("block_on called on a runtime thread");
    auto st = detail::start_task<T>(std::move(task));
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done; });
    // The exception is taken out, not shared: the pool thread may let go of
    // the state last, and the caller alone then owns (and frees) it.
    if (st->error) std::rethrow_exception(std::exchange(st->error, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

// Runs `f` on the blocking pool; the awaiting coroutine resumes with its
// result or exception. Cancelling the wait abandons the result, while `f`
// itself runs to its end.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto st = std::make_shared<detail::JoinState<R>>();
    auto job = std::make_shared<F>(std::move(f));
    detail::run_blocking([st, job] {
        std::optional<detail::Stored<R>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                (*job)();
                value.emplace();
            } else {
                value.emplace((*job)());
            }
        } catch (...) {
            error = std::current_exception();
        }
        st->finish(std::move(value), std::move(error));
    });
    co_await detail::wait_done(st);
    if (st->error) std::rethrow_exception(std::exchange(st->error, nullptr));
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace ralo_runtime
