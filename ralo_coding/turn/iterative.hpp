#pragma once

// The registry of a session's background jobs, each running in a session of
// its own. Nothing adds jobs yet; stopping them is wired into session
// switching and settings changes.

#include "ralo_runtime/cancel.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ralo_runtime {
class AsyncSemaphore;
}

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::iterative {

struct JobState {
    std::uint8_t status = 0;  // live while 0, 1 or 2; final above 2
    std::optional<std::string> summary;
    std::optional<std::string> error;
};

struct JobRecord {
    std::shared_ptr<session_runner::AgentSession> session;
    ralo_runtime::CancellationToken cancel;
    std::mutex state_mu;
    JobState state;
    std::mutex notify_mu;
    std::condition_variable notify;

    // Unless the job has finished: cancels it, aborts its session's run and
    // wakes its waiters.
    void stop();
};

class IterativeRuntime {
public:
    static constexpr std::size_t kPermits = 4;

    static std::shared_ptr<IterativeRuntime> create(std::weak_ptr<session_runner::AgentSession> session);

    // Stops every job, in insertion order.
    void stop_all();

    std::size_t job_count() const;

private:
    explicit IterativeRuntime(std::weak_ptr<session_runner::AgentSession> session);

    std::weak_ptr<session_runner::AgentSession> session_;
    std::shared_ptr<ralo_runtime::AsyncSemaphore> permits_;
    mutable std::mutex jobs_mu_;
    std::vector<std::shared_ptr<JobRecord>> jobs_;
    std::uint64_t next_id_ = 1;
};

}  // namespace ralo_coding::iterative
