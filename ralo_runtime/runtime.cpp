#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/cpus.hpp"
#include "ralo_runtime/detail/curl_transfer.hpp"
#include "ralo_runtime/detail/start_threads.hpp"
#include "ralo_runtime/detail/thread_name.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/openssl_init.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/quote.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace ralo_runtime {

namespace {

std::size_t worker_count() { return std::clamp<std::size_t>(available_parallelism(), 2, 16);
}

// Set in a child forked after the pool was made (by the fork handler
// registered with it): the engine's threads are the parent's alone, and the
// child has none of them. A flag rather than a getpid() at each call, since
// the module asks at every call and a system call costs microseconds on a
// paravirtualised machine.
std::atomic<bool> forked_after_start{false};

void mark_forked_after_start() noexcept { forked_after_start.store(true, std::memory_order_relaxed); }

// The pool once it exists, for the exit path (which must not create it).
std::atomic<boost::asio::thread_pool*> created_pool{nullptr};

// Created on first use and intentionally never destroyed: tasks may still be
// running while static objects are torn down at exit.
boost::asio::thread_pool& pool() {
    static auto* const p = [] {
        init_openssl();
        detail::NameStartedThreads named(detail::kWorkerThreadName);
        ::pthread_atfork(nullptr, nullptr, mark_forked_after_start);
        auto* made = new boost::asio::thread_pool(worker_count());
        created_pool.store(made, std::memory_order_release);
        return made;
    }();
    return *p;
}

// Runs `join` on a helper thread and waits for it until `deadline`; false
// when it is still going then (the helper finishes on its own, detached).
bool join_before(std::function<void()> join, std::chrono::steady_clock::time_point deadline) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread([state, join = std::move(join)] {
        join();
        {
            std::lock_guard lock(state->mu);
            state->done = true;
        }
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    return state->cv.wait_until(lock, deadline, [&] { return state->done; });
}

// Threads for blocking work: grows on demand up to a cap; a thread idle for a
// while exits. Never destroyed, like the pool.
class BlockingPool {
public:
    void submit(std::function<void()> job) {
        bool spawn = false;
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
            if (!stopped_ && jobs_.size() > idle_ + starting_ && threads_ < kMaxThreads) {
                ++threads_;
                ++starting_;
                spawn = true;
            }
        }
        if (spawn) std::thread([this] { work(); }).detach();
        cv_.notify_one();
    }

    // Starts a thread to wait for jobs when there is none yet, so that the
    // first job does not have to start one.
    void prestart() {
        {
            std::lock_guard lock(mu_);
            if (stopped_ || threads_ > 0) return;
            ++threads_;
            ++starting_;
        }
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the first job starts one as it always did.
            std::lock_guard lock(mu_);
            --threads_;
            --starting_;
        }
    }

    // No job starts from now on (queued and later ones stay queued, never
    // run); true once every thread has left, false when one is still busy
    // with its job at `deadline`.
    bool stop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        stopped_ = true;
        cv_.notify_all();
        return gone_.wait_until(lock, deadline, [&] { return threads_ == 0; });
    }

private:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::seconds kKeepAlive{10};

    void work() {
        detail::name_this_thread(detail::kBlockingThreadName);
        std::unique_lock lock(mu_);
        --starting_;
        for (;;) {
            while (jobs_.empty() && !stopped_) {
                ++idle_;
                const bool woke = cv_.wait_for(lock, kKeepAlive, [&] { return !jobs_.empty() || stopped_; });
                --idle_;
                if (!woke) break;
            }
            if (jobs_.empty() || stopped_) {
                --threads_;
                gone_.notify_all();
                return;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();  // jobs catch their own exceptions
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable gone_;  // a thread left
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // started, not yet waiting or working
    bool stopped_ = false;
};

BlockingPool& blocking_pool() {
    static auto* const p = new BlockingPool();
    return *p;
}

}  // namespace

boost::asio::any_io_executor executor() { return boost::asio::make_strand(pool().get_executor()); }

bool on_runtime_thread() { return pool().get_executor().running_in_this_thread(); }

JoinError::JoinError(std::uint64_t id, bool cancelled, std::string text)
    : Error(std::move(text)), id_(id), cancelled_(cancelled) {}

JoinError JoinError::panicked(std::uint64_t id, std::optional<std::string> message) {
    if (message) return JoinError(id, false, fmt::format("task {} panicked with message {}", id, quote_escaped(*message)));
    return JoinError(id, false, fmt::format("task {} panicked", id));
}

JoinError JoinError::cancelled(std::uint64_t id) {
    return JoinError(id, true, fmt::format("task {} was cancelled", id));
}

bool in_forked_child() noexcept { return forked_after_start.load(std::memory_order_relaxed); }

namespace {
std::atomic<bool> exit_begun{false};
}  // namespace

bool exiting() noexcept { return exit_begun.load(std::memory_order_acquire); }

bool stop_for_exit(std::chrono::milliseconds grace) {
    if (exit_begun.exchange(true, std::memory_order_acq_rel)) return true;
    // A child forked from the host has none of the engine's threads, and
    // the commands are its parent's.
    if (in_forked_child()) return true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto* const shared = created_pool.load(std::memory_order_acquire);
    // A pool thread cannot wait for itself.
    if (shared != nullptr && shared->get_executor().running_in_this_thread()) return false;
    detail::kill_children_at_exit();
    if (shared != nullptr) shared->stop();
    bool joined = shared == nullptr || join_before([shared] { shared->join(); }, deadline);
    // Only pool tasks start transfers: with the pool out, no driver is
    // being created behind this one's back.
    detail::request_transfer_driver_stop();
    joined = detail::wait_transfer_driver_stopped(deadline) && joined;
    joined = blocking_pool().stop(deadline) && joined;
    detail::reap_children_at_exit(deadline);
    return joined;
}

namespace detail {

boost::asio::any_io_executor pool_executor() { return pool().get_executor(); }

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::string> exception_text(const std::exception_ptr& e) {
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::string text = ex.what();
        if (text.empty()) return std::nullopt;
        return text;
    } catch (...) {
    }
    return std::nullopt;
}

void run_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

void start_threads() {
    (void)pool();
    blocking_pool().prestart();
}

}  // namespace detail

}  // namespace ralo_runtime
