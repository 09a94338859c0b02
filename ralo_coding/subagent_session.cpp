// Child sessions of an AgentSession, and the slot of its sub-agent runtime.

#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/session/child_file.hpp"
#include "ralo_coding/subagents/runtime.hpp"

#include "ralo_agent/message.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ralo_coding::session_runner {

namespace {

// What a child may see of the parent's conversation: what was asked and
// answered, and the summaries; no tool traffic, shell runs or notices.
bool child_may_see(const AgentMessage& message) {
    if (message.is<AgentMessage::User>() || message.is<AgentMessage::BranchSummary>() ||
        message.is<AgentMessage::CompactionSummary>()) {
        return true;
    }
    const auto* reply = message.get_if<AgentMessage::Assistant>();
    if (!reply) return false;
    return std::none_of(reply->content.begin(), reply->content.end(), [](const ralo_ai::types::ContentBlock& b) {
        return b.is<ralo_ai::types::ContentBlock::ToolCall>();
    });
}

// The child is given the parent's conversation as the model is sent it: a
// failed reply the conversion leaves out (a retry replaced it) was never
// the parent's answer, and after the child's prompt it would pass for one.
std::vector<AgentMessage> forked_messages(std::vector<AgentMessage> branch, ForkTurns fork) {
    const auto left_out = ralo_agent::message::failed_replies_left_out(branch);
    std::vector<AgentMessage> kept;
    for (std::size_t i = 0; i < branch.size(); ++i) {
        if (!left_out.empty() && left_out[i]) continue;
        if (child_may_see(branch[i])) kept.push_back(std::move(branch[i]));
    }
    if (fork.kind != ForkTurns::Kind::Last) return kept;
    const std::uint64_t wanted = std::max<std::uint64_t>(fork.turns, 1);
    std::uint64_t seen = 0;
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (!kept[i].is<AgentMessage::User>()) continue;
        if (++seen == wanted) {
            kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return kept;
}

}  // namespace

AgentSession::~AgentSession() {
    // The runtime holds this session weakly, so it cannot outlive it through
    // a cycle; its children would otherwise go on with nobody to see them.
    if (subagent_runtime_) subagent_runtime_->interrupt_all();
}

void AgentSession::set_subagent_runtime(std::shared_ptr<subagents::SubagentRuntime> runtime) {
    std::lock_guard lock(runtime_mu_);
    if (!subagent_runtime_) subagent_runtime_ = std::move(runtime);
}

std::shared_ptr<subagents::SubagentRuntime> AgentSession::subagent_runtime() const {
    std::lock_guard lock(runtime_mu_);
    return subagent_runtime_;
}

void AgentSession::interrupt_subagents() {
    if (auto runtime = subagent_runtime()) runtime->interrupt_all();
}

std::shared_ptr<AgentSession> AgentSession::create_subagent_session(const std::string& task_name,
                                                                    const std::string& canonical_path,
                                                                    ForkTurns fork,
                                                                    const std::optional<std::string>& model_pattern,
                                                                    const std::optional<std::string>& reasoning_effort) {
    ralo_ai::model::Model child_model = model();
    std::optional<ThinkingLevel> candidate;
    if (model_pattern) {
        std::optional<ralo_ai::registry::Registry::Resolved> found;
        if (registry_) found = registry_->resolve(*model_pattern);
        if (!found) throw ralo_runtime::Error(fmt::format("no model matches subagent model '{}'", *model_pattern));
        child_model = std::move(found->first);
        candidate = found->second;
    }
    ThinkingLevel level = candidate.value_or(thinking_level());
    if (reasoning_effort) {
        const auto parsed = ThinkingLevel::parse(*reasoning_effort);
        if (!parsed) {
            throw ralo_runtime::Error(fmt::format("unknown subagent reasoning_effort '{}'", *reasoning_effort));
        }
        level = *parsed;
    }

    std::optional<session::manager::SessionManager> store;
    std::vector<AgentMessage> branch;
    std::string parent_id;
    {
        std::lock_guard lock(manager_mu_);
        auto& parent = active_store();
        store.emplace(parent.create_child());
        if (fork.kind != ForkTurns::Kind::None) branch = parent.build_session_context().messages;
        parent_id = parent.session_id();
    }
    for (auto& m : forked_messages(std::move(branch), fork)) store->append_message(std::move(m));
    ralo_runtime::json::Value data = ralo_runtime::json::Value::object();
    data["taskName"] = task_name;
    data["canonicalPath"] = canonical_path;
    data["parentSessionId"] = parent_id;
    store->append_custom(std::string(session::child_file::kMarkType), std::move(data));

    const settings::Settings child_settings = settings();
    std::string prompt = system_prompt();
    prompt += fmt::format(
        "\n\nYou are child agent {}. Complete only the assigned task. Return a concise result to the parent agent.",
        canonical_path);

    std::shared_ptr<AgentSession> child;
    {
        std::lock_guard lock(tools_mu_);
        child = AgentSession::create(Parts{std::move(*store), registry_, base_tools_, child_settings,
                                           std::move(prompt), std::move(child_model), level, api_key_override_,
                                           SessionEventListener([](SessionEvent) {}), false});
    }
    child->set_stream_fn(stream_fn());
    child->set_retry_wait(retry_wait());
    return child;
}

}  // namespace ralo_coding::session_runner
