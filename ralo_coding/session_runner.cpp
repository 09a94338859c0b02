/*
 * Keeps the shared state of one coding session and lets a run, its callers and background work use
 * it at once. Prompts wait in two queues until they are drained or withdrawn, the context for a
 * request is built from the store, tools and settings, and finished messages go back into the
 * store and on to the listener. A run first takes the running mark and pins the store it began on,
 * so that replace_manager can install another store meanwhile. Separate mutexes guard the state;
 * where they nest, context_file_mu_ comes before manager_mu_, and manager_mu_ before the model,
 * level, settings and usage cache locks.
 */
#include "ralo_coding/session_runner.hpp"

#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/turn/iterative.hpp"
#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_coding/subagents/tools.hpp"
#include "ralo_coding/workflows/prompt.hpp"
#include "ralo_coding/workflows/runtime.hpp"
#include "ralo_coding/workflows/tool.hpp"

#include "ralo_agent/request_builder.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/auth/resolve.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ralo_coding::session_runner {

namespace {

constexpr std::size_t kPreviewChars = 80;

// Counts characters rather than bytes, so the cut never falls inside a multi-byte sequence. A
// reported length of 0 still moves on by one byte; without that the loop would spend its whole
// limit on the same spot.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

// A queue update lists at most this many previews per queue, then one text
// that counts the rest: every change of a queue emits an update, so a flood
// of N queued messages would otherwise cost N * N previews.
constexpr std::size_t kMaxPreviews = 100;

// The caller must hold queue.mu, since nothing is locked here. With 250 queued items the result
// has 101 entries: 100 previews and a last one saying 150 more, which is why one extra slot is
// reserved.
std::vector<std::string> previews(const PromptQueue& queue) {
    const std::size_t shown = std::min(queue.items.size(), kMaxPreviews);
    std::vector<std::string> out;
    out.reserve(shown + 1);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(preview(queue.items[i].message));
    if (queue.items.size() > shown) out.push_back(fmt::format("\u2026 {} more", queue.items.size() - shown));
    return out;
}

// Moves the messages out and drops their modes and tickets, so a later withdraw_queued with one of
// those tickets finds nothing. Whoever needs the mode has to ask queued_mode before draining.
std::vector<AgentMessage> take_all(PromptQueue& queue) {
    std::lock_guard lock(queue.mu);
    std::vector<AgentMessage> out;
    out.reserve(queue.items.size());
    for (auto& item : queue.items) out.push_back(std::move(item.message));
    queue.items.clear();
    return out;
}

}  // namespace

// A message that is not from a user is shown by its role alone. For a user message up to 320 bytes
// are gathered and then cut to 80 characters; 1000 ASCII letters give a head of 320 bytes and a
// preview of 80.
std::string preview(const AgentMessage& message) {
    const auto* user = message.get_if<AgentMessage::User>();
    if (user == nullptr) return std::string(message.role());
    // Only the start of the text is gathered, however long the message:
    // a character takes at most four bytes.
    constexpr std::size_t kHead = kPreviewChars * 4;
    std::string head;
    if (const auto* text = user->content.text_if()) {
        head = text->substr(0, kHead);
    } else {
        bool first = true;
        for (const auto& block : *user->content.blocks_if()) {
            if (head.size() >= kHead) break;
            const auto* t = block.get_if<ralo_ai::types::ContentBlock::Text>();
            if (t == nullptr) continue;
            // The separator depends on whether a text block came before, not on head being empty,
            // so an empty first block still yields a line break. Blocks of other kinds are skipped
            // and add no break.
            if (!first) head += '\n';
            first = false;
            // The line break just added may have filled the head: 319 bytes plus the break make
            // 320, and the count passed here is then 0. The min keeps the unsigned subtraction
            // from wrapping.
            head.append(t->text, 0, kHead - std::min(kHead, head.size()));
        }
    }
    return first_chars(head, kPreviewChars);
}

// With one_at_a_time the oldest message leaves and the rest wait for the next call; otherwise the
// whole queue is handed over in order. An empty queue gives an empty vector. No queue update is
// emitted here, so that is left to the caller.
std::vector<AgentMessage> drain_queue(PromptQueue& queue, bool one_at_a_time) {
    if (!one_at_a_time) return take_all(queue);
    std::lock_guard lock(queue.mu);
    if (queue.items.empty()) return {};
    std::vector<AgentMessage> out;
    out.push_back(std::move(queue.items.front().message));
    queue.items.pop_front();
    return out;
}

// Looks at the same items drain_queue would take with the same flag, but removes nothing. A batch
// has a single mode, so one Workflow prompt among several Normal ones makes the whole batch
// Workflow. Nullopt means the queue is empty. The lock is released on return, so another thread
// can change the queue before it is drained.
std::optional<PromptMode> queued_mode(PromptQueue& queue, bool one_at_a_time) {
    std::lock_guard lock(queue.mu);
    if (queue.items.empty()) return std::nullopt;
    if (one_at_a_time) return queue.items.front().mode;
    const bool workflow = std::any_of(queue.items.begin(), queue.items.end(),
                                      [](const QueuedPrompt& q) { return q.mode == PromptMode::Workflow; });
    return workflow ? PromptMode::Workflow : PromptMode::Normal;
}

