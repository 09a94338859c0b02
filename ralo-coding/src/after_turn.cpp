/*
 * Decides, once a turn ends, what the next one runs with: its prompt mode, whether its context
 * must be rebuilt, and the fast mode flag. The hook copies what it needs from the turn and starts
 * a coroutine, which settles the mode in the shared cell first, then syncs the context file, then
 * may compact the session. A changed mode, a changed context file or a compaction that moved the
 * manager's revision each call for a rebuilt context.
 */
#include "ralo_coding/after_turn.hpp"

#include "ralo_coding/retry_policy.hpp"


namespace ralo_coding::session_runner {

namespace {

// What the hook takes from the borrowed turn before anything waits.
struct AfterTurnFacts {
    bool had_tool_results = false;
};

ralo_runtime::Task<std::optional<ralo_agent::config::TurnUpdate>> after_turn_run(
    std::shared_ptr<AgentSession> session, std::shared_ptr<PromptModeCell> cell, bool steer_one, bool follow_one,
    AfterTurnFacts facts) {
    std::optional<PromptMode> next = queued_mode(*session->steering_queue(), steer_one);
    // Steering wins: the follow-up queue is asked only when steering yields no mode.
    if (!next) next = queued_mode(*session->follow_up_queue(), follow_one);
    const PromptMode old_mode = cell->get();
    PromptMode new_mode = old_mode;
    if (next) {
        new_mode = *next;
    } else if (old_mode == PromptMode::Workflow && !facts.had_tool_results) {
        // With nothing queued, Workflow lasts while turns still bring tool results; the first turn
        // without one falls back to Normal.
        new_mode = PromptMode::Normal;
    }
    cell->set(new_mode);

    bool rebuild = old_mode != new_mode;
    if (session->sync_context_file()) rebuild = true;

    if (facts.had_tool_results) {
        const auto current_settings = session->settings();
        const auto token = session->run_token();
        const auto current_model = session->model();
        std::uint64_t revision = 0;
        const bool needed = session->with_manager([&](auto& manager) {
            const auto messages = manager.build_session_context().messages;
            const bool need =
                auto_compaction_needed(current_settings, messages, current_model, token.is_cancelled());
            // Taken in the same manager call as the messages, so it marks the state the decision
            // was based on.
            revision = manager.revision();
            return need;
        });
        if (needed) {
            auto run = session->compact(std::nullopt, true);
            co_await std::move(run);
            const auto after = session->with_manager([](auto& manager) { return manager.revision(); });
            // An unchanged revision means compaction left the entries alone, so it asks for no
            // rebuild.
            if (after != revision) rebuild = true;
        }
    }

    ralo_agent::config::TurnUpdate update;
    if (rebuild) update.context = session->build_context_for(cell->get());
    update.fast_mode = session->fast_mode();
    co_return update;
}

}  // namespace

ralo_agent::config::AfterTurnHook after_turn_hook(std::shared_ptr<AgentSession> session,
                                                  std::shared_ptr<PromptModeCell> mode, bool steer_one,
                                                  bool follow_one) {
    return [session = std::move(session), mode = std::move(mode), steer_one,
            follow_one](const ralo_agent::config::TurnInfo& turn) {
        AfterTurnFacts facts;
        facts.had_tool_results = !turn.tool_results.empty();
        return after_turn_run(session, mode, steer_one, follow_one, facts);
    };
}

}  // namespace ralo_coding::session_runner
