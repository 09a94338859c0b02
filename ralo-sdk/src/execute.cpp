/*
 * Runs a protocol command on a session and packs the outcome into a response. Both entry points
 * lead to execute_with_id, which handles shell commands itself and passes the rest to
 * execute_inner.
 */
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/shell_command.hpp"

namespace ralo_sdk::session {

ralo_runtime::Task<protocol::Response> Session::execute(protocol::Command command) {
    auto self = shared_from_this();
    auto run = execute_with_id(std::nullopt, std::move(command));
    co_return co_await std::move(run);
}

ralo_runtime::Task<protocol::Response> Session::execute_with_id(std::optional<std::string> id,
                                                                protocol::Command command) {
    // Keeps the session alive while the coroutine is suspended.
    auto self = shared_from_this();
    protocol::Response response;
    response.id = std::move(id);
    // The type is read before the command is moved from below.
    response.command = std::string(command.type());
    if (auto* bash = std::get_if<protocol::Command::Bash>(&command.value)) {
        std::optional<BashResult> result;
        std::optional<std::string> failure;
        try {
            auto run = bash_with_id(response.id, std::move(bash->command));
            result = co_await std::move(run);
        } catch (const SdkError& e) {
            failure = e.text();
        }
        if (result) {
            response.data = result->to_json();
        } else {
            response.success = false;
            response.error = std::move(failure);
        }
        co_return response;
    }
    auto inner = execute_inner(std::move(command));
    protocol::Outcome outcome = co_await std::move(inner);
    // execute_inner reports failure in its outcome, so data or error is filled to match.
    response.success = outcome.success;
    if (outcome.success) {
        response.data = std::move(outcome.data);
    } else {
        response.error = std::move(outcome.error);
    }
    co_return response;
}

}  // namespace ralo_sdk::session