// The constructor leaves the active tools unbuilt. They are built here, after a shared_ptr owns
// the session, because shared_from_this and weak_from_this work only from that point on.
std::shared_ptr<AgentSession> AgentSession::create(Parts parts) {
    auto session = std::shared_ptr<AgentSession>(new AgentSession(std::move(parts)));
    session->rebuild_tools();
    return session;
}

// The store is moved into a shared_ptr because a run, a RunStoreHold or a stow in progress may
// need it after manager_ points elsewhere. The totals start from what the store has recorded, so a
// reopened session goes on counting.
AgentSession::AgentSession(Parts parts)
    : manager_(std::make_shared<session::manager::SessionManager>(std::move(parts.manager))),
      registry_(std::move(parts.registry)),
      base_tools_(std::move(parts.base_tools)),
      settings_(std::move(parts.settings)),
      system_prompt_(std::move(parts.system_prompt)),
      model_(std::move(parts.model)),
      thinking_level_(parts.thinking_level),
      api_key_override_(std::move(parts.api_key_override)),
      listener_(std::move(parts.listener)),
      subagents_allowed_(parts.subagents_allowed),
      request_carry_(std::make_shared<ralo_agent::agent_loop::RequestCarry>()) {
    usage_totals_ = manager_->usage_totals();
    watch_store(*manager_);
    stores_run_with(model_, thinking_level_);
}

// Outside the constructor the caller must hold manager_mu_, which guards both pointers. The pinned
// store is told as well, because after a switch during a run it is a different object from
// manager_.
void AgentSession::stores_run_with(const ralo_ai::model::Model& model, ThinkingLevel level) {
    const session::manager::ModelAndLevel now{model.provider, model.id, level};
    manager_->runs_with(now);
    if (run_store_) run_store_->runs_with(now);
}

void AgentSession::watch_store(session::manager::SessionManager& store) const {
    // The callback owns a copy of the listener and does not refer to the session, so it stays
    // valid if a shared store outlives the session.
    store.on_set_aside([listener = listener_](const session::manager::SetAside& kept) {
        listener(SessionEvent(SessionFileReplaced{ralo_runtime::path_text(kept.session_file),
                                                  ralo_runtime::path_text(kept.kept_as), kept.reason}));
    });
}

bool AgentSession::is_running() const {
    std::lock_guard lock(running_mu_);
    return running_;
}

// The two locks are never held together (readers take the store lock and
// then ask whether a run is in progress). Only the holder of the mark clears
// it, and it lets go of the store before the mark, so a run that takes the
// mark next always pins after that.
bool AgentSession::try_set_running() {
    {
        std::lock_guard lock(running_mu_);
        if (running_) return false;
        running_ = true;
    }
    // Only the caller that just set the mark gets this far, so two runs can't both pin a store. A
    // concurrent caller has already returned false above.
    std::lock_guard store_lock(manager_mu_);
    pin_run_store(true);
    return true;
}

// The caller must hold manager_mu_. The old store's run is ended before the pointer is replaced,
// so begin_run and end_run stay paired even if one pin directly follows another. Passing false
// leaves no store pinned.
void AgentSession::pin_run_store(bool running) {
    // The run keeps the branch it started on, as it keeps the store: a
    // fork or navigation meanwhile moves only the leaf.
    if (run_store_) run_store_->end_run();
    run_store_ = running ? manager_ : nullptr;
    if (run_store_) run_store_->begin_run();
}

