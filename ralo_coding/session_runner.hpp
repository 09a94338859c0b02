#pragma once

// The state of one coding-agent conversation: its store, settings, model,
// tools, prompt queues, run and warming tokens, usage totals and the
// listener that receives every session event. Always shared.

#include "ralo_coding/context/context_file.hpp"
#include "ralo_coding/session/navigation.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/settings/settings.hpp"
#include "ralo_coding/turn/context_count.hpp"
#include "ralo_coding/turn/service_count.hpp"

#include "ralo_agent/config.hpp"
#include "ralo_agent/events.hpp"
#include "ralo_agent/message.hpp"
#include "ralo_agent/tool.hpp"
#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/memory_return.hpp"
#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/take.hpp"
#include "ralo_runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_coding::iterative {
class IterativeRuntime;
}

namespace ralo_coding::subagents {
class SubagentRuntime;
}

namespace ralo_coding::workflows {
class WorkflowRuntime;
}

namespace ralo_coding::session_runner {

using ralo_agent::message::AgentMessage;
using ralo_ai::types::ThinkingLevel;
using ralo_ai::types::Usage;
using ToolRef = ralo_agent::tool::AgentToolRef;

// Whether a prompt asks for a workflow.
enum class PromptMode : std::uint8_t { Normal = 0, Workflow = 1 };

// The store a run in progress worked on when a switch began, or none:
// handed back to `AgentSession::replace_manager`, opaque to its holder.
class RunStoreHold {
    friend class AgentSession;
    std::shared_ptr<session::manager::SessionManager> store_;
};

struct QueuedPrompt {
    AgentMessage message;
    PromptMode mode = PromptMode::Normal;
    // Names this entry for `withdraw_queued`; 0 names none.
    std::uint64_t ticket = 0;
};

// The mode of one run, shared between the run and its loop hooks, which
// may read and change it.
class PromptModeCell {
public:
    explicit PromptModeCell(PromptMode mode) : mode_(mode) {}
    PromptMode get() const {
        std::lock_guard lock(mu_);
        return mode_;
    }
    void set(PromptMode mode) {
        std::lock_guard lock(mu_);
        mode_ = mode;
    }

private:
    mutable std::mutex mu_;
    PromptMode mode_;
};

// One prompt queue, shared between the session and the loop hooks.
struct PromptQueue {
    std::mutex mu;
    std::deque<QueuedPrompt> items;
};

// The events a session sends to its listener besides the agent's own.
struct QueueUpdate {
    std::vector<std::string> steering;
    std::vector<std::string> follow_up;
};
struct CompactionStart {
    bool automatic = false;
};
struct CompactionEnd {
    std::string summary;
    std::uint64_t tokens_before = 0;
    std::optional<std::string> error;
};
struct Retry {
    std::uint32_t attempt = 0;  // 1 for the first retry
    std::uint32_t max = 0;
    std::uint64_t delay_ms = 0;
    std::string error;
};
struct ModelChanged {
    std::string provider;
    std::string model_id;
};
struct ReasoningEffortChanged {
    ThinkingLevel level;
    std::uint64_t generations = 0;
};
struct ReasoningEffortFallback {
    ThinkingLevel level;
    std::string reason;
};
struct WorkflowProgress {
    std::uint64_t run = 0;
    std::uint64_t version = 0;
};
struct WorkflowOutcome {
    std::optional<std::uint64_t> run;
    std::string name;
    std::string status;
};
struct IterativeProgress {
    std::uint64_t job = 0;
    std::uint64_t version = 0;
};
// An append to the session file failed (a full disk, a session folder that
// cannot be made): the entry stays in memory and is written by the store's
// next append. `error` is the whole error chain.
struct SessionWriteError {
    std::string error;
};
// Something else stood at the session file's path when an append came (a
// file of another session, one without a session header, a copy of this
// session that lacks what the store read or wrote): it was kept as
// `kept_as`, and the session was written at `path`, merged with what that
// file held of this session.
struct SessionFileReplaced {
    std::string path;
    std::string kept_as;
    std::string reason;
};

using SessionEvent = std::variant<ralo_agent::events::AgentEvent, QueueUpdate, CompactionStart, CompactionEnd, Retry,
                                  ModelChanged, ReasoningEffortChanged, ReasoningEffortFallback, WorkflowProgress,
                                  WorkflowOutcome, IterativeProgress, ralo_ai::auth::accounts::AccountSwitch,
                                  SessionWriteError, SessionFileReplaced>;

// Called synchronously on the emitting thread, sometimes under both queue
// locks: it must return quickly and never call back into the session.
using SessionEventListener = ralo_runtime::SharedFn<void(SessionEvent)>;

// The preview of a queued message: a user message's text cut to 80
// characters, else the role name.
std::string preview(const AgentMessage& message);

// Takes the front entry (`one_at_a_time`) or all entries; emits nothing.
std::vector<AgentMessage> drain_queue(PromptQueue& queue, bool one_at_a_time);

// The mode of what `drain_queue` would take: none for an empty queue; the
// front entry's mode one at a time; else Workflow when any entry has it.
std::optional<PromptMode> queued_mode(PromptQueue& queue, bool one_at_a_time);

// How long after a reply the prompt cache should be warmed: the shorter of
// 0.9 times the model's short retention and the retention less 10 seconds;
// none when the reply, the model or the settings give no reason to warm.
std::optional<std::chrono::milliseconds> warming_delay(const settings::Settings& settings,
                                                       const ralo_ai::model::Model& model, ThinkingLevel level,
                                                       const ralo_ai::types::AssistantMessage& reply);

// How much of the parent's conversation a child session starts with:
// nothing, everything, or the last `turns` user turns.
struct ForkTurns {
    enum class Kind : std::uint8_t { None, All, Last };
    Kind kind = Kind::None;
    std::uint64_t turns = 0;  // with Last
    friend bool operator==(const ForkTurns&, const ForkTurns&) = default;
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    // The values a session is composed with.
    struct Parts {
        session::manager::SessionManager manager;
        std::shared_ptr<const ralo_ai::registry::Registry> registry;
        std::vector<ToolRef> base_tools;
        settings::Settings settings;
        std::string system_prompt;
        ralo_ai::model::Model model;
        ThinkingLevel thinking_level;
        std::optional<std::pair<std::string, std::string>> api_key_override;  // provider, key
        SessionEventListener listener;
        bool subagents_allowed = false;
    };

