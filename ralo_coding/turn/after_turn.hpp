#pragma once

// The hook the agent loop calls after every completed turn: it moves the
// run's prompt mode to the mode of the input about to be taken, keeps the
// live context file in step, compacts in the middle of a run when a turn
// with tool calls filled the context, and hands back a rebuilt context when
// any of that changed what the model must see.

#include "ralo_coding/turn/before_turn.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_agent/config.hpp"

#include <memory>

namespace ralo_coding::session_runner {

// The after-turn hook of one run; `steer_one` and `follow_one` are the
// queues' delivery modes ("one-at-a-time") captured with the configuration.
// The hook never fails and always answers with an update carrying at least
// the session's fast flag. With `reasoning`, it also counts down the lease of
// the reasoning effort the before-turn hook chose.
ralo_agent::config::AfterTurnHook after_turn_hook(std::shared_ptr<AgentSession> session,
                                                  std::shared_ptr<PromptModeCell> mode, bool steer_one,
                                                  bool follow_one,
                                                  std::shared_ptr<ReasoningRunCell> reasoning = nullptr);

// The context messages the auto-compaction estimate reads: the ones from
// the last reply on (its usage counts everything before it) when they are
// the end of the context as built, which a turn then costs without copying
// the whole conversation; the whole context when `per_message` (every
// message is counted) or when the last reply is not after the latest
// compaction.
std::vector<AgentMessage> compaction_estimate_messages(const session::manager::SessionManager& manager,
                                                       bool per_message);

}  // namespace ralo_coding::session_runner