void AgentSession::set_running(bool running) {
    {
        std::lock_guard store_lock(manager_mu_);
        pin_run_store(running);
    }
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

// Adds to the session's totals. on_agent_event also calls it for the session's own assistant
// replies, so totals() covers both sources.
void AgentSession::record_subagent_usage(const Usage& usage) {
    std::lock_guard lock(usage_mu_);
    usage_totals_.add(usage);
}

bool AgentSession::subagents_enabled() const {
    if (!subagents_allowed_) return false;
    std::lock_guard lock(settings_mu_);
    return settings_.subagents.enabled;
}

bool AgentSession::workflows_enabled() const {
    // Workflows need subagents, so turning subagents off turns workflows off too. This call locks
    // settings_mu_ itself and must stay ahead of the lock below, or the same thread would lock the
    // mutex twice.
    if (!subagents_enabled()) return false;
    std::lock_guard lock(settings_mu_);
    return settings_.workflows.enabled;
}

ralo_runtime::CancellationToken AgentSession::run_token() const {
    std::lock_guard lock(run_token_mu_);
    return run_token_;
}

// Installs a new token for the coming run. abort() cancels whichever token is installed when it is
// called, so an abort of an earlier run does not carry over to this one.
ralo_runtime::CancellationToken AgentSession::fresh_run_token() {
    std::lock_guard lock(run_token_mu_);
    run_token_ = ralo_runtime::CancellationToken();
    return run_token_;
}

// The installed token is a child of stop_with, so abort() acts on the child and the caller keeps
// its own token for stopping a wider piece of work.
ralo_runtime::CancellationToken AgentSession::fresh_run_token(const ralo_runtime::CancellationToken& stop_with) {
    auto token = stop_with.child_token();
    std::lock_guard lock(run_token_mu_);
    run_token_ = token;
    return token;
}

void AgentSession::abort() {
    std::lock_guard lock(run_token_mu_);
    run_token_.cancel();
}

std::vector<ToolRef> AgentSession::active_tools() const {
    std::lock_guard lock(tools_mu_);
    return active_tools_;
}

// Starts from the base tools, lets an added tool take the place of a base tool with the same name,
// and puts the subagent tools last. Base tools read and bash with added tools bash and grep give
// read, the added bash, grep. The list is built aside and then moved in under tools_mu_, so
// active_tools() never returns a half-built one. It must run again whenever a setting changes
// which tools are allowed.
void AgentSession::rebuild_tools() {
    std::vector<ToolRef> child_tools;
    if (subagents_enabled()) {
        // The child tools are made before tools_mu_ is taken, which keeps the runtime's own work
        // out of that lock.
        if (auto runtime = subagent_runtime()) child_tools = subagents::tools::make_tools(runtime);
    }
    std::lock_guard lock(tools_mu_);
    std::vector<ToolRef> tools = base_tools_;
    for (const auto& added : added_tools_) {
        auto same = std::find_if(tools.begin(), tools.end(),
                                 [&](const ToolRef& t) { return t && t->name() == added->name(); });
        if (same != tools.end()) {
            *same = added;
        } else {
            tools.push_back(added);
        }
    }
    tools.insert(tools.end(), child_tools.begin(), child_tools.end());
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

// Shares stream_fn_mu_ with the stream function. Without a wait set by set_retry_wait, the delay
// is a runtime sleep that is given the token, so that a cancelled run need not sit out the delay.
AgentSession::RetryWait AgentSession::retry_wait() const {
    std::lock_guard lock(stream_fn_mu_);
    if (retry_wait_) return retry_wait_;
    return [](std::chrono::milliseconds delay, ralo_runtime::CancellationToken token) {
        return ralo_runtime::sleep_for(delay, std::move(token));
    };
}

void AgentSession::set_retry_wait(RetryWait wait) {
    std::lock_guard lock(stream_fn_mu_);
    retry_wait_ = std::move(wait);
}

// The first runtime stays for the life of the session and later calls change nothing. Callers that
// already hold the pointer therefore keep using the same runtime as everyone else.
// set_workflow_runtime follows the same rule.
void AgentSession::set_iterative_runtime(std::shared_ptr<iterative::IterativeRuntime> runtime) {
    std::lock_guard lock(runtime_mu_);
    if (!iterative_runtime_) iterative_runtime_ = std::move(runtime);
}

void AgentSession::set_workflow_runtime(std::shared_ptr<workflows::WorkflowRuntime> runtime) {
    std::lock_guard lock(runtime_mu_);
    if (!workflow_runtime_) workflow_runtime_ = std::move(runtime);
}

std::shared_ptr<workflows::WorkflowRuntime> AgentSession::workflow_runtime() const {
    std::lock_guard lock(runtime_mu_);
    return workflow_runtime_;
}

// Workflow mode needs three things: workflows enabled, the keyword trigger switched on, and a text
// that workflow_trigger accepts. The settings lock is released before the text is examined.
PromptMode AgentSession::prompt_mode_for(std::string_view text) const {
    if (!workflows_enabled()) return PromptMode::Normal;
    bool keyword = false;
    {
        std::lock_guard lock(settings_mu_);
        keyword = settings_.workflows.keyword_trigger;
    }
    if (!keyword) return PromptMode::Normal;
    return workflows::prompt::workflow_trigger(text) ? PromptMode::Workflow : PromptMode::Normal;
}

std::shared_ptr<iterative::IterativeRuntime> AgentSession::iterative_runtime() const {
    std::lock_guard lock(runtime_mu_);
    return iterative_runtime_;
}

std::uint64_t AgentSession::queue_steering_with_mode(AgentMessage message, PromptMode mode) {
    // Relaxed order is enough because the ticket only has to be unique; the queue's mutex orders
    // the items. Two threads may therefore queue their tickets out of numeric order, which does no
    // harm since tickets are compared only for equality.
    const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(steering_->mu);
        steering_->items.push_back(QueuedPrompt{std::move(message), mode, ticket});
    }
    // Must come after the block above has released the queue, because emit_queues locks both
    // queues itself.
    emit_queues();
    return ticket;
}

std::uint64_t AgentSession::queue_follow_up_with_mode(AgentMessage message, PromptMode mode) {
    const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(follow_up_->mu);
        follow_up_->items.push_back(QueuedPrompt{std::move(message), mode, ticket});
    }
    emit_queues();
    return ticket;
}