    static std::shared_ptr<AgentSession> create(Parts parts);

    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;
    // Interrupts the children still running: nobody is left to see them.
    ~AgentSession();

    // ------------------------------------------------ accessors
    bool is_running() const;
    void set_running(bool running);
    ralo_ai::model::Model model() const;
    ThinkingLevel thinking_level() const;
    bool fast_mode() const;
    settings::Settings settings() const;
    std::string system_prompt() const;
    Usage totals() const;
    void record_subagent_usage(const Usage& usage);
    bool subagents_enabled() const;
    bool workflows_enabled() const;
    const std::shared_ptr<const ralo_ai::registry::Registry>& registry() const noexcept { return registry_; }
    const std::optional<std::pair<std::string, std::string>>& api_key_override() const noexcept {
        return api_key_override_;
    }
    const SessionEventListener& listener() const noexcept { return listener_; }

    // The current run's token; `abort` cancels it, `fresh_run_token` replaces
    // it at the start of a run.
    ralo_runtime::CancellationToken run_token() const;
    ralo_runtime::CancellationToken fresh_run_token();
    // As fresh_run_token, the new token also cancelled when `stop_with` is.
    ralo_runtime::CancellationToken fresh_run_token(const ralo_runtime::CancellationToken& stop_with);
    void abort();

