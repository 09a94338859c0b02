/*
 * Keeps the state of an agent session that several threads may touch: model, settings, tools,
 * usage totals, the abort token and two prompt queues. The state is split over several mutexes,
 * and the getters hand back copies taken under the matching lock. Prompts enter through the two
 * queue_*_with_mode methods, which then report both queues to the listener; queued_mode looks at
 * what is waiting and drain_queue takes it out. Sessions are made through create, which builds the
 * tool list once the constructor has run.
 */
#include "ralo_coding/session_runner.hpp"

#include "ralo_coding/iterative.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>

namespace ralo_coding::session_runner {

namespace {

constexpr std::size_t kPreviewChars = 80;

// Counts UTF-8 sequences rather than bytes, so the cut does not fall inside a multi-byte
// character: with a limit of 2, "héllo" gives "hé", which is three bytes.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
        // A length of 0 is stepped over as one byte, so malformed text still moves the loop
        // forward. If a length runs past the end, substr below clamps it.
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

// Reads the queue without locking; the caller must already hold queue.mu, as emit_queues does.
std::vector<std::string> previews(const PromptQueue& queue) {
    std::vector<std::string> out;
    out.reserve(queue.items.size());
    for (const auto& item : queue.items) out.push_back(preview(item.message));
    return out;
}

// Locks queue.mu itself, so it must not be called with that lock held.
std::vector<AgentMessage> take_all(PromptQueue& queue) {
    std::lock_guard lock(queue.mu);
    std::vector<AgentMessage> out;
    out.reserve(queue.items.size());
    for (auto& item : queue.items) out.push_back(std::move(item.message));
    queue.items.clear();
    return out;
}

}  // namespace

std::string preview(const AgentMessage& message) {
    if (const auto* user = message.get_if<AgentMessage::User>()) return first_chars(user->content.as_text(), kPreviewChars);
    return std::string(message.role());
}

std::vector<AgentMessage> drain_queue(PromptQueue& queue, bool one_at_a_time) {
    // Must come before the lock below, because take_all locks the same mutex.
    if (!one_at_a_time) return take_all(queue);
    std::lock_guard lock(queue.mu);
    if (queue.items.empty()) return {};
    std::vector<AgentMessage> out;
    out.push_back(std::move(queue.items.front().message));
    queue.items.pop_front();
    return out;
}

// Peeks without removing anything. One at a time, the front prompt decides; otherwise a single
// Workflow prompt makes the whole batch Workflow. For [Normal, Workflow] the answers are Normal
// and Workflow respectively.
std::optional<PromptMode> queued_mode(PromptQueue& queue, bool one_at_a_time) {
    std::lock_guard lock(queue.mu);
    if (queue.items.empty()) return std::nullopt;
    if (one_at_a_time) return queue.items.front().mode;
    const bool workflow = std::any_of(queue.items.begin(), queue.items.end(),
                                      [](const QueuedPrompt& q) { return q.mode == PromptMode::Workflow; });
    return workflow ? PromptMode::Workflow : PromptMode::Normal;
}

std::shared_ptr<AgentSession> AgentSession::create(Parts parts) {
    auto session = std::shared_ptr<AgentSession>(new AgentSession(std::move(parts)));
    // The constructor does not fill active_tools_, so this has to run before the session is handed
    // out.
    session->rebuild_tools();
    return session;
}

AgentSession::AgentSession(Parts parts)
    : manager_(std::move(parts.manager)),
      registry_(std::move(parts.registry)),
      base_tools_(std::move(parts.base_tools)),
      settings_(std::move(parts.settings)),
      system_prompt_(std::move(parts.system_prompt)),
      model_(std::move(parts.model)),
      thinking_level_(parts.thinking_level),
      api_key_override_(std::move(parts.api_key_override)),
      listener_(std::move(parts.listener)),
      subagents_allowed_(parts.subagents_allowed) {
    // Read from manager_, since parts.manager has been moved from by now. Subagent usage is later
    // added on top of this starting value.
    usage_totals_ = manager_.usage_totals();
}

bool AgentSession::is_running() const {
    std::lock_guard lock(running_mu_);
    return running_;
}

void AgentSession::set_running(bool running) {
    std::lock_guard lock(running_mu_);
    running_ = running;
}

ralo_ai::model::Model AgentSession::model() const {
    std::lock_guard lock(model_mu_);
    return model_;
}

ThinkingLevel AgentSession::thinking_level() const {
    std::lock_guard lock(level_mu_);
    return thinking_level_;
}

bool AgentSession::fast_mode() const {
    std::lock_guard lock(level_mu_);
    return fast_mode_;
}

settings::Settings AgentSession::settings() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
}