// Returns false when the ticket is in neither queue, for instance because the message was already
// drained or reclaimed. The caller can thus tell a withdrawn message from one that is already on
// its way. A ticket sits in one queue at most, so the search stops at the first match.
bool AgentSession::withdraw_queued(std::uint64_t ticket) {
    if (ticket == 0) return false;
    bool removed = false;
    for (const auto& queue : {steering_, follow_up_}) {
        std::lock_guard lock(queue->mu);
        auto& items = queue->items;
        const auto it =
            std::find_if(items.begin(), items.end(), [&](const QueuedPrompt& q) { return q.ticket == ticket; });
        if (it == items.end()) continue;
        items.erase(it);
        removed = true;
        break;
    }
    if (removed) emit_queues();
    return removed;
}

// Both queues stay locked until the listener returns, so the two lists describe the same moment
// and updates from different threads arrive in the order of the changes they show. The listener
// must therefore not call back into the queues on this thread. Steering is locked first and
// follow-up second; a second place that holds both has to keep that order.
void AgentSession::emit_queues() {
    std::lock_guard steering_lock(steering_->mu);
    QueueUpdate update;
    update.steering = previews(*steering_);
    std::lock_guard follow_lock(follow_up_->mu);
    update.follow_up = previews(*follow_up_);
    listener_(SessionEvent(std::move(update)));
}

// Returns steering messages ahead of follow-ups, each group in queue order. The update is emitted
// even if both queues were already empty.
std::vector<AgentMessage> AgentSession::reclaim_queued() {
    std::vector<AgentMessage> out = take_all(*steering_);
    for (auto& m : take_all(*follow_up_)) out.push_back(std::move(m));
    emit_queues();
    return out;
}

// Several callers hold manager_mu_ here, among them set_model and on_agent_event. A listener that
// handles this event must not call session methods that take the store lock.
void AgentSession::report_write_error(const std::exception& e) const {
    listener_(SessionEvent(SessionWriteError{ralo_runtime::error_chain(e)}));
}

// A failed write is reported and does not stop the change: the session uses the new model although
// its file may lack the entry. The entry goes to the installed store, while stores_run_with also
// tells the pinned one.
void AgentSession::set_model(ralo_ai::model::Model model) {
    cancel_warming();
    {
        std::lock_guard lock(manager_mu_);
        // The new model is passed directly because model_ still holds the old one.
        // thinking_level() takes level_mu_ inside the store lock, in keeping with the lock order.
        stores_run_with(model, thinking_level());
        try {
            manager_->append_model_change(model.provider, model.id);
        } catch (const std::exception& e) {
            report_write_error(e);
        }
    }
    listener_(SessionEvent(ModelChanged{model.provider, model.id}));
    std::lock_guard lock(model_mu_);
    model_ = std::move(model);
}

void AgentSession::set_thinking_level(ThinkingLevel level) {
    {
        std::lock_guard lock(manager_mu_);
        // The counterpart of set_model: the level is the new value and the model is read from the
        // session, so the stores receive a complete pair.
        stores_run_with(model(), level);
        try {
            manager_->append_thinking_level_change(level);
        } catch (const std::exception& e) {
            report_write_error(e);
        }
    }
    std::lock_guard lock(level_mu_);
    thinking_level_ = level;
}

void AgentSession::update_settings(settings::Settings settings) {
    // The cached figure depends on a setting as well as on the store's revision, and a settings
    // change does not move the revision.
    clear_context_usage_cache();
    // The old state is read before the new settings go in, because only a change from on to off
    // stops running work. Turning subagents off also makes workflows_enabled() false, so both
    // branches below then run.
    const bool had_subagents = subagents_enabled();
    const bool had_workflows = workflows_enabled();
    // Copied now because settings is moved from a few lines down.
    const settings::CacheWarmingMode warming = settings.cache_warming;
    {
        std::lock_guard lock(settings_mu_);
        settings_ = std::move(settings);
    }
    // The Streaming mode allows warming only while a run is in progress, so switching to it in an
    // idle session cancels what is pending.
    if (warming == settings::CacheWarmingMode::Off ||
        (warming == settings::CacheWarmingMode::Streaming && !is_running())) {
        cancel_warming();
    }
    if (had_subagents && !subagents_enabled()) {
        interrupt_subagents();
        if (auto jobs = iterative_runtime()) jobs->stop_all();
    }
    if (had_workflows && !workflows_enabled()) {
        if (auto runs = workflow_runtime()) runs->stop_all();
    }
    rebuild_tools();
}

void AgentSession::release_request_state() {
    request_carry_->forget();
    // Off the caller's thread, one session at a time: putting a history
    // away reads every entry back.
    ralo_runtime::return_freed_memory_after([session = weak_from_this()] {
        if (auto held = session.lock()) (void)held->stow_history();
    });
}

bool AgentSession::history_stowed() const {
    std::lock_guard lock(manager_mu_);
    return manager_->stowed();
}