    // The store a run works on, under the store lock for the length of `f`:
    // while a run is in progress, the store it started with (its messages
    // never go into a store switched to meanwhile), else the current one.
    template <class F>
    decltype(auto) with_manager(F&& f) {
        std::lock_guard lock(manager_mu_);
        return std::forward<F>(f)(active_store());
    }
    // The current store (the one `replace_manager` installed last), under
    // the store lock: what the session shows to its caller.
    template <class F>
    decltype(auto) with_current_manager(F&& f) {
        std::lock_guard lock(manager_mu_);
        manager_->wake();
        return std::forward<F>(f)(*manager_);
    }

    std::vector<ToolRef> active_tools() const;
    // Base tools with the added ones replacing same-named base tools or
    // appended after them.
    void rebuild_tools();

    std::optional<ralo_ai::stream::StreamFn> stream_fn() const;
    void set_stream_fn(std::optional<ralo_ai::stream::StreamFn> fn);

    // How the wait before a retry is spent: true when it ran its length,
    // false when the token ended it. A sleep raced against the token unless
    // replaced (tests see the waits asked for without spending them); child
    // sessions take the parent's.
    using RetryWait =
        std::function<ralo_runtime::Task<bool>(std::chrono::milliseconds, ralo_runtime::CancellationToken)>;
    RetryWait retry_wait() const;
    void set_retry_wait(RetryWait wait);

    // Set once at composition.
    void set_iterative_runtime(std::shared_ptr<iterative::IterativeRuntime> runtime);
    std::shared_ptr<iterative::IterativeRuntime> iterative_runtime() const;
    void set_workflow_runtime(std::shared_ptr<workflows::WorkflowRuntime> runtime);
    std::shared_ptr<workflows::WorkflowRuntime> workflow_runtime() const;
    // Workflow when workflows are enabled, the keyword trigger is on and
    // the text holds a trigger phrase.
    PromptMode prompt_mode_for(std::string_view text) const;

    // ------------------------------------------------ child sessions
    // Set once at composition; child sessions never get one.
    void set_subagent_runtime(std::shared_ptr<subagents::SubagentRuntime> runtime);
    std::shared_ptr<subagents::SubagentRuntime> subagent_runtime() const;
    // Interrupts every child of the sub-agent runtime, when there is one.
    void interrupt_subagents();
    // A child session: a new store linked to this one (holding the forked
    // messages and a "subagent" custom entry), copies of the settings, base
    // tools, credential override and stream function, the system prompt
    // with the child-agent note, a listener that drops everything, and no
    // children of its own. Throws ralo_runtime::Error.
    std::shared_ptr<AgentSession> create_subagent_session(const std::string& task_name,
                                                          const std::string& canonical_path, ForkTurns fork,
                                                          const std::optional<std::string>& model,
                                                          const std::optional<std::string>& reasoning_effort);

    // ------------------------------------------------ prompt queues
    // Each returns the ticket of the queued entry (never 0).
    std::uint64_t queue_steering_with_mode(AgentMessage message, PromptMode mode);
    std::uint64_t queue_follow_up_with_mode(AgentMessage message, PromptMode mode);
    // Takes the entry of `ticket` out of whichever queue still holds it and
    // sends the queue update; false (and no event) when no queue holds it
    // any more (taken by a run, reclaimed, or withdrawn before).
    bool withdraw_queued(std::uint64_t ticket);
    // Sends the previews of both queues, holding both locks while it calls.
    void emit_queues();
    // Every queued message, steering first; both queues end empty.
    std::vector<AgentMessage> reclaim_queued();
    const std::shared_ptr<PromptQueue>& steering_queue() const noexcept { return steering_; }
    const std::shared_ptr<PromptQueue>& follow_up_queue() const noexcept { return follow_up_; }

