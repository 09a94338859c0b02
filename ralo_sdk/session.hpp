#pragma once

// The facade a host program holds for one conversation: the agent session,
// the broadcast channel of its events as JSON, the busy flag and run lock
// that serialise prompt runs, and the tokens of the direct shell commands.

#include "ralo_sdk/options.hpp"
#include "ralo_sdk/run_activity.hpp"
#include "ralo_sdk/stop_set.hpp"

#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/broadcast.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/memory_return.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/take.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::protocol {
struct Command;
struct Outcome;
struct Response;
}  // namespace ralo_sdk::protocol

namespace ralo_sdk::session {

struct BashResult;
struct SessionState;

using Event = ralo_runtime::json::Value;
using ralo_coding::session_runner::AgentSession;
using ralo_coding::session_runner::SessionEvent;
using ralo_coding::session_runner::SessionEventListener;

// The error of SDK operations: a plain message, or a wrapped error whose
// outermost message is its text (causes are not appended).
class SdkError : public ralo_runtime::Error {
public:
    enum class Kind { Message, Other };
    static SdkError from_message(std::string text) { return SdkError(Kind::Message, ralo_runtime::Error(std::move(text))); }
    static SdkError from_error(ralo_runtime::Error error) { return SdkError(Kind::Other, std::move(error)); }
    Kind kind() const noexcept { return kind_; }
    // The text a caller is shown.
    const std::string& text() const noexcept { return ralo_runtime::Error::message(); }

private:
    SdkError(Kind kind, ralo_runtime::Error error) : ralo_runtime::Error(std::move(error)), kind_(kind) {}
    Kind kind_;
};

// An image attached to a prompt; `type` is carried but not used.
struct ImageInput {
    std::string type;
    std::string data;  // base64
    std::string mime_type;
};

// Why `image` cannot be a prompt's: its data is not padded standard base64,
// or its media type is not "image/" and a subtype. Nothing when it can.
std::optional<std::string> image_input_fault(const ImageInput& image);

// Where a prompt goes when a run is already in progress.
enum class StreamingBehavior : std::uint8_t { Steer, FollowUp };

struct PromptArgs {
    std::string message;
    std::vector<ImageInput> images;
    std::optional<StreamingBehavior> streaming_behavior;
};

// The user message of a prompt, stamped now: plain text without images;
// with images a text block (when the text is not empty, untrimmed) and then
// one image block per image.
ralo_coding::session_runner::AgentMessage user_message(const PromptArgs& args);

// Larger capacities are refused: a ring that size would only hide a stalled
// subscriber while holding gigabytes.
inline constexpr std::uint64_t kMaxEventCapacity = std::uint64_t{1} << 20;

// The channel capacity for the `event_capacity` option: at least 1, rounded
// up to a power of two; beyond kMaxEventCapacity an SdkError.
std::size_t event_channel_capacity(std::uint64_t requested);

// One subscriber: every event sent after it subscribed, a lag notice when
// it fell more than the capacity behind, Closed once every sender is gone.
class EventStream {
public:
    explicit EventStream(ralo_runtime::BroadcastReceiver<Event> rx) : rx_(std::move(rx)) {}
    ralo_runtime::Task<ralo_runtime::BroadcastRecv<Event>> next() const { return rx_.recv(); }
    std::optional<ralo_runtime::BroadcastRecv<Event>> try_next() const { return rx_.try_recv(); }
    // What try_next() would hand out now; takes nothing.
    ralo_runtime::BroadcastBacklog backlog() const { return rx_.backlog(); }
    // Completes once more than `seq` events were sent in all (backlog().sent)
    // or the stream has ended; takes nothing.
    ralo_runtime::Task<void> sent_past(std::uint64_t seq) const { return rx_.sent_past(seq); }

private:
    ralo_runtime::BroadcastReceiver<Event> rx_;
};

// A prompt as it was asked: accepted (the share of its run), queued
// (the ticket of its queue entry) or refused (the text), decided at
// once so that an abort asked after it reaches it.
struct AskedPrompt {
    std::optional<RunActivity::Run> run;
    std::uint64_t queued = 0;
    std::optional<std::string> refused;
};

// The part of a command done when it is asked, before its task runs, so
// that commands take effect in the order they were asked: a "prompt" is
// accepted, queued or refused at once (as `prompt_detached` is), a
// "steer" or "follow_up" is queued at once, and an "abort" or "abort_bash"
// stops what was asked before it and nothing asked after it.
struct AskedCommand {
    std::optional<AskedPrompt> prompt;
    // "abort": the marks of the runs it stopped (Session::abort).
    std::optional<std::vector<ralo_runtime::CancellationToken>> aborted;
    bool bash_aborted = false;
    // The one decision between the command taking effect and its caller
    // giving it up (Take). The command's work takes it right before it
    // first stores, changes, sends or starts something; a command that
    // changes nothing never takes it. Taken already for a command that
    // took effect when asked ("abort", "abort_bash"); the run's own for a
    // "prompt" that started one. Set by ask_command; none for a command
    // nobody asked that way, which nobody can give up. (Kept empty until
    // then: a default argument of this aggregate that owned memory would
    // be destroyed twice by g++ 12 inside a co_await expression.)
    std::optional<ralo_runtime::Take> take;
    // The queue entry of the message a "steer", "follow_up" or queued
    // "prompt" put in a queue when asked; 0 for none.
    std::uint64_t queued = 0;
    // The work a "bash" or "compact" command will do, in the session's
    // stop set from the moment the command was asked: a stop asked after
    // that reaches it, before its task has run a step as well as after.
    std::optional<StopSet::Entry> stop;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // The JSON form of a session event; none for events never published.
    using EventJsonFn = std::function<std::optional<Event>(const SessionEvent&)>;
    // Assembles the agent session from the options around the listener.
    using BuildFn = std::function<std::shared_ptr<AgentSession>(const options::SessionOptions&, SessionEventListener)>;

