/*
 * Runs before each model call to bring the loop in line with the session and, in dynamic mode, to
 * settle the thinking level. A hook call snapshots the session, compares it with what the shared
 * ReasoningRunCell recorded last time, and drops a choice that no longer fits. A choice still
 * under lease is used directly; otherwise the classifier is asked, and its answer counts only if
 * the session is unchanged after the wait. The after-turn hook uses the same cell and
 * count_down_reasoning_lease to use up the lease, so both hooks of a run must share one cell.
 */
#include "ralo_coding/turn/before_turn.hpp"

#include "ralo_coding/classifier/tolm.hpp"

#include "ralo_ai/auth/resolve.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

namespace ralo_coding::session_runner {

namespace {

using ralo_agent::config::TurnUpdate;
using ralo_ai::types::StopReason;

constexpr std::size_t kReasonChars = 300;

bool before_turn_dynamic(const settings::Settings& settings, const ralo_ai::model::Model& model) {
    return settings.reasoning_effort.mode == settings::ReasoningEffortMode::Tolm && model.reasoning;
}

ralo_agent::config::AgentContext before_turn_context(AgentSession& session, PromptModeCell& mode) {
    // The cell's own lock covers reading the mode; the build only reads.
    return session.build_context_for(mode.get());
}

// Whether the choice still fits, or the classifier's reason why there is none.
struct Selection {
    // Stays empty when no key is found or when the key lookup or the classifier throws; `reason`
    // then holds the text for the listener.
    std::optional<std::pair<ThinkingLevel, std::uint8_t>> chosen;
    std::string reason;
};

ralo_runtime::Task<Selection> before_turn_select(std::shared_ptr<AgentSession> session, ralo_ai::model::Model model) {
    Selection out;
    std::optional<std::string> key;
    try {
        ralo_ai::auth::ConfiguredKeys keys;
        if (session->registry()) keys = session->registry()->api_keys();
        key = co_await ralo_ai::auth::resolve_api_key_async("corvalis", std::move(keys));
    } catch (const std::exception& e) {
        out.reason = fmt::format(
            "Corvalis credentials could not be read: {}; run /login corvalis or set CORVALIS_API_KEY",
            ralo_runtime::error_message(e));
        co_return out;
    }
    if (!key) {
        out.reason = "Corvalis credentials are unavailable; run /login corvalis or set CORVALIS_API_KEY";
        co_return out;
    }
    // Taken before the classifier is awaited, so the wait happens outside with_manager and works
    // on this list even if the conversation grows meanwhile.
    auto messages = session->with_manager([](auto& manager) { return manager.build_session_context().messages; });
    auto token = session->run_token();
    try {
        out.chosen = co_await tolm::select_reasoning(std::move(messages), {}, std::move(model), std::move(*key),
                                                     std::move(token));
    } catch (const std::exception& e) {
        out.reason = ralo_runtime::error_message(e);
    }
    co_return out;
}

ralo_runtime::Task<std::optional<TurnUpdate>> before_turn_run(std::shared_ptr<AgentSession> session,
                                                              std::shared_ptr<PromptModeCell> mode,
                                                              std::shared_ptr<ReasoningRunCell> reasoning,
                                                              ThinkingLevel loop_level) {
    // These values are the snapshot that the checks after the classifier's wait compare against.
    const auto settings = session->settings();
    const bool file_changed = session->sync_context_file();
    const auto model = session->model();
    const auto session_level = session->thinking_level();
    const bool dynamic = before_turn_dynamic(settings, model);

    bool model_changed = false;
    // The comparison must come before the fields are overwritten, or a change of model or level
    // would go unnoticed. model_changed is carried out of the lock because it also decides whether
    // the update brings a new context and model.
    const auto chosen = reasoning->with([&](ReasoningRunState& state) {
        model_changed = state.provider != model.provider || state.model_id != model.id;
        if (model_changed || !dynamic || state.session_level != session_level) state.clear_choice();
        state.provider = model.provider;
        state.model_id = model.id;
        state.session_level = session_level;
        // The loop passes in the level it is running at. If that is not the leased one, the choice
        // did not take hold or was replaced, so it is dropped and the classifier is asked again.
        if (state.chosen_level && *state.chosen_level != loop_level) state.clear_choice();
        return state.chosen_level;
    });

    TurnUpdate update;
    if (file_changed || model_changed || settings.experimental_context_file) {
        update.context = before_turn_context(*session, *mode);
    }
    if (model_changed) update.model = model;
    update.fast_mode = session->fast_mode();
    // The default for every path below; a leased or newly selected level overwrites it, and a
    // classifier failure leaves it in place.
    update.thinking_level = session_level;

    if (settings.experimental_context_file && update.context) {
        // A failed reply stays in the store but is not sent again.
        auto& messages = update.context->messages;
        // Removes failed replies from the end only: a user message followed by two failed replies
        // leaves the user message last, while a failed reply further back stays.
        while (!messages.empty()) {
            const auto* last = messages.back().get_if<AgentMessage::Assistant>();
            if (!last || last->stop_reason != StopReason::Error) break;
            messages.pop_back();
        }
    }

    if (!dynamic) co_return update;
    if (chosen) {
        update.thinking_level = *chosen;  // no classifier call while a lease runs
        co_return update;
    }

    const Selection selection = co_await before_turn_select(session, model);

    // The session may have changed while the classifier was asked: a choice
    // made for another model or level is dropped without a word.
    const auto fresh_model = session->model();
    const auto fresh_level = session->thinking_level();
    if (fresh_model.provider != model.provider || fresh_model.id != model.id || fresh_level != session_level ||
        session->settings().reasoning_effort.mode != settings::ReasoningEffortMode::Tolm) {
        // Clears the choice but leaves the recorded model and level as they were, so the next hook
        // call compares the session with those older values.
        reasoning->with([](ReasoningRunState& state) { state.clear_choice(); });
        update.context = before_turn_context(*session, *mode);
        update.model = fresh_model;
        update.thinking_level = fresh_level;
        co_return update;
    }

    const auto listener = session->listener();
    if (selection.chosen) {
        const auto [level, generations] = *selection.chosen;
        update.thinking_level = level;
        if (level != loop_level) {
            // Deferred until the loop reports the level it applied, so the listener is not told of
            // a change that was adjusted to something else. No event is prepared when the loop
            // already runs at this level.
            update.on_applied = [listener, level, generations](const ralo_ai::model::Model&, ThinkingLevel applied) {
                if (applied == level) listener(SessionEvent(ReasoningEffortChanged{level, generations}));
            };
        }
        // With a lease of 3, this call and the next two use the level: the after-turn hook counts
        // 3 to 2 to 1 to 0 and then clears it, so the fourth call asks the classifier again. A
        // failed tool or pending input ends it earlier.
        reasoning->with([&](ReasoningRunState& state) {
            state.chosen_level = level;
            state.lease = generations;
        });
        co_return update;
    }
    // No choice is stored here, so the next call tries the classifier again. The shortened reason
    // is copied into a string because the callback can run after `selection` is gone.
    update.on_applied = [listener, reason = std::string(tolm::char_prefix(selection.reason, kReasonChars))](
                            const ralo_ai::model::Model&, ThinkingLevel applied) {
        listener(SessionEvent(ReasoningEffortFallback{applied, reason}));
    };
    co_return update;
}

}  // namespace

// Seeding the cell with the current model keeps the first hook call from taking it for a model
// change and sending a context and model that the loop already has.
std::shared_ptr<ReasoningRunCell> new_reasoning_cell(const AgentSession& session) {
    const auto model = session.model();
    ReasoningRunState state;
    state.provider = model.provider;
    state.model_id = model.id;
    state.session_level = session.thinking_level();
    return std::make_shared<ReasoningRunCell>(std::move(state));
}

void count_down_reasoning_lease(ReasoningRunCell& cell, bool tool_failed, bool pending_input) {
    cell.with([&](ReasoningRunState& state) {
        // The test for zero comes first because lease is unsigned, and decrementing 0 would wrap
        // to 255.
        if (state.lease > 0 && --state.lease == 0) state.chosen_level.reset();
        if (tool_failed || pending_input) state.clear_choice();
    });
}

ralo_agent::config::BeforeTurnHook before_turn_hook(std::shared_ptr<AgentSession> session,
                                                    std::shared_ptr<PromptModeCell> mode,
                                                    std::shared_ptr<ReasoningRunCell> reasoning) {
    // Each call hands copies of the shared pointers to the coroutine, which keeps session and
    // cells alive across its waits.
    return [session = std::move(session), mode = std::move(mode), reasoning = std::move(reasoning)](
               ThinkingLevel loop_level) { return before_turn_run(session, mode, reasoning, loop_level); };
}

}  // namespace ralo_coding::session_runner