// Works in three steps: copy under the lock, compress without it, then lock again and install the
// result if nothing has changed. False is a normal outcome, for example during a run, and leaves
// the entries as they were.
bool AgentSession::stow_history() {
    // The store lock is held only to copy the entries and to put the
    // result in: readers of the session (a Python loop's among them) never
    // wait for the history to be compressed.
    std::shared_ptr<session::manager::SessionManager> store;
    std::optional<session::manager::SessionManager::StowCopy> copy;
    {
        std::lock_guard lock(manager_mu_);
        if (run_store_) return false;
        store = manager_;
        copy = store->copy_for_stow();
    }
    if (!copy) return false;
    auto stowed = session::stowed_entries::StowedEntries::stow(copy->entries);
    if (!stowed) return false;
    std::lock_guard lock(manager_mu_);
    // A run began, the store was switched, or the entries changed
    // meanwhile: they stay as they are.
    if (run_store_ || manager_ != store) return false;
    return store->finish_stow(copy->revision, std::move(*stowed));
}

void AgentSession::write_unsaved_entries() {
    std::lock_guard lock(manager_mu_);
    try {
        manager_->write_pending();
    } catch (const std::exception& e) {
        // An Error keeps its chain of causes and gains one more line of context; another exception
        // becomes an Error made from its text. The failure is both reported and thrown, so a
        // caller can stop, while replace_manager swallows it and goes on.
        const ralo_runtime::Error* chain = dynamic_cast<const ralo_runtime::Error*>(&e);
        const ralo_runtime::Error error = (chain != nullptr ? *chain : ralo_runtime::Error(e.what()))
                                              .context("the session's last entries could not be written to its file");
        report_write_error(error);
        throw error;
    }
}

// Keeps the store of the current run alive and recognisable. If the run ends before
// replace_manager is called, run_store_ is cleared but the hold still names the store that was
// written. Taken before a session file is read, it covers a run that ends during the read. With no
// run in progress the hold is empty.
RunStoreHold AgentSession::hold_run_store() {
    RunStoreHold hold;
    std::lock_guard lock(manager_mu_);
    hold.store_ = run_store_;
    return hold;
}

// Saves the old store, stops work that belongs to the old conversation, installs the new store and
// then takes over the model and level recorded in it. A run in progress is not stopped; it keeps
// its pinned store.
void AgentSession::replace_manager(session::manager::SessionManager manager, RunStoreHold begun) {
    auto store = std::make_shared<session::manager::SessionManager>(std::move(manager));
    try {
        write_unsaved_entries();
    } catch (const std::exception&) {
        // Told to the listener; the switch goes on.
    }
    cancel_warming();
    {
        std::lock_guard lock(context_file_mu_);
        context_file_.reset();
    }
    if (auto children = subagent_runtime()) children->reset();
    if (auto jobs = iterative_runtime()) jobs->stop_all();
    if (auto runs = workflow_runtime()) runs->stop_all();
    Usage totals;
    session::manager::SessionContext context;
    {
        std::lock_guard lock(manager_mu_);
        // A run keeps writing its store after the switch: the file it writes,
        // as read, would lack what it stores next, and a prompt would then
        // start a branch beside the run's answer. That store is taken
        // instead; it holds everything the file holds.
        bool a_runs_store = false;  // watched since it was installed
        for (const auto& writer : {run_store_, begun.store_}) {
            if (writer && writer != store && writer->writes_same_file(*store)) {
                store = writer;
                a_runs_store = true;
                break;
            }
        }
        if (!a_runs_store) watch_store(*store);
        store->wake();
        // Totals and context are read while the store is locked and awake, and applied to the
        // session further down after the lock is released.
        totals = store->usage_totals();
        context = store->build_session_context();
        manager_ = std::move(store);
    }
    if (context.model && registry_) {
        // The recorded pair holds the provider first and the model id second, while resolve takes
        // the id first. If the registry has no such model, the session stays on its current one.
        if (auto found = registry_->resolve(context.model->second, context.model->first)) {
            std::lock_guard lock(model_mu_);
            model_ = std::move(found->first);
        }
    }
    if (context.thinking_level) {
        std::lock_guard lock(level_mu_);
        thinking_level_ = *context.thinking_level;
    }
    {
        // What the session goes on with: a branch recording another model
        // (one the registry no longer knows) or none records it next.
        std::lock_guard lock(manager_mu_);
        stores_run_with(model(), thinking_level());
    }
    // The cache is keyed by revision number alone, and a different store can have the same number.
    // Without this, the old conversation's token count could be shown for the new one.
    clear_context_usage_cache();
    std::lock_guard lock(usage_mu_);
    // The totals are replaced, not added to, so they now describe the installed store.
    usage_totals_ = totals;
}

namespace {

AgentMessage context_file_notice(std::string text) {
    ralo_agent::message::CustomMessage m;
    m.custom_type = "context_file_error";
    m.content = ralo_ai::types::UserContent(std::move(text));
    m.display = true;
    m.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return m;
}

}  // namespace

