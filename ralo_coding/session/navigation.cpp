#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/turn/prompt_attempts.hpp"

#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace ralo_coding::session_runner {

namespace {

using navigation::NavigationOutcome;

// What the navigation learned from the tree before any wait.
struct NavigationPlan {
    bool at_target = false;                  // the leaf already is the target
    std::optional<std::string> new_target;   // none: the leaf is cleared
    std::optional<std::string> text;         // a target user message's text
    std::vector<AgentMessage> abandoned;     // context messages left behind
    std::optional<std::string> leaf;         // the leaf when the plan was made
};

NavigationPlan navigation_inspect(const session::manager::SessionManager& manager, const std::string& target_id) {
    NavigationPlan plan;
    const auto* entry = manager.get_entry(target_id);
    if (!entry) throw ralo_runtime::Error(fmt::format("unknown tree entry {}", target_id));
    plan.leaf = manager.leaf();
    if (plan.leaf && *plan.leaf == target_id) {
        plan.at_target = true;
        return plan;
    }

    const auto* message = entry->get_if<session::entry::MessageEntry>();
    const auto* user = message ? message->message.get_if<AgentMessage::User>() : nullptr;
    if (user) {
        // A new message takes the user message's place on a new branch.
        plan.new_target = entry->parent_id();
        plan.text = user->content.as_text();
    } else {
        plan.new_target = target_id;
    }

    if (!plan.leaf) return plan;
    // Both paths run from a root down the one tree: they share a start, and
    // its last entry is the deepest entry on both.
    std::optional<std::string> ancestor;
    if (plan.new_target) {
        const auto new_path = manager.branch_entries(*plan.new_target);
        const auto old_path = manager.branch_entries(*plan.leaf);
        const auto [at, _] = std::mismatch(old_path.begin(), old_path.end(), new_path.begin(), new_path.end());
        if (at != old_path.begin()) ancestor = (*std::prev(at))->id();
    }
    plan.abandoned = manager.branch_messages_after(*plan.leaf, ancestor);
    return plan;
}

}  // namespace

ralo_runtime::Task<NavigationOutcome> AgentSession::navigate_tree(std::string target_id, bool summarize,
                                                                   std::optional<std::string> custom_instructions,
                                                                   ralo_runtime::CancellationToken token) {
    auto self = shared_from_this();  // the session outlives the summary call
    NavigationPlan plan = with_manager([&](const auto& manager) { return navigation_inspect(manager, target_id); });
    if (plan.at_target) co_return NavigationOutcome{};

    std::optional<navigation::BranchSummary> summary;
    if (summarize && !plan.abandoned.empty()) {
        const auto current = model();
        auto credential = co_await resolve_credential(current.provider);
        std::optional<ralo_runtime::Error> failure;
        try {
            summary = co_await navigation::summarize_branch(std::move(credential), current, plan.abandoned, token,
                                                            std::move(custom_instructions), summary_retry(self, token));
        } catch (const ralo_runtime::Error& e) {
            failure = e;
        }
        // A summary cut short by the token is not a failure of the
        // navigation: it was abandoned, and nothing changes.
        if (token.is_cancelled()) co_return NavigationOutcome{std::nullopt, false, true};
        if (failure) throw *failure;
    }

    co_return with_manager([&](session::manager::SessionManager& manager) {
        if (manager.leaf() != plan.leaf) throw ralo_runtime::Error("the session tree changed during navigation");
        if (!summary) {
            if (plan.new_target) {
                manager.branch(*plan.new_target);
            } else {
                manager.reset_leaf();
            }
            return NavigationOutcome{std::move(plan.text), false, false};
        }
        if (summary->usage) {
            std::lock_guard lock(usage_mu_);
            usage_totals_.add(*summary->usage);
        }
        const std::uint64_t before = manager.revision();
        try {
            manager.branch_with_summary(plan.new_target, *plan.leaf, std::move(summary->summary), summary->usage,
                                        std::move(summary->details));
        } catch (const std::exception& e) {
            // Kept in memory, not yet in the file: said as every failed write is.
            if (manager.revision() != before) report_write_error(e);
            throw;
        }
        return NavigationOutcome{std::move(plan.text), true, false};
    });
}

}  // namespace ralo_coding::session_runner
