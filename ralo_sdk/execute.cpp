/*
 * Takes a command from the moment it is asked to its response. ask_command does at once what
 * cannot wait for a task to run and records it in an AskedCommand, which the caller then passes to
 * execute or execute_with_id. Those send "bash" to bash_with_id and the rest to execute_inner, and
 * turn exceptions into failed responses. withdraw_command is the way back for a caller that gives
 * up, and it shares the command's Take with the code that carries the command out.
 */
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/shell_command.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <variant>

namespace ralo_sdk::session {

namespace {

// The text an unexpected failure is answered with. A cancelled wait is no
// failure to answer: the caller gave up on the command, so it goes on up.
std::string execute_failure_text(const std::exception& e) {
    // A bare throw passes on the exception being handled, so this function may be called only from
    // inside a catch block; elsewhere it would end the program.
    if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) {
        if (s->code() == boost::asio::error::operation_aborted) throw;
    }
    if (const auto* sdk = dynamic_cast<const SdkError*>(&e)) return sdk->text();
    return e.what();
}

}  // namespace

// A plain function, not a coroutine: what it queues, stops or joins is done when it returns.
// command is const, so messages and images are copied and execute_inner still finds them in place.
AskedCommand Session::ask_command(const protocol::Command& command, ralo_runtime::CancellationToken withdrawn) {
    AskedCommand asked;
    // Gives the command a fresh decision to share with its caller. A prompt that starts a run
    // replaces it below.
    asked.take.emplace();
    if (const auto* prompt = std::get_if<protocol::Command::Prompt>(&command.value)) {
        asked.prompt =
            ask_prompt(PromptArgs{prompt->message, prompt->images, prompt->streaming_behavior}, std::move(withdrawn));
        // A started run decides for itself whether it takes the prompt.
        if (asked.prompt->run) asked.take = asked.prompt->run->take();
        asked.queued = asked.prompt->queued;
    } else if (const auto* steer = std::get_if<protocol::Command::Steer>(&command.value)) {
        // The number kept in queued tells execute_inner not to queue the message again, and lets
        // withdraw_command find it.
        asked.queued = agent_->queue_steering_with_mode(user_message(PromptArgs{steer->message, steer->images, {}}),
                                                        ralo_coding::session_runner::PromptMode::Normal);
    } else if (const auto* follow = std::get_if<protocol::Command::FollowUp>(&command.value)) {
        asked.queued = agent_->queue_follow_up_with_mode(
            user_message(PromptArgs{follow->message, follow->images, {}}), ralo_coding::session_runner::PromptMode::Normal);
    } else if (std::holds_alternative<protocol::Command::Abort>(command.value)) {
        // The abort has happened by now, so its decision is taken on the spot and a later
        // withdrawal cannot claim that nothing changed.
        asked.aborted = abort();
        (void)asked.take->take();
    } else if (std::holds_alternative<protocol::Command::AbortBash>(command.value)) {
        abort_bash();
        asked.bash_aborted = true;
        (void)asked.take->take();
    } else if (std::holds_alternative<protocol::Command::Bash>(command.value)) {
        // Stopped by `abort_bash` (and so by `abort` and `close`) or by its
        // caller giving it up, each without touching the other commands.
        asked.stop = join_stop_set(StopSet::Kind::Shell, withdrawn.child_token());
    } else if (std::holds_alternative<protocol::Command::Compact>(command.value)) {
        // Not a child of withdrawn, unlike for "bash": execute_inner hands withdrawn to the
        // compaction separately.
        asked.stop = join_stop_set(StopSet::Kind::Other, ralo_runtime::CancellationToken());
    }
    return asked;
}

// A queued value of 0 means that no message waits in a queue, so the Take alone decides. Otherwise
// the message must first come out of its queue; if it is no longer there, the answer is Ended and
// the Take is left alone.
ralo_runtime::Take::Answer Session::withdraw_command(const ralo_runtime::Take& take, std::uint64_t queued) {
    if (queued == 0) return take.withdraw();
    // The queue decides, under the lock a run takes it with.
    if (withdraw_queued(queued)) return take.withdraw();
    return ralo_runtime::Take::Answer::Ended;
}

ralo_runtime::Task<protocol::Response> Session::execute(protocol::Command command,
                                                        ralo_runtime::CancellationToken withdrawn,
                                                        AskedCommand asked) {
    // Keeps the session alive while this coroutine is suspended.
    auto self = shared_from_this();
    auto run = execute_with_id(std::nullopt, std::move(command), std::move(withdrawn), std::move(asked));
    co_return co_await std::move(run);
}

ralo_runtime::Task<protocol::Response> Session::execute_with_id(std::optional<std::string> id,
                                                                protocol::Command command,
                                                                ralo_runtime::CancellationToken withdrawn,
                                                                AskedCommand asked) {
    auto self = shared_from_this();
    protocol::Response response;
    response.id = std::move(id);
    // Read before the command is moved into execute_inner below.
    response.command = std::string(command.type());
    if (auto* bash = std::get_if<protocol::Command::Bash>(&command.value)) {
        // After the try block exactly one of the two is set, unless a cancelled wait was thrown on
        // and left this coroutine.
        std::optional<BashResult> result;
        std::optional<std::string> failure;
        try {
            // The response's id goes along, so it must be set before this call and is passed
            // without being moved.
            auto run = bash_with_id(response.id, std::move(bash->command), std::move(withdrawn),
                                    asked.take.value_or(ralo_runtime::Take()), std::move(asked.stop));
            result = co_await std::move(run);
        } catch (const std::exception& e) {
            failure = execute_failure_text(e);
        }
        if (result) {
            response.data = result->to_json();
        } else {
            response.success = false;
            response.error = std::move(failure);
        }
        co_return response;
    }
    protocol::Outcome outcome;
    try {
        auto inner = execute_inner(std::move(command), std::move(withdrawn), std::move(asked));
        outcome = co_await std::move(inner);
    } catch (const std::exception& e) {
        outcome = protocol::Outcome::failure(execute_failure_text(e));
    }
    response.success = outcome.success;
    if (outcome.success) {
        response.data = std::move(outcome.data);
    } else {
        response.error = std::move(outcome.error);
    }
    co_return response;
}

}  // namespace ralo_sdk::session