// Returns true if the conversation changed, or if the feature was just switched off while a file
// existed, so that the caller knows an earlier context is out of date. A failure becomes a notice
// in the conversation instead of an exception. context_file_mu_ is taken before manager_mu_ and
// both are released before the listener hears of a posted notice.
bool AgentSession::sync_context_file() {
    std::unique_lock slot_lock(context_file_mu_);
    if (!settings().experimental_context_file) {
        const bool had = context_file_.has_value();
        context_file_.reset();
        last_create_failure_.reset();
        return had;
    }
    std::unique_lock store_lock(manager_mu_);
    std::optional<std::string> notice;
    if (!context_file_) {
        try {
            context_file_.emplace(context_file::ContextFile::create());
            last_create_failure_.reset();
        } catch (const std::exception& e) {
            std::string text = std::string(context_file::kCreateFailed) + ": " + ralo_runtime::error_chain(e);
            // The same failure is posted once, not at every synchronisation.
            if (last_create_failure_ == text) return false;
            last_create_failure_ = text;
            notice = std::move(text);
        }
    }
    if (context_file_) {
        try {
            const bool changed = context_file_->synchronize(active_store());
            // A success forgets the last notice, so the same failure is posted again if it returns
            // later.
            context_file_->last_notice.reset();
            store_lock.unlock();
            slot_lock.unlock();
            if (changed) {
                clear_context_usage_cache();
                cancel_warming();
            }
            return changed;
        } catch (const std::exception& e) {
            std::string text = context_file::failure_notice(context_file_->path(), ralo_runtime::error_chain(e));
            // The hash is part of the key, so a file that was edited and still fails with the same
            // words gets a new notice, while an untouched broken file stays quiet.
            const std::pair<std::string, std::uint64_t> key{text, context_file_->read_hash()};
            if (context_file_->last_notice == key) return false;
            context_file_->last_notice = key;
            notice = std::move(text);
        }
    }
    // notice is set on each path that leads here: either the file could not be created, or it
    // exists and synchronising it threw an error not yet posted.
    AgentMessage message = context_file_notice(std::move(*notice));
    // An append can throw after the entry is already in memory, when only the write failed. A
    // changed revision shows that case, and the notice is then still announced because it is part
    // of the conversation.
    const std::uint64_t before = active_store().revision();
    try {
        active_store().append_message(message);
    } catch (const std::exception& e) {
        report_write_error(e);
        if (active_store().revision() == before) return false;  // not even in memory
    }
    store_lock.unlock();
    slot_lock.unlock();
    // Sent straight to the listener and not through handle_event, which would append the message
    // to the store a second time.
    listener_(SessionEvent(ralo_agent::events::AgentEvent(ralo_agent::events::AgentEvent::MessageEnd{std::move(message)})));
    clear_context_usage_cache();
    return true;
}

std::optional<std::filesystem::path> AgentSession::context_file_path() {
    std::lock_guard lock(context_file_mu_);
    if (!context_file_) return std::nullopt;
    return context_file_->path();
}

namespace {

// Sent to the model as part of the system prompt. The context window is printed between this text
// and kContextFileGuideEnd, so the space at the end here and the one at the start there must stay:
// a window of 200000 reads as "is 200000 tokens".
constexpr std::string_view kContextFileGuide =
    "This JSON array contains your live RALO conversation, without system instructions. Use your normal file tools "
    "to edit it. Changes apply after the tool batch and before the next model request. New user messages, your "
    "current answer, and tool results are added automatically. Keep important task instructions, exact facts, "
    "progress, and next steps. Replace stale output with useful notes. Keep complete assistant tool-call/result "
    "groups, or replace the whole group with a user note. A user note has the form "
    "{\"role\":\"user\",\"content\":\"Notes here\",\"timestamp\":0}. Preserve fields of messages you keep, "
    "including image and reasoning data. The file must be a valid JSON array at most 16 MiB. Invalid edits leave the "
    "live conversation unchanged; repair the file after an error. Read only the parts you need, because the "
    "conversation is already in your context. Your model context window is ";
constexpr std::string_view kContextFileGuideEnd =
    " tokens. Manage the file before it fills; automatic compaction remains an emergency fallback. Batch edits: "
    "changing early text can require the provider to process all later text again. The full session record remains "
    "separate from this editable file.";

constexpr std::string_view kSubagentBlock =
    "Subagent coordination:\n"
    "- Subagents share this working directory. Give each child one bounded task.\n"
    "- Fresh child context is the default. Copy parent turns only when the task needs them.\n"
    "- Use wait_agent when a child result is required. Do not use repeated list calls as polling.\n"
    "- Check child findings and edits before you give the final answer.\n"
    "- Start subagents only when the user or the current task justifies delegation.";

}  // namespace

// Builds a context without touching request_carry_, so a call made outside a run does not use up
// the messages kept for the next request.
ralo_agent::config::AgentContext AgentSession::build_context_for(PromptMode mode) {
    return context_for(mode, {});
}

// Passes the messages held in request_carry_ on to the store, which can reuse them when it builds
// the run's list.
ralo_agent::config::AgentContext AgentSession::run_context_for(PromptMode mode) {
    return context_for(mode, request_carry_->take_messages());
}