    // Creates the channel (events sent before anyone subscribes are lost),
    // the listener that publishes each event's JSON form, and the agent
    // session through `build`. Throws SdkError.
    static std::shared_ptr<Session> create_with(const options::SessionOptions& options, const BuildFn& build,
                                                EventJsonFn to_json);
    // The session the options describe (SessionOptions::build), publishing
    // every session event in its JSON form (events::session_event_json).
    // Throws SdkError.
    static std::shared_ptr<Session> create(const options::SessionOptions& options);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::shared_ptr<AgentSession>& agent() const noexcept { return agent_; }
    const std::string& cwd() const noexcept { return cwd_; }
    std::size_t event_capacity() const { return events_.capacity(); }

    EventStream events() const { return EventStream(events_.subscribe()); }
    void emit(Event event) const { events_.send(std::move(event)); }

    // Cancels the run token and the shell command's token; queued prompts
    // stay queued. Every prompt accepted before it whose run has not
    // settled is stopped too, begun or not: one whose run has not begun
    // ends as an aborted run as soon as it begins. Answers the marks of
    // those runs, each cancelled once its run has settled.
    std::vector<ralo_runtime::CancellationToken> abort();
    void abort_bash();
    // `abort`, the session's child agents interrupted as well (nobody is
    // left to see what they would do), its MCP servers stopped, and every
    // process its direct commands and bash tool calls started that still
    // runs killed (background jobs of commands that ended included, with
    // the process groups those commands made): that look through every
    // process runs on the blocking pool, and close() does not wait for it.
    // The session stays usable. Waits up to `store_wait` for what it stopped to
    // be stored (the runs to settle, the commands' work to end), so a host
    // may end right after; the calling thread blocks meanwhile, so it must
    // not be a runtime worker, nor a thread holding a lock the engine's
    // threads need (a Python thread lets the interpreter go first). Entries
    // a failed append left unwritten are written then; when they cannot be,
    // a "session_write_error" event is sent and the error (its whole chain)
    // is thrown once the rest is done.
    void close(std::chrono::milliseconds store_wait = {});
    // `close` without the wait on the calling thread: the stops are made
    // before it returns; the wait (at most `store_wait`) for what they
    // stopped to be stored, and the rest of the close after it, run as a
    // task of the runtime started at once, which holds the session until
    // it ends. The returned task, awaited or not, ends once that task has
    // ended, throwing what `close` would throw; giving it up gives up only
    // the waiting. Meant for a thread that must not block (a Python loop's).
    ralo_runtime::Task<void> close_in_background(std::chrono::milliseconds store_wait);
    // For the host's exit path: blocks until every close_in_background of
    // the process has ended, for at most `limit`; true when they all had.
    // So a host that closed its sessions without awaiting the closes, and
    // then ends normally, finds what they stopped stored.
    static bool wait_background_closes(std::chrono::milliseconds limit);
    // Puts a piece of work a command started (a direct shell command's
    // process, a compaction) in the session's stop set: `abort`, `close`
    // and, for a shell command, `abort_bash` cancel `token` until the entry
    // goes. Every piece has its own: a stop reaches each of them, however
    // many run at once.
    StopSet::Entry join_stop_set(StopSet::Kind kind, ralo_runtime::CancellationToken token) {
        return stoppable_.join(kind, std::move(token));
    }

