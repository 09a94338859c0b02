#pragma once

// The agent runner of a session's workflow runs: each `agent()` call is one
// turn of a fresh child session named after the call's phase and ordinal,
// with the answer checked against the call's schema when it has one.

#include "ralo_runtime/semaphore.hpp"
#include "ralo_workflow/runner.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::workflows {

// "wf_" and the phase in lower-case ASCII letters and digits, other runs of
// characters as one "_", the name kept under 48 characters; then "_" and
// the ordinal.
std::string child_task_name(std::string_view phase, std::uint32_t ordinal);

// The answer of a schema call read as JSON: trimmed, and the content of a
// code fence when it is one. Failed outcomes name what is wrong.
ralo_workflow::runner::AgentOutcome check_answer(std::string_view text, const ralo_runtime::json::Value& schema);

class SessionAgentRunner final : public ralo_workflow::runner::AgentRunner {
public:
    SessionAgentRunner(std::weak_ptr<session_runner::AgentSession> session, std::size_t concurrency);

    ralo_runtime::Task<ralo_workflow::runner::AgentOutcome> run_agent(ralo_workflow::runner::AgentRequest request,
                                                                      ralo_runtime::CancellationToken cancel) override;
    std::uint64_t tokens_used(std::uint32_t ordinal) override;

private:
    std::weak_ptr<session_runner::AgentSession> session_;
    std::shared_ptr<ralo_runtime::AsyncSemaphore> permits_;
    std::mutex tokens_mu_;
    std::map<std::uint32_t, std::uint64_t> tokens_;
};

}  // namespace ralo_coding::workflows