std::string AgentSession::system_prompt() const {
    std::lock_guard lock(prompt_mu_);
    return system_prompt_;
}

Usage AgentSession::totals() const {
    std::lock_guard lock(usage_mu_);
    return usage_totals_;
}

void AgentSession::record_subagent_usage(const Usage& usage) {
    std::lock_guard lock(usage_mu_);
    usage_totals_.add(usage);
}

bool AgentSession::subagents_enabled() const {
    // The allowance given at construction wins: when it is false the setting is not consulted.
    if (!subagents_allowed_) return false;
    std::lock_guard lock(settings_mu_);
    return settings_.subagents.enabled;
}

bool AgentSession::workflows_enabled() const {
    // Asked before the lock below, since subagents_enabled takes settings_mu_ itself.
    if (!subagents_enabled()) return false;
    std::lock_guard lock(settings_mu_);
    return settings_.workflows.enabled;
}

ralo_runtime::CancellationToken AgentSession::run_token() const {
    std::lock_guard lock(run_token_mu_);
    return run_token_;
}

// Swaps in a new token so that an earlier abort does not carry over into the next run. abort
// cancels whichever token is current, so an abort that comes before this call leaves the new token
// untouched.
ralo_runtime::CancellationToken AgentSession::fresh_run_token() {
    std::lock_guard lock(run_token_mu_);
    run_token_ = ralo_runtime::CancellationToken();
    return run_token_;
}

void AgentSession::abort() {
    std::lock_guard lock(run_token_mu_);
    run_token_.cancel();
}

std::vector<ToolRef> AgentSession::active_tools() const {
    std::lock_guard lock(tools_mu_);
    return active_tools_;
}

void AgentSession::rebuild_tools() {
    std::lock_guard lock(tools_mu_);
    std::vector<ToolRef> tools = base_tools_;
    for (const auto& added : added_tools_) {
        // An added tool replaces one of the same name in its position, and a new name goes to the
        // end. Base tools [a, b] with added tools named b and c give [a, added b, c].
        auto same = std::find_if(tools.begin(), tools.end(),
                                 [&](const ToolRef& t) { return t && t->name() == added->name(); });
        if (same != tools.end()) {
            *same = added;
        } else {
            tools.push_back(added);
        }
    }
    active_tools_ = std::move(tools);
}

std::optional<ralo_ai::stream::StreamFn> AgentSession::stream_fn() const {
    std::lock_guard lock(stream_fn_mu_);
    return stream_fn_;
}

void AgentSession::set_stream_fn(std::optional<ralo_ai::stream::StreamFn> fn) {
    std::lock_guard lock(stream_fn_mu_);
    stream_fn_ = std::move(fn);
}

void AgentSession::set_iterative_runtime(std::shared_ptr<iterative::IterativeRuntime> runtime) {
    std::lock_guard lock(runtime_mu_);
    // The first runtime set stays; later calls leave it as it is.
    if (!iterative_runtime_) iterative_runtime_ = std::move(runtime);
}

std::shared_ptr<iterative::IterativeRuntime> AgentSession::iterative_runtime() const {
    std::lock_guard lock(runtime_mu_);
    return iterative_runtime_;
}

void AgentSession::queue_steering_with_mode(AgentMessage message, PromptMode mode) {
    {
        // The inner scope frees the mutex before emit_queues, which locks it again.
        std::lock_guard lock(steering_->mu);
        steering_->items.push_back(QueuedPrompt{std::move(message), mode});
    }
    emit_queues();
}

void AgentSession::queue_follow_up_with_mode(AgentMessage message, PromptMode mode) {
    {
        std::lock_guard lock(follow_up_->mu);
        follow_up_->items.push_back(QueuedPrompt{std::move(message), mode});
    }
    emit_queues();
}

// Locks steering before follow-up; code that needs both must keep that order to avoid a deadlock.
// Both locks stay held while the listener runs, so updates arrive in the order their snapshots
// were taken. The listener must therefore not queue or drain prompts on the same thread.
void AgentSession::emit_queues() {
    std::lock_guard steering_lock(steering_->mu);
    QueueUpdate update;
    update.steering = previews(*steering_);
    std::lock_guard follow_lock(follow_up_->mu);
    update.follow_up = previews(*follow_up_);
    listener_(SessionEvent(std::move(update)));
}

// Returns steering prompts ahead of follow-ups. The update goes out after both queues have been
// emptied, and also when nothing was waiting.
std::vector<AgentMessage> AgentSession::reclaim_queued() {
    std::vector<AgentMessage> out = take_all(*steering_);
    for (auto& m : take_all(*follow_up_)) out.push_back(std::move(m));
    emit_queues();
    return out;
}

}  // namespace ralo_coding::session_runner