    // Starts a run or queues the prompt by its streaming behaviour. A
    // started run is the returned share, which holds the busy flag from this
    // moment: `run_prompt` takes it, and dropping it instead (the run never
    // started) gives the flag back. None when the prompt was queued; then
    // `queued`, when given, receives the ticket of its queue entry. Throws
    // SdkError for an empty prompt, or for a busy session when no behaviour
    // was given. A session busy only with a prompt that was given up (its
    // `withdrawn` cancelled, its run winding down) is not busy for this:
    // the prompt starts a run that begins once the given-up one has
    // settled. `withdrawn` is this prompt's own giving-up.
    [[nodiscard]] std::optional<RunActivity::Run> accept_prompt(const PromptArgs& args,
                                                                std::uint64_t* queued = nullptr,
                                                                ralo_runtime::CancellationToken withdrawn = {});
    // accept_prompt now, its refusal kept in the answer instead of thrown.
    AskedPrompt ask_prompt(const PromptArgs& args, ralo_runtime::CancellationToken withdrawn = {});
    // What prompt_with does after the acceptance, for a prompt asked
    // already: throws the refusal, returns the queue ticket, or runs the
    // accepted run to its end.
    ralo_runtime::Task<std::uint64_t> prompt_asked(PromptArgs args, AskedPrompt asked,
                                                   ralo_runtime::CancellationToken withdrawn = {});
    // Accepts the prompt and, when it started a run, runs it to the end.
    // Throws only what accept_prompt throws; the run reports through events.
    // `withdrawn` is the caller giving the prompt up (an awaitable whose
    // future was cancelled): before acceptance the prompt is never accepted;
    // once accepted, the next prompt is taken as if this one had ended;
    // a started run that has not begun yet never begins (it only settles);
    // a run in progress is aborted and ends with its events, as by `abort`,
    // without touching any other run. Returns the ticket of the queue entry
    // when the prompt was queued (the caller withdraws it with
    // `withdraw_queued` if it gives up later), else 0.
    ralo_runtime::Task<std::uint64_t> prompt_with(PromptArgs args,
                                                  ralo_runtime::CancellationToken withdrawn = {});
    // Takes a queued prompt back out of its queue, unless a run has taken it.
    bool withdraw_queued(std::uint64_t ticket) { return agent_->withdraw_queued(ticket); }
    // Accepts the prompt and, when it started a run, starts that run on the
    // shared runtime and returns at once. Callable from any thread.
    void prompt_detached(PromptArgs args);
    // One run of the prompt accepted as `accepted`: the loop with retry of
    // transient failures, then "agent_settled". Never throws a run failure.
    // The share keeps the session alive until the task is done or dropped.
    // `withdrawn` as for prompt_with.
    ralo_runtime::Task<void> run_prompt(PromptArgs args, RunActivity::Run accepted,
                                        ralo_runtime::CancellationToken withdrawn = {});

    // The busy flag: set when a prompt is accepted, cleared when its run ends.
    bool busy() const { return activity_.busy(); }
    // The busy flag and the runs not settled yet, which `wait_idle` waits on.
    RunActivity& activity() noexcept { return activity_; }
    // The activity as its shares hold it: keeping the session alive.
    std::shared_ptr<RunActivity> shared_activity() { return {shared_from_this(), &activity_}; }
    const std::shared_ptr<ralo_runtime::AsyncMutex>& run_lock() const noexcept { return run_lock_; }

    // Waits until no run is in progress, holding the run lock while the
    // agent is running so no new run starts meanwhile. A prompt accepted but
    // not started yet (busy, not running) is waited for as well, and so is a
    // run that has ended but not yet sent its "agent_settled": the lock is
    // let go while waiting so that run can go on. It sleeps until the run
    // state changes, with no timer; cancelling it leaves the lock free.
    ralo_runtime::Task<void> wait_idle();

    // ------------------------------------------------ protocol commands
    // Runs one command that was already read and answers with its envelope;
    // never throws. "bash" runs the direct shell command, every other
    // command goes to execute_inner. A caller may give a command up while
    // it goes on (withdraw_command): `withdrawn` then stops what is in
    // progress and can be stopped (a shell command's process, a
    // compaction's model calls) as its own abort would, and the command's
    // decision (AskedCommand::take), which its work takes right before it
    // first changes something, keeps it from taking effect at all. Either
    // way the command still answers.
    // The part of a command done when it is asked (AskedCommand).
    // `withdrawn` is the caller's giving-up, as for prompt_with.
    AskedCommand ask_command(const protocol::Command& command, ralo_runtime::CancellationToken withdrawn = {});
    // `asked` is what asking the command did already (ask_command); what
    // it holds is not done again.
    ralo_runtime::Task<protocol::Response> execute(protocol::Command command,
                                                   ralo_runtime::CancellationToken withdrawn = {},
                                                   AskedCommand asked = {});
    ralo_runtime::Task<protocol::Response> execute_with_id(std::optional<std::string> id,
                                                           protocol::Command command,
                                                           ralo_runtime::CancellationToken withdrawn = {},
                                                           AskedCommand asked = {});
    // Every command but "bash": data, nothing, or the failure's text.
    ralo_runtime::Task<protocol::Outcome> execute_inner(protocol::Command command,
                                                        ralo_runtime::CancellationToken withdrawn = {},
                                                        AskedCommand asked = {});
    // The caller gives up a command it asked, `take` and `queued` being its
    // AskedCommand's: Withdrawn when the command will leave no trace, Taken
    // or Ended when it has taken effect already. A message it queued comes
    // back out of its queue unless a run (or "clear_queue") took it first.
    ralo_runtime::Take::Answer withdraw_command(const ralo_runtime::Take& take, std::uint64_t queued);

