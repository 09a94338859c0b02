#include "ralo_agent/tools/shell.hpp"
#include "ralo_sdk/event_json.hpp"
#include "ralo_sdk/session.hpp"
#include "ralo_sdk/shell_command.hpp"

namespace ralo_sdk::session {

ralo_runtime::Task<BashResult> Session::bash_with_id(std::optional<std::string> id, std::string command,
                                                    ralo_runtime::CancellationToken withdrawn, ralo_runtime::Take take,
                                                    std::optional<StopSet::Entry> stop) {
    auto self = shared_from_this();
    // Stopped by `abort_bash` (and so by `abort` and `close`) or by its
    // caller giving it up, each without touching the other commands. It
    // stays in the stop set until its result is stored, which `close`
    // waits for; its token goes out of the set when it ends, also when its
    // task is dropped part way.
    if (!stop) stop.emplace(join_stop_set(StopSet::Kind::Shell, withdrawn.child_token()));
    const ralo_runtime::CancellationToken token = stop->token();
    const auto settings = agent_->settings();
    ralo_runtime::SharedFn<void(std::string)> on_chunk = [weak = weak_from_this(), id](std::string chunk) {
        if (auto s = weak.lock()) s->emit(events::bash_execution_update(id, chunk));
    };

    std::optional<shell::RunResult> ran;
    std::optional<std::string> start_failure;
    try {
        auto run = shell::run(cwd_, settings.shell_path, settings.shell_command_prefix, command, token, on_chunk,
                              processes_.get());
        ran.emplace(co_await std::move(run));
    } catch (const ralo_runtime::Error& e) {
        start_failure = e.chain();
    }
    if (!ran) throw SdkError::from_message(std::move(*start_failure));

    BashResult result;
    result.output = ran->output.text();
    if (ran->signal) {
        // No exit code says that a signal ended the command: the output says
        // it, to the caller and to the model, which would otherwise take a
        // crash for a clean run. It streams like the rest of the output.
        std::string ended = (result.output.empty() ? "" : "\n\n") +
                            ralo_agent::tools::shell::terminated_by_signal(*ran->signal);
        emit(events::bash_execution_update(id, ended));
        result.output += ended;
    }
    if (ran->held_output) {
        // Said to the caller and to the model, which would otherwise wait
        // for output that is not coming, or take the job for ended.
        std::string note = (result.output.empty() ? "" : "\n\n") +
                           ralo_agent::tools::shell::held_output_notice(ran->holders);
        emit(events::bash_execution_update(id, note));
        result.output += note;
    }
    result.exit_code = ran->exit_code;
    result.cancelled = ran->cancelled;
    result.truncated = ran->output.overflowed();
    if (result.truncated) result.full_output_path = ran->output.spill_path();

    ralo_agent::message::BashExecutionMessage stored{command,
                                                     result.output,
                                                     result.exit_code,
                                                     result.cancelled,
                                                     result.truncated,
                                                     result.full_output_path,
                                                     false,
                                                     ralo_ai::types::now_millis()};
    // Given up before its result is stored, the command leaves nothing
    // behind: its process has ended, the model never sees its output, and
    // its spill file goes with the capture.
    if (!take.take()) {
        result.full_output_path.reset();
        co_return result;
    }
    ran->output.keep();
    try {
        agent_->with_current_manager([&](auto& store) { store.append_message(std::move(stored)); });
    } catch (const std::exception& e) {
        // The answer does not depend on the stored copy.
        agent_->report_write_error(e);
    }
    co_return result;
}

}  // namespace ralo_sdk::session
