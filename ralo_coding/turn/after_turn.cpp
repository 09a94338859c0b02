#include "ralo_coding/turn/after_turn.hpp"

#include "ralo_coding/turn/retry_policy.hpp"

#include "ralo_coding/compaction/compaction.hpp"

#include <algorithm>
#include <mutex>
#include <optional>


namespace ralo_coding::session_runner {

namespace {

// What the hook takes from the borrowed turn before anything waits.
struct AfterTurnFacts {
    bool had_tool_results = false;
    bool tool_failed = false;
    bool continues = false;
};

// Input the loop takes before its next model call: steering always, a
// follow-up only when the turn would otherwise end the run.
bool after_turn_pending_input(AgentSession& session, bool continues) {
    {
        auto& queue = *session.steering_queue();
        std::lock_guard lock(queue.mu);
        if (!queue.items.empty()) return true;
    }
    if (continues) return false;
    auto& queue = *session.follow_up_queue();
    std::lock_guard lock(queue.mu);
    return !queue.items.empty();
}

}  // namespace

namespace after_turn {

// The branch entries from the last reply whose usage measures its context
// to the head, found by walking parent links back from the head, so a turn
// costs the same late in a long conversation as early on. None when the
// walk meets a compaction, the root, an entry for the second time (a
// hand-edited file may link parents in a circle) or runs longer than a few
// turns' worth of entries: the caller then reads the whole branch.
std::optional<std::vector<const session::entry::SessionEntry*>> entries_from_last_reply(
    const session::manager::SessionManager& manager) {
    namespace entry = session::entry;
    constexpr std::size_t kLongestWalk = 64;
    if (!manager.head()) return std::nullopt;
    std::vector<const entry::SessionEntry*> tail;
    for (const auto* e = manager.get_entry(*manager.head()); e && tail.size() < kLongestWalk;) {
        if (e->is<entry::CompactionEntry>() || std::find(tail.begin(), tail.end(), e) != tail.end()) break;
        tail.push_back(e);
        const auto* m = e->get_if<entry::MessageEntry>();
        const auto* reply = m ? m->message.get_if<AgentMessage::Assistant>() : nullptr;
        // Only a reply whose usage measures its context starts the count.
        if (reply && compaction::usage_measures_context(*reply)) {
            std::reverse(tail.begin(), tail.end());
            return tail;
        }
        e = e->parent_id() ? manager.get_entry(*e->parent_id()) : nullptr;
    }
    return std::nullopt;
}

bool has_compaction_summary(const std::vector<AgentMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const AgentMessage& message) {
        return message.get_if<AgentMessage::CompactionSummary>() != nullptr;
    });
}

}  // namespace after_turn

std::vector<AgentMessage> compaction_estimate_messages(const session::manager::SessionManager& manager,
                                                       bool per_message) {
    namespace entry = session::entry;
    if (!per_message) {
        if (const auto tail = after_turn::entries_from_last_reply(manager)) {
            std::vector<AgentMessage> messages;
            messages.reserve(tail->size());
            for (const auto* e : *tail) {
                if (auto m = session::manager::context_message_from_entry(*e)) messages.push_back(std::move(*m));
            }
            if (!after_turn::has_compaction_summary(messages)) return messages;
            return manager.build_session_context().messages;
        }
        const auto entries = manager.build_context_entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const auto* e = *it;
            if (e->get_if<entry::CompactionEntry>()) break;
            const auto* m = e->get_if<entry::MessageEntry>();
            const auto* reply = m ? m->message.get_if<AgentMessage::Assistant>() : nullptr;
            if (!reply || !compaction::usage_measures_context(*reply)) continue;
            // The path from the reply on; a compaction on it means the
            // reply is one the compaction kept, and the context starts
            // elsewhere.
            auto tail = manager.branch_messages_after(std::nullopt, e->parent_id());
            if (!after_turn::has_compaction_summary(tail)) return tail;
            break;
        }
    }
    return manager.build_session_context().messages;
}

namespace {

ralo_runtime::Task<std::optional<ralo_agent::config::TurnUpdate>> after_turn_run(
    std::shared_ptr<AgentSession> session, std::shared_ptr<PromptModeCell> cell, bool steer_one, bool follow_one,
    AfterTurnFacts facts, std::shared_ptr<ReasoningRunCell> reasoning) {
    const bool pending_input = after_turn_pending_input(*session, facts.continues);
    std::optional<PromptMode> next = queued_mode(*session->steering_queue(), steer_one);
    if (!next) next = queued_mode(*session->follow_up_queue(), follow_one);
    const PromptMode old_mode = cell->get();
    PromptMode new_mode = old_mode;
    if (next) {
        new_mode = *next;
    } else if (old_mode == PromptMode::Workflow && !facts.had_tool_results) {
        new_mode = PromptMode::Normal;
    }
    cell->set(new_mode);

    bool rebuild = old_mode != new_mode;
    if (session->sync_context_file()) rebuild = true;

    if (facts.had_tool_results) {
        const auto current_settings = session->settings();
        const auto token = session->run_token();
        // Held to the window the service stated or showed, where smaller.
        const auto current_model = session->service_count().held(session->model());
        const double ratio = session->service_count().ratio(current_model);
        std::uint64_t revision = 0;
        const bool needed = session->with_manager([&](auto& manager) {
            revision = manager.revision();
            if (!current_settings.experimental_context_file) {
                // The estimate kept from turn to turn, not the branch read again.
                return compaction_due(current_settings, current_model, token.is_cancelled(),
                                      session->context_estimate(manager, ratio));
            }
            const auto messages = compaction_estimate_messages(manager, true);
            return auto_compaction_needed(current_settings, messages, current_model, token.is_cancelled(), ratio);
        });
        if (needed) {
            auto run = session->compact(std::nullopt, true);
            co_await std::move(run);
            const auto after = session->with_manager([](auto& manager) { return manager.revision(); });
            if (after != revision) rebuild = true;
        }
    }

    if (reasoning) count_down_reasoning_lease(*reasoning, facts.tool_failed, pending_input);

    ralo_agent::config::TurnUpdate update;
    if (rebuild) update.context = session->build_context_for(cell->get());
    update.fast_mode = session->fast_mode();
    co_return update;
}

}  // namespace

ralo_agent::config::AfterTurnHook after_turn_hook(std::shared_ptr<AgentSession> session,
                                                  std::shared_ptr<PromptModeCell> mode, bool steer_one,
                                                  bool follow_one, std::shared_ptr<ReasoningRunCell> reasoning) {
    return [session = std::move(session), mode = std::move(mode), steer_one, follow_one,
            reasoning = std::move(reasoning)](const ralo_agent::config::TurnInfo& turn) {
        AfterTurnFacts facts;
        facts.had_tool_results = !turn.tool_results.empty();
        facts.tool_failed = std::any_of(turn.tool_results.begin(), turn.tool_results.end(),
                                        [](const auto& result) { return result.is_error; });
        facts.continues = turn.will_continue;
        return after_turn_run(session, mode, steer_one, follow_one, facts, reasoning);
    };
}

}  // namespace ralo_coding::session_runner
