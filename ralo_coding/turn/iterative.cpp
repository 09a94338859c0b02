/*
 * Stops background jobs, singly or all together, by signalling them; a job's status is read here
 * but not written.
 */
#include "ralo_coding/turn/iterative.hpp"

#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/semaphore.hpp"

namespace ralo_coding::iterative {

void JobRecord::stop() {
    {
        std::lock_guard lock(state_mu);
        if (state.status > 2) return;
    }
    cancel.cancel();
    if (session) session->abort();
    // Taken so that a waiter testing its condition under notify_mu cannot miss the wake-up.
    std::lock_guard lock(notify_mu);
    notify.notify_all();
}

std::shared_ptr<IterativeRuntime> IterativeRuntime::create(std::weak_ptr<session_runner::AgentSession> session) {
    return std::shared_ptr<IterativeRuntime>(new IterativeRuntime(std::move(session)));
}

IterativeRuntime::IterativeRuntime(std::weak_ptr<session_runner::AgentSession> session)
    : session_(std::move(session)), permits_(std::make_shared<ralo_runtime::AsyncSemaphore>(kPermits)) {}

void IterativeRuntime::stop_all() {
    // Held while each stop takes state_mu, then notify_mu: code holding either must not wait for
    // this lock.
    std::lock_guard lock(jobs_mu_);
    for (const auto& job : jobs_) job->stop();
}

std::size_t IterativeRuntime::job_count() const {
    std::lock_guard lock(jobs_mu_);
    return jobs_.size();
}

}  // namespace ralo_coding::iterative
