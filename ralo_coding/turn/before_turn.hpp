#pragma once

// The hook the agent loop calls before every model call: it brings the loop
// up to date with the session (thinking level, fast flag, model, context)
// and, with dynamic reasoning on, asks the classifier which thinking level
// the next calls need and for how many of them the choice holds (a lease).

#include "ralo_coding/session_runner.hpp"

#include "ralo_agent/config.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ralo_coding::session_runner {

// Dynamic reasoning-effort state of one loop configuration, shared by the
// before-turn and after-turn hooks.
struct ReasoningRunState {
    std::string provider;  // of the model last recorded
    std::string model_id;
    std::optional<ThinkingLevel> chosen_level;  // the leased choice
    std::uint8_t lease = 0;                     // model calls the choice still covers
    ThinkingLevel session_level;                // the session's own level last recorded

    void clear_choice() {
        chosen_level.reset();
        lease = 0;
    }
};

class ReasoningRunCell {
public:
    explicit ReasoningRunCell(ReasoningRunState state) : state_(std::move(state)) {}
    // `f(ReasoningRunState&)` under the cell's lock; never wait inside.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(state_);
    }

private:
    std::mutex mu_;
    ReasoningRunState state_;
};

// A fresh cell for a new configuration: the session's model and level, no choice.
std::shared_ptr<ReasoningRunCell> new_reasoning_cell(const AgentSession& session);

// The after-turn half of the lease: one model call used up (the choice
// cleared when none is left), and the choice ended at once after a failed
// tool call or when new user input is about to be taken.
void count_down_reasoning_lease(ReasoningRunCell& cell, bool tool_failed, bool pending_input);

// The before-turn hook of one configuration. Never fails; always answers
// with an update.
ralo_agent::config::BeforeTurnHook before_turn_hook(std::shared_ptr<AgentSession> session,
                                                    std::shared_ptr<PromptModeCell> mode,
                                                    std::shared_ptr<ReasoningRunCell> reasoning);

}  // namespace ralo_coding::session_runner