    // Runs `command` in the working directory outside the agent loop,
    // streaming "bash_execution_update" events, and stores the result as a
    // bashExecution message. Throws SdkError when the shell cannot start.
    // `withdrawn` stops the command as `abort_bash` does; `take` is its
    // caller's decision (Take), which storing the result takes: withdrawn
    // first, the result is not stored and its spill file is removed.
    // `stop` is its place in the stop set when its command was asked
    // (ask_command); without one, it joins the set as it starts. A command
    // stopped before it starts starts nothing and ends as cancelled.
    ralo_runtime::Task<BashResult> bash_with_id(std::optional<std::string> id, std::string command,
                                                ralo_runtime::CancellationToken withdrawn = {},
                                                ralo_runtime::Take take = {},
                                                std::optional<StopSet::Entry> stop = std::nullopt);

    // ------------------------------------------------ queries
    SessionState state();
    // The context messages of the current branch.
    std::vector<ralo_coding::session_runner::AgentMessage> messages();
    // The "get_session_stats" object.
    ralo_runtime::json::Value session_stats();
    // Throws SdkError "model not found: {provider}/{id}".
    ralo_ai::model::Model set_model(const std::string& provider, const std::string& model_id);
    // Throws SdkError when the current model does not offer the level.
    void set_thinking_level(ralo_ai::types::ThinkingLevel level);
    // Changes the settings by read, change and install, one change at a
    // time, so two concurrent changes never lose one another.
    void update_settings(const std::function<void(ralo_coding::settings::Settings&)>& change);

    // Writes the conversation as one HTML page; the failure's text, or none.
    // The page replaces whatever name stands at the path (a link there is
    // replaced, never written through); a FIFO or device there is refused.
    std::optional<std::string> export_html(const std::filesystem::path& output_path);
    // "outputPath" when given, else the session file with the extension
    // "html", else "ralo-session.html" in the working directory.
    std::filesystem::path export_path(const std::optional<std::string>& output_path);

private:
    // The two halves of `close`: the stops, answering the marks of what
    // they stopped; and what follows once that is stored.
    std::vector<ralo_runtime::CancellationToken> stop_for_close();
    void end_what_commands_started();
    void write_unsaved_entries();
    // Drops the request state the session can rebuild and has the freed
    // pages returned.
    void release_request_state();
    struct CloseOutcome;
    static ralo_runtime::Task<void> close_rest(std::shared_ptr<Session> self,
                                               std::vector<ralo_runtime::CancellationToken> stopped,
                                               std::chrono::milliseconds store_wait,
                                               std::shared_ptr<CloseOutcome> outcome,
                                               std::shared_ptr<void> counted);
    static ralo_runtime::Task<void> close_awaited(std::shared_ptr<CloseOutcome> outcome);

    Session(std::shared_ptr<AgentSession> agent, ralo_runtime::BroadcastSender<Event> events, std::string cwd)
        : agent_(std::move(agent)), events_(std::move(events)), cwd_(std::move(cwd)) {}

    // First, so destroyed last: the pages of the events and the agent go
    // back to the system once both are freed.
    ralo_runtime::ReturnsFreedMemory returns_freed_memory_;
    std::shared_ptr<AgentSession> agent_;
    ralo_runtime::BroadcastSender<Event> events_;
    std::shared_ptr<ralo_runtime::AsyncMutex> run_lock_ = std::make_shared<ralo_runtime::AsyncMutex>();
    // The busy flag, and the runs whose "agent_settled" has not been sent
    // yet: the event goes out after the run lock is released, and
    // `wait_idle` waits for it too.
    RunActivity activity_;
    // The commands' work in progress that the stops reach.
    StopSet stoppable_;
    // Everything the direct shell commands started, which close() ends.
    ralo_runtime::CurrentProcessTree processes_;
    // Held until close(): a watchdog the host would have to reap leaves
    // once no session holds it and what the sessions started was ended.
    ralo_runtime::CommandUser command_user_;
    // One close's ending of what the commands started at a time: a close
    // in the background and the one the dropped object makes may overlap.
    std::mutex end_mu_;
    std::mutex settings_mu_;  // serialises read-change-install of settings
    std::string cwd_;
};

}  // namespace ralo_sdk::session