    void emit(SessionEvent event) const { listener_(std::move(event)); }
    // How this conversation's service counts its requests (in memory only).
    ServiceCount& service_count() const { return *service_count_; }
    // The estimate of the context its window and compaction checks read,
    // with the learned `ratio` (see ContextCount); takes the store lock.
    std::uint64_t context_estimate(double ratio) {
        return with_manager([&](auto& manager) { return context_count_->tokens(manager, ratio); });
    }
    // The same, for a caller that holds the store lock and passes the store.
    std::uint64_t context_estimate(const session::manager::SessionManager& manager, double ratio) {
        return context_count_->tokens(manager, ratio);
    }
    // Tells the listener that a store append failed with `e` (the store
    // keeps the entry and retries it with its next append). May be called
    // with the store lock held.
    void report_write_error(const std::exception& e) const;

    // ------------------------------------------------ switching
    // Cancels pending warming, records the change in the store (an append
    // error is reported), tells the listener, then switches.
    void set_model(ralo_ai::model::Model model);
    // Records the change, then switches; no event.
    void set_thinking_level(ThinkingLevel level);
    // Installs new settings: the context-usage cache emptied, warming
    // cancelled when it is now "off" (or "streaming" while idle), background
    // jobs stopped when sub-agents were turned off, the tools rebuilt.
    void update_settings(settings::Settings settings);
    // Switches to another store: warming cancelled, the live context file
    // dropped, background jobs stopped, model and level taken from the new
    // store's context when it records them (a model the registry cannot
    // resolve keeps the current one), usage totals recomputed. Entries of
    // the store left that an earlier append could not write are written
    // first; when they still cannot be, the listener is told
    // (`SessionWriteError`). A run in progress goes on with the store it
    // started with. When that store writes the very file `manager` was read
    // from (the run in progress now, or the one `begun` holds: in progress
    // as the switch began), the session takes that store instead of the
    // file as read, so nothing the run stores after the reading is missing
    // from the session and its next prompt continues from the run's last
    // entry.
    void replace_manager(session::manager::SessionManager manager, RunStoreHold begun = {});
    // The store of the run in progress (none while idle), held for a switch
    // that reads a session file next.
    RunStoreHold hold_run_store();
    // Writes the entries of the current store that an earlier append could
    // not write. When they still cannot be, the listener is told and the
    // error is thrown: "the session's last entries could not be written to
    // its file" over the write's error.
    void write_unsaved_entries();
    // Drops the request state the last run left (its builder and the memo
    // of the conversation's request text), rebuilt by the next run if any:
    // called once the session is closed and its runs have stopped. Then,
    // on the thread that returns freed memory, the current store's entries
    // are put away (stow_history).
    void release_request_state();
    // Puts the current store's entries away (SessionManager::stow) unless a
    // run holds a store; they come back when the session is next used, as
    // every use goes through the store lock. True when they were put away.
    bool stow_history();
    // Whether the current store's entries are put away now.
    bool history_stowed() const;
    std::vector<std::string> available_tool_names() const;

    // Keeps the live context file in step with the setting and the store:
    // dropped when the setting is off, created and synchronised when on. A
    // failure is posted to the conversation as a "context_file_error"
    // message, once per distinct failure. True when the run context must be
    // rebuilt.
    bool sync_context_file();
    // The live context file's path, when there is one.
    std::optional<std::filesystem::path> context_file_path();

    // The context a run starts from: the base system prompt with the
    // per-run sections (the shell note for the "cursor" provider, the live
    // context file, the sub-agent block), the current branch's messages and
    // the active tools. Reads only, but for the context the store keeps.
    ralo_agent::config::AgentContext build_context_for(PromptMode mode);
    // build_context_for for a run: its messages go on from those the last
    // run of this session left (see RequestCarry::take_messages) when they
    // are still the branch's, so a later prompt copies only what is new.
    ralo_agent::config::AgentContext run_context_for(PromptMode mode);

    // The credential for `provider`: the options' API key when it was given
    // for this provider; else the credential store's answer for the
    // provider (or the one it borrows credentials from), with the keys of
    // the user models file. Failures read as no credential.
    ralo_runtime::Task<std::optional<ralo_ai::stream::ResolvedCredential>> resolve_credential(std::string provider);

