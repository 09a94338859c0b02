/*
 * Provides the threads that tasks run on and the helpers for naming and reporting them.
 * Asynchronous work goes to a fixed Asio pool, reached directly or through a strand, while
 * blocking jobs go to a separate set of threads so that they do not hold up the pool's workers.
 * Task ids come from a process-wide counter, and failed or cancelled tasks are described by
 * JoinError.
 */
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/cpus.hpp"
#include "ralo_runtime/openssl_init.hpp"
#include "ralo_runtime/quote.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace ralo_runtime {

namespace {

// One processor still gives 2 workers, and 64 give 16.
std::size_t worker_count() { return std::clamp<std::size_t>(available_parallelism(), 2, 16);
}

// Created on first use and intentionally never destroyed: tasks may still be
// running while static objects are torn down at exit.
boost::asio::thread_pool& pool() {
    static auto* const p = [] {
        // OpenSSL is initialised before the pool starts its threads.
        init_openssl();
        return new boost::asio::thread_pool(worker_count());
    }();
    return *p;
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
            // Queued jobs are compared with idle threads because a notified thread still counts as
            // idle until it takes its job: with 2 idle and 3 queued, one more thread is needed. At
            // the cap the job waits for a thread to come free.
            if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
                // Counted under the lock, before the thread exists, so that concurrent submits
                // cannot exceed the cap together.
                ++threads_;
                spawn = true;
            }
        }
        if (spawn) std::thread([this] { work(); }).detach();
        cv_.notify_one();
    }

private:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::seconds kKeepAlive{10};

    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            while (jobs_.empty()) {
                ++idle_;
                const bool woke = cv_.wait_for(lock, kKeepAlive, [&] { return !jobs_.empty(); });
                --idle_;
                // False means the time ran out with the queue still empty. The thread leaves the
                // counts under the same lock, so a later submit does not rely on it.
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();  // jobs catch their own exceptions
            // Destroys what the job captured while the lock is released; a destructor that submits
            // another job would otherwise block on mu_.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
    static auto* const p = new BlockingPool();
    return *p;
}

}  // namespace

// Each call makes a new strand: handlers on one returned executor do not overlap, but those of two
// calls may.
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

namespace detail {

boost::asio::any_io_executor pool_executor() { return pool().get_executor(); }

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    // Only uniqueness matters, so relaxed order is enough; ids start at 1.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// A null pointer, an empty what() and an exception not derived from std::exception all give
// nullopt.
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

}  // namespace detail

}  // namespace ralo_runtime
