#include "ralo_sdk/session.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/spill_budget.hpp"
#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/runtime.hpp"

#include <condition_variable>

namespace ralo_sdk::session {

namespace {

// The full-output files a session without a file names: those of its tool
// results (and of the answers they hand back) and of its direct shell
// commands, on every branch. A session file names
// its own, and keeps them for whoever opens it again.
std::vector<std::string> unkept_full_outputs(const ralo_coding::session::manager::SessionManager& store) {
    std::vector<std::string> paths;
    if (store.file_path()) return paths;
    using ralo_agent::message::AgentMessage;
    for (const auto& entry : store.entries()) {
        const auto* message = entry.get_if<ralo_coding::session::entry::MessageEntry>();
        if (!message) continue;
        if (const auto* result = message->message.get_if<AgentMessage::ToolResult>()) {
            if (!result->details || !result->details->is_object()) continue;
            // A result's own file, and those of the answers it hands back
            // (each child agent's, under "results").
            const auto add = [&paths](const ralo_runtime::json::Value& details) {
                if (!details.is_object()) return;
                const auto at = details.find("fullOutputPath");
                if (at != details.end() && at->is_string()) paths.push_back(at->get<std::string>());
            };
            add(*result->details);
            const auto results = result->details->find("results");
            if (results != result->details->end() && results->is_array())
                for (const auto& item : *results) add(item);
        } else if (const auto* bash = message->message.get_if<AgentMessage::BashExecution>()) {
            if (bash->full_output_path) paths.push_back(*bash->full_output_path);
        }
    }
    return paths;
}

}  // namespace

std::size_t event_channel_capacity(std::uint64_t requested) {
    if (requested > kMaxEventCapacity) {
        throw SdkError::from_message("event_capacity " + std::to_string(requested) + " exceeds the limit of " +
                                std::to_string(kMaxEventCapacity));
    }
    std::size_t cap = 1;
    while (cap < requested) cap <<= 1;
    return cap;
}

std::shared_ptr<Session> Session::create_with(const options::SessionOptions& options, const BuildFn& build,
                                              EventJsonFn to_json) {
    const std::size_t capacity = event_channel_capacity(options.event_capacity);
    auto [sender, first_receiver] = ralo_runtime::broadcast_channel<Event>(capacity);
    { auto dropped = std::move(first_receiver); }  // nobody listens until events() is called
    SessionEventListener listener = [publish = sender, to_json = std::move(to_json)](SessionEvent event) {
        // With nobody subscribed the event would be dropped: a run's events
        // (whole messages among them) are not turned into JSON for nobody.
        // A subscriber that comes meanwhile sees the events sent after it.
        if (publish.receiver_count() == 0) return;
        if (auto json = to_json(event)) publish.send(std::move(*json));
    };
    std::shared_ptr<AgentSession> agent;
    try {
        agent = build(options, std::move(listener));
    } catch (const SdkError&) {
        throw;
    } catch (const ralo_runtime::Error& e) {
        throw SdkError::from_error(e);
    } catch (const std::exception& e) {
        throw SdkError::from_message(e.what());
    }
    if (!agent) throw SdkError::from_message("the session could not be assembled");
    // The messages of an opened file are counted now, where the open runs,
    // not at its first request. Only a help: the run does it otherwise.
    try {
        agent->prepare_requests();
    } catch (const std::exception&) {
    }
    return std::shared_ptr<Session>(new Session(std::move(agent), std::move(sender), options.cwd.string()));
}

std::vector<ralo_runtime::CancellationToken> Session::abort() {
    // The accepted prompts' marks first: a run takes a fresh run token only
    // when it starts, so a run that has not yet checked its mark sees it,
    // and one that has already holds the run token that the next line
    // cancels.
    auto settled = activity_.abort_unsettled();
    agent_->abort();
    (void)stoppable_.stop(false);
    return settled;
}

std::vector<ralo_runtime::CancellationToken> Session::stop_for_close() {
    // What `abort` does, keeping the marks of everything it stopped (and of
    // what an earlier stop stopped that has not ended yet).
    auto stopped = activity_.abort_unsettled();
    agent_->abort();
    for (auto& ended : stoppable_.stop(false)) stopped.push_back(std::move(ended));
    agent_->interrupt_subagents();
    // Its MCP servers stop as well (a later request starts them again):
    // a closed or dropped session leaves no server running until its idle
    // timeout.
    for (const auto& tool : agent_->active_tools())
        if (const auto* mcp = dynamic_cast<const ralo_mcp::tool::McpTool*>(tool.get())) mcp->manager().disconnect_all();
    return stopped;
}

void Session::end_what_commands_started() {
    // Nothing the session's commands and tool calls started runs on: the
    // background jobs of ended commands, and what a stopped one moved out
    // of its group. After the wait for the stopped work, so what it started
    // on its way out is found too.
    // The look through every process runs on the blocking pool, not on the
    // caller's thread (a Python loop's); what the caller stopped is stored
    // already, and the exit hook ends the same should the host end first.
    // Commands started from now on go into fresh trees, out of its reach.
    std::lock_guard lock(end_mu_);
    std::vector<ralo_runtime::ProcessTree> trees{processes_.renew()};
    for (const auto& tool : agent_->active_tools())
        if (const auto* bash = dynamic_cast<const ralo_agent::tools::bash::BashTool*>(tool.get()))
            trees.push_back(bash->take_processes());
    try {
        ralo_runtime::detail::run_blocking([trees = std::move(trees)] {
            for (const auto& tree : trees) tree.kill();
        });
    } catch (...) {
        // Out of memory: the exit still ends what is left.
    }
    command_user_.release();
    // Nothing refers to the full-output files of a session without a file
    // once it is left: they go now (only those the engine made and no call
    // still writes), not when the budget needs their room. A close on a
    // Python loop's thread does this part in the background, so those who
    // await the close find them gone.
    try {
        const auto paths = agent_->with_current_manager(unkept_full_outputs);
        ralo_agent::tools::spill_budget::SpillBudget::process().remove(paths);
    } catch (...) {
        // Out of memory: the budget still takes them in time.
    }
}

void Session::write_unsaved_entries() {
    // Entries a failed append left in memory only are written now that the
    // session is left; when they cannot be, the caller hears it here, not
    // only from an event it may no longer read.
    try {
        agent_->write_unsaved_entries();
    } catch (const ralo_runtime::Error& e) {
        throw SdkError::from_message(e.chain());
    }
}

void Session::close(std::chrono::milliseconds store_wait) {
    // A stopped run stores its reply as it came and a stopped command its
    // result: the host that closes the session and ends finds them stored.
    (void)wait_all_cancelled(stop_for_close(), store_wait);
    end_what_commands_started();
    release_request_state();
    write_unsaved_entries();
}

void Session::release_request_state() {
    // A closed session object may be held on to (until the host drops it,
    // or while its file is opened again): what it can rebuild goes now,
    // and the allocator gets the pages back.
    agent_->release_request_state();
    ralo_runtime::return_freed_memory();
}

// Where a close that runs on by itself leaves its outcome for whoever
// awaits it.
struct Session::CloseOutcome {
    ralo_runtime::CancellationToken done;
    std::mutex mu;
    std::optional<std::string> failure;  // under mu
};

namespace {

// The closes of the process still on their way (close_in_background): the
// exit path waits for them. Process-wide, never destroyed: a close may end
// after static destruction began.
struct BackgroundCloses {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;  // under mu
};

BackgroundCloses& background_closes() {
    static auto* closes = new BackgroundCloses();
    return *closes;
}

// Counts one close in for as long as it is held: the task's frame holds
// it, so a task dropped unrun counts out as well.
std::shared_ptr<void> count_background_close() {
    auto& closes = background_closes();
    {
        std::lock_guard lock(closes.mu);
        ++closes.running;
    }
    return std::shared_ptr<void>(nullptr, [&closes](void*) {
        {
            std::lock_guard lock(closes.mu);
            --closes.running;
        }
        closes.cv.notify_all();
    });
}

}  // namespace

bool Session::wait_background_closes(std::chrono::milliseconds limit) {
    auto& closes = background_closes();
    std::unique_lock lock(closes.mu);
    return closes.cv.wait_for(lock, limit, [&] { return closes.running == 0; });
}

ralo_runtime::Task<void> Session::close_rest(std::shared_ptr<Session> self,
                                             std::vector<ralo_runtime::CancellationToken> stopped,
                                             std::chrono::milliseconds store_wait,
                                             std::shared_ptr<CloseOutcome> outcome, std::shared_ptr<void> counted) {
    std::optional<std::string> failure;
    try {
        (void)co_await ralo_runtime::with_timeout(store_wait, all_cancelled(std::move(stopped)));
        self->end_what_commands_started();
        self->release_request_state();
        // Written on the blocking pool: the file may be slow.
        auto written = ralo_runtime::spawn_blocking([self]() -> std::optional<std::string> {
            try {
                self->write_unsaved_entries();
            } catch (const SdkError& e) {
                return e.text();
            }
            return std::nullopt;
        });
        failure = co_await std::move(written);
    } catch (const std::exception& e) {
        // Out of memory: whoever awaits the close is not left waiting.
        failure = e.what();
    }
    {
        std::lock_guard lock(outcome->mu);
        outcome->failure = std::move(failure);
    }
    outcome->done.cancel();
    counted.reset();
}

ralo_runtime::Task<void> Session::close_awaited(std::shared_ptr<CloseOutcome> outcome) {
    auto done = outcome->done.cancelled();
    co_await std::move(done);
    std::optional<std::string> failure;
    {
        std::lock_guard lock(outcome->mu);
        failure = outcome->failure;
    }
    if (failure) throw SdkError::from_message(std::move(*failure));
}

ralo_runtime::Task<void> Session::close_in_background(std::chrono::milliseconds store_wait) {
    auto outcome = std::make_shared<CloseOutcome>();
    auto counted = count_background_close();
    auto stopped = stop_for_close();
    ralo_runtime::spawn(close_rest(shared_from_this(), std::move(stopped), store_wait, outcome, std::move(counted)));
    return close_awaited(std::move(outcome));
}

void Session::abort_bash() { (void)stoppable_.stop(true); }

// The running mark of this session's agent is set and cleared only by its
// prompt runs (child turns mark child sessions), and a run that clears it
// changes the activity afterwards (it clears the busy flag or settles), so
// a change of the activity is the wake-up for the mark as well.
ralo_runtime::Task<void> Session::wait_idle() {
    auto self = shared_from_this();
    // Subscribed before the first look: a change after any look wakes the
    // wait that follows it.
    auto changes = activity_.subscribe();
    for (;;) {
        auto guard = co_await ralo_runtime::AsyncMutex::lock_owned(run_lock_);
        while (agent_->is_running()) {
            auto change = changes.changed();
            co_await std::move(change);
        }
        if (changes.borrow_and_update().quiet()) co_return;
        // Accepted but not started, or ended but not settled: let the run
        // take the lock or send its "agent_settled".
        guard.reset();
        auto change = changes.changed();
        co_await std::move(change);
    }
}

}  // namespace ralo_sdk::session