    // ------------------------------------------------ tree navigation
    // Moves the leaf to `target_id` (to its parent for a user message, whose
    // text comes back); with `summarize`, first stores a summary of the
    // abandoned part of the old branch at the new position. The tree is
    // unchanged unless the navigation succeeds; a leaf moved meanwhile by
    // someone else fails it. Emits no events.
    ralo_runtime::Task<navigation::NavigationOutcome> navigate_tree(std::string target_id, bool summarize,
                                                                    std::optional<std::string> custom_instructions,
                                                                    ralo_runtime::CancellationToken token);

    // ------------------------------------------------ loop configuration
    // The configuration one run of the loop uses: the session's model,
    // thinking level, fast flag, store id and transport, its stream
    // function (or the default one), the credential hook and the two queue
    // hooks with the delivery modes of the current settings.
    ralo_agent::config::AgentLoopConfig loop_config(std::shared_ptr<PromptModeCell> mode);
    // Converts, counts and reads for the request fitting the messages the
    // session holds now (a session just opened), for its next run to go on
    // from: the next prompt's first request then does only its own words.
    // A blocking call, made where the session is opened, off the caller's
    // loop; a run of the session started meanwhile builds its own.
    void prepare_requests();

    // ------------------------------------------------ agent events
    // Reacts to a finished message: an assistant reply may schedule
    // prompt-cache warming and adds its usage; user, assistant, tool-result
    // and custom messages are stored unless the store's last entry already
    // holds the same message. Other events are ignored.
    void on_agent_event(const ralo_agent::events::AgentEvent& event);
    // `on_agent_event`, then the listener.
    void handle_event(ralo_agent::events::AgentEvent event);
    // (estimated context tokens, the current model's context window); the
    // estimate is cached per store revision.
    std::pair<std::uint64_t, std::uint64_t> context_usage();
    void clear_context_usage_cache();
    // The token of the pending warming; replaced (the old one cancelled)
    // whenever a reply schedules a new warming.
    ralo_runtime::CancellationToken warm_token() const;
    void cancel_warming();

    // ------------------------------------------------ compaction and warming
    // Shrinks the current branch: plans a cut, summarizes the older part
    // (with the provider's server-side compaction beside it where the model
    // supports it) and records one compaction entry. Returns the
    // "compaction_end" event it sent (with an error on failure), none when
    // it never began. `abort` stops it, and so does `withdrawn` (its caller
    // giving it up) without touching a run in progress: no model call
    // starts after that, one in flight ends, nothing is stored, and
    // "compaction_end" says "Compaction cancelled". Withdrawn before it
    // begins, it never begins (no events). `take` is the caller's decision
    // (Take), taken right before the entry is stored: a caller who gave the
    // compaction up first finds nothing stored, and its "compaction_end"
    // says "Compaction cancelled"; one who comes later finds it stored.
    // `stop` is a stop that reached the compaction before it began (the
    // SDK's stop set, for a compaction a command asked for), as well as
    // later: stopped, it begins and ends cancelled, with no model call.
    ralo_runtime::Task<std::optional<CompactionEnd>> compact(std::optional<std::string> custom_instructions,
                                                             bool automatic, ralo_runtime::CancellationToken withdrawn = {},
                                                             ralo_runtime::Take take = {},
                                                             ralo_runtime::CancellationToken stop = {});
    // The warming decision for a finished reply: when warming pays, the
    // pending warming is replaced by a new task (its token in `warm_token`).
    void schedule_cache_warming(const ralo_ai::types::AssistantMessage& reply);
    // Marks the session running unless it already is; true when this call
    // set the mark (one test-and-set under the lock). The run is tied to
    // the current store until the mark is cleared.
    bool try_set_running();

private:
    explicit AgentSession(Parts parts);