ralo_agent::config::AgentContext AgentSession::context_for(PromptMode mode,
                                                          std::vector<ralo_agent::message::AgentMessage> reuse) {
    ralo_agent::config::AgentContext context;
    // The model is read once, so the compaction check, the provider check and the window size in
    // the prompt agree even if set_model runs meanwhile.
    const ralo_ai::model::Model current = model();
    bool live_file_on = false;
    {
        std::lock_guard lock(manager_mu_);
        {
            std::lock_guard settings_lock(settings_mu_);
            live_file_on = settings_.experimental_context_file;
        }
        // After a server-side compaction for this model, its stored history
        // stands for the conversation before it (not with the live context
        // file, whose edits the stored history would not see).
        std::optional<session::manager::RemoteCompactionContext> remote;
        if (!live_file_on && ralo_ai::api::openai_compaction::supports_remote_compaction(current)) {
            remote = active_store().build_openai_compaction_context(current);
        }
        if (remote) {
            context.provider_items = std::move(remote->first);
            // On this path the messages are only those that accompany the stored provider items,
            // and the reuse list is dropped.
            context.messages = std::move(remote->second);
        } else {
            context.messages = active_store().run_context(std::move(reuse)).messages;
        }
    }
    context.system_prompt = system_prompt();
    context.tools = active_tools();
    std::shared_ptr<workflows::WorkflowRuntime> workflow_tools;
    if (mode == PromptMode::Workflow && workflows_enabled()) workflow_tools = workflow_runtime();
    // Added to this context's own tool list and not to active_tools_, so the tool is offered for a
    // workflow prompt and is gone from the next normal one.
    if (workflow_tools) context.tools.push_back(std::make_shared<workflows::RunWorkflowTool>(workflow_tools));
    // For this provider the description of the first tool named bash is repeated in the system
    // prompt, in addition to the tool list.
    if (current.provider == "cursor") {
        for (const auto& tool : context.tools) {
            if (tool && tool->name() == "bash") {
                context.system_prompt += "\n\nRALO shell tool (bash): ";
                context.system_prompt += tool->description();
                break;
            }
        }
    }
    if (live_file_on) {
        // The store lock has to be released before this call, which takes context_file_mu_;
        // sync_context_file takes the two in the opposite order. With no file created yet the
        // guide is left out.
        if (auto path = context_file_path()) {
            context.system_prompt += "\n\nExperimental context file: ";
            // A native path may hold bytes that are not valid UTF-8, and the prompt has to be
            // valid text.
            context.system_prompt += ralo_runtime::json::utf8_lossy(path->native());
            context.system_prompt += "\n";
            context.system_prompt += kContextFileGuide;
            context.system_prompt += std::to_string(current.context_window);
            context.system_prompt += kContextFileGuideEnd;
        }
    }
    if (subagents_enabled()) {
        context.system_prompt += "\n\n";
        context.system_prompt += kSubagentBlock;
    }
    // Tests the same pointer that decided whether the tool was added, so the instructions and the
    // tool appear together or not at all.
    if (workflow_tools) {
        settings::WorkflowSize size;
        {
            std::lock_guard lock(settings_mu_);
            size = settings_.workflows.size;
        }
        context.system_prompt += "\n\n";
        context.system_prompt += workflows::prompt::authoring_prompt(size, 1000, 4096);
    }
    return context;
}

// An override for exactly this provider wins. Otherwise the registry may map the provider to
// another name for the lookup, and its configured keys go along. The provider is taken by value
// because a coroutine's reference parameter could dangle once it is suspended.
ralo_runtime::Task<std::optional<ralo_ai::stream::ResolvedCredential>> AgentSession::resolve_credential(
    std::string provider) {
    auto self = shared_from_this();  // the session outlives the wait
    if (api_key_override_ && api_key_override_->first == provider) {
        co_return ralo_ai::stream::ResolvedCredential{api_key_override_->second, false};
    }
    std::string name = provider;
    ralo_ai::auth::ConfiguredKeys keys;
    if (registry_) {
        if (auto it = registry_->auth_providers().find(provider); it != registry_->auth_providers().end()) {
            name = it->second;
        }
        keys = registry_->api_keys();
    }
    std::optional<ralo_ai::stream::ResolvedCredential> found;
    try {
        found = co_await ralo_ai::auth::resolve_credential_async(std::move(name), std::move(keys));
    } catch (const std::exception&) {
        // A failed lookup looks the same to the caller as having no credential.
        co_return std::nullopt;
    }
    co_return found;
}

std::vector<std::string> AgentSession::available_tool_names() const {
    std::vector<std::string> out;
    for (const auto& tool : active_tools()) out.emplace_back(tool->name());
    return out;
}