    // Has `store` tell the listener when it keeps a file found in its
    // file's place aside.
    void watch_store(session::manager::SessionManager& store) const;
    // Under manager_mu_: sets or clears the store of the run in progress,
    // which holds its branch (SessionManager::begin_run) while it is set.
    void pin_run_store(bool running);
    // Under manager_mu_: the stores this session writes (the current one
    // and the run's) record `model` and `level` with what they append next,
    // where their branch does not record them yet.
    void stores_run_with(const ralo_ai::model::Model& model, ThinkingLevel level);
    // build_context_for with its messages going on from `reuse` (see
    // SessionManager::run_context).
    ralo_agent::config::AgentContext context_for(PromptMode mode, std::vector<ralo_agent::message::AgentMessage> reuse);

    // The store of the run in progress, else the current one; under
    // manager_mu_.
    // Under the store lock; its entries back in memory if they were put
    // away, as whoever asks for the store reads or changes it.
    session::manager::SessionManager& active_store() {
        auto& store = run_store_ ? *run_store_ : *manager_;
        store.wake();
        return store;
    }

    // First, so destroyed last: once every part below is freed, the pages
    // they held go back to the system (a host closing sessions gets back
    // what they held without trimming its allocator itself).
    ralo_runtime::ReturnsFreedMemory returns_freed_memory_;
    mutable std::mutex manager_mu_;  // every store of this session, and both slots
    std::shared_ptr<session::manager::SessionManager> manager_;
    // The store the run in progress started with (set with the running
    // mark, cleared with it); kept alive here when the session switches.
    std::shared_ptr<session::manager::SessionManager> run_store_;
    std::shared_ptr<const ralo_ai::registry::Registry> registry_;
    mutable std::mutex tools_mu_;  // base, added and active tools
    std::vector<ToolRef> base_tools_;
    std::vector<ToolRef> added_tools_;
    std::vector<ToolRef> active_tools_;
    mutable std::mutex settings_mu_;
    settings::Settings settings_;
    mutable std::mutex prompt_mu_;
    std::string system_prompt_;
    mutable std::mutex model_mu_;
    ralo_ai::model::Model model_;
    mutable std::mutex level_mu_;
    ThinkingLevel thinking_level_;
    bool fast_mode_ = false;
    std::shared_ptr<PromptQueue> steering_ = std::make_shared<PromptQueue>();
    std::shared_ptr<PromptQueue> follow_up_ = std::make_shared<PromptQueue>();
    std::atomic<std::uint64_t> next_ticket_{1};
    mutable std::mutex run_token_mu_;
    ralo_runtime::CancellationToken run_token_;
    mutable std::mutex warm_token_mu_;
    ralo_runtime::CancellationToken warm_token_;
    mutable std::mutex running_mu_;
    bool running_ = false;
    mutable std::mutex usage_mu_;
    Usage usage_totals_;
    mutable std::mutex usage_cache_mu_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> context_usage_cache_;  // revision, tokens
    std::optional<std::pair<std::string, std::string>> api_key_override_;
    SessionEventListener listener_;
    std::mutex context_file_mu_;
    std::optional<context_file::ContextFile> context_file_;
    std::optional<std::string> last_create_failure_;  // under context_file_mu_
    mutable std::mutex runtime_mu_;
    std::shared_ptr<iterative::IterativeRuntime> iterative_runtime_;
    std::shared_ptr<subagents::SubagentRuntime> subagent_runtime_;  // under runtime_mu_
    std::shared_ptr<workflows::WorkflowRuntime> workflow_runtime_;  // under runtime_mu_
    mutable std::mutex stream_fn_mu_;
    std::optional<ralo_ai::stream::StreamFn> stream_fn_;
    RetryWait retry_wait_;  // under stream_fn_mu_
    bool subagents_allowed_ = false;
    std::shared_ptr<ServiceCount> service_count_ = std::make_shared<ServiceCount>();
    std::shared_ptr<ContextCount> context_count_ = std::make_shared<ContextCount>();
    // What the session's last run left for the next one's requests (its
    // builder and memo): a later prompt goes on from them.
    std::shared_ptr<ralo_agent::agent_loop::RequestCarry> request_carry_;
};

}  // namespace ralo_coding::session_runner