// Tells how long after a reply to wait before refreshing the provider's prompt cache; nullopt
// means no refresh. Each early return is a case in which a refresh is ruled out, such as a failed
// or aborted reply.
std::optional<std::chrono::milliseconds> warming_delay(const settings::Settings& settings,
                                                       const ralo_ai::model::Model& model, ThinkingLevel level,
                                                       const ralo_ai::types::AssistantMessage& reply) {
    using ralo_ai::types::StopReason;
    if (!model.prompt_cache || !model.prompt_cache->short_retention) return std::nullopt;
    if (settings.cache_warming == settings::CacheWarmingMode::Off) return std::nullopt;
    if (reply.stop_reason == StopReason::Error || reply.stop_reason == StopReason::Aborted) return std::nullopt;
    const auto& u = reply.usage;
    // With no prompt tokens counted in any form, the reply gives no sign that there is a cached
    // prompt to keep.
    if (u.input == 0 && u.cache_read == 0 && u.cache_write == 0) return std::nullopt;
    // With thinking on, a model of this API qualifies only if it is marked
    // force_adaptive_thinking; a missing compat entry or an unset flag counts as no.
    if (level != ThinkingLevel::Off && model.api == "anthropic-messages") {
        if (!model.compat || !model.compat->force_adaptive_thinking.value_or(false)) return std::nullopt;
    }
    const std::uint64_t retention = *model.prompt_cache->short_retention;
    // The subtraction below is unsigned: 10 would give a delay of 0 and 9 would wrap to a huge
    // value.
    if (retention < 11) return std::nullopt;
    // min(0.9 * r, r - 10) seconds, in milliseconds.
    const std::uint64_t ms = std::min(retention * 900, (retention - 10) * 1000);
    return std::chrono::milliseconds(ms);
}

// Acts only on finished messages. An assistant reply first schedules warming and adds its usage,
// including replies that ended in an error or an abort, and then the message is stored.
void AgentSession::on_agent_event(const ralo_agent::events::AgentEvent& event) {
    const auto* end = event.get_if<ralo_agent::events::AgentEvent::MessageEnd>();
    if (!end) return;
    const AgentMessage& message = end->message;
    if (const auto* reply = message.get_if<AgentMessage::Assistant>()) {
        schedule_cache_warming(*reply);
        record_subagent_usage(reply->usage);
    }
    const bool stored = message.is<AgentMessage::User>() || message.is<AgentMessage::Assistant>() ||
                        message.is<AgentMessage::ToolResult>() || message.is<AgentMessage::Custom>();
    if (!stored) return;
    // Every finished message is stored, also one equal to the last entry:
    // two tool results of a batch under a repeated call id, or two steering
    // messages with the same words, finish in the same millisecond and both
    // reach the model. A run's own prompt is appended by the run and never
    // announced by the loop, so nothing here stores it twice.
    std::lock_guard lock(manager_mu_);
    auto& store = active_store();
    try {
        store.append_message(message);
    } catch (const std::exception& e) {
        // The run goes on with the message in memory; the file gets it with
        // the next append that succeeds.
        report_write_error(e);
    }
}

void AgentSession::handle_event(ralo_agent::events::AgentEvent event) {
    // Stored first and forwarded second, so a listener that sees the end of a message finds it in
    // the session already. The store lock is free again by then, and the event is moved only after
    // its last use here.
    on_agent_event(event);
    listener_(SessionEvent(std::move(event)));
}

// Returns the estimated tokens of the installed store and the model's context window. The estimate
// is kept per store revision, so repeated calls on an unchanged session neither wake a stowed
// history nor rebuild the context.
std::pair<std::uint64_t, std::uint64_t> AgentSession::context_usage() {
    std::uint64_t tokens = 0;
    {
        std::lock_guard lock(manager_mu_);
        const std::uint64_t revision = manager_->revision();
        std::optional<std::uint64_t> cached;
        {
            std::lock_guard cache_lock(usage_cache_mu_);
            if (context_usage_cache_ && context_usage_cache_->first == revision) cached = context_usage_cache_->second;
        }
        if (cached) {
            tokens = *cached;
        } else {
            manager_->wake();
            const auto messages = manager_->build_session_context().messages;
            bool per_message = false;
            {
                std::lock_guard settings_lock(settings_mu_);
                per_message = settings_.experimental_context_file;
            }
            // With the live context file on, the sum is taken message by message; otherwise the
            // list is estimated as a whole. update_settings clears the cache because the two can
            // differ for the same revision.
            if (per_message) {
                for (const auto& m : messages) tokens += compaction::estimate_message_tokens(m);
            } else {
                tokens = compaction::estimate_context_tokens(messages);
            }
            std::lock_guard cache_lock(usage_cache_mu_);
            // Stored while manager_mu_ is still held, so the revision and the count belong to the
            // same state of the store.
            context_usage_cache_ = std::pair{revision, tokens};
        }
    }
    return {tokens, model().context_window};
}

void AgentSession::clear_context_usage_cache() {
    std::lock_guard lock(usage_cache_mu_);
    context_usage_cache_.reset();
}

ralo_runtime::CancellationToken AgentSession::warm_token() const {
    std::lock_guard lock(warm_token_mu_);
    return warm_token_;
}

void AgentSession::cancel_warming() {
    std::lock_guard lock(warm_token_mu_);
    warm_token_.cancel();
}

}  // namespace ralo_coding::session_runner
