#pragma once

// What a run of the agent loop is configured with and steered by: the model
// and per-call settings, the stream and conversion functions, the tool-batch
// settings and nine optional hooks; the context a run starts from; what the
// turn hooks see and may change; the answers of the two tool hooks.

#include "ralo_agent/events.hpp"
#include "ralo_agent/message.hpp"
#include "ralo_agent/tool.hpp"

#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/shared_fn.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_agent::agent_loop {
class RequestCarry;  // request_builder.hpp
}  // namespace ralo_agent::agent_loop

namespace ralo_agent::config {

using events::AgentEvent;
using message::AgentMessage;
using ralo_ai::stream::ResolvedCredential;
using ralo_ai::model::Model;
using ralo_ai::stream::StreamFn;
using ralo_ai::stream::ToolChoice;
using ralo_ai::stream::Transport;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::Message;
using ralo_ai::types::ThinkingLevel;
using ralo_ai::types::ToolResultMessage;
using ralo_ai::types::Usage;
using ralo_runtime::SharedFn;
using ralo_runtime::Task;
using tool::AgentToolRef;
using tool::Json;
using tool::ToolResult;
using tool::ToolUpdateFn;

// The conversion of a request's agent messages into provider messages.
using ConvertToLlmFn = SharedFn<std::vector<Message>(std::span<const AgentMessage>)>;

// message::convert_to_llm as one shared object, every config's default: a
// run that sees it converts each message once, not the whole list per call.
const ConvertToLlmFn& default_convert_to_llm();

// The run's event callback; called from the run's task and from the tasks of
// tool calls that run on their own, possibly at the same time.
using AgentEventSink = SharedFn<void(AgentEvent)>;

// What a run starts from and works on.
struct AgentContext {
    std::string system_prompt;  // sent with every call, also when empty
    // Provider-native items standing for remotely compacted history; passed
    // into every request unchanged, never read by the loop.
    std::optional<std::vector<Json>> provider_items;
    std::vector<AgentMessage> messages;
    std::vector<AgentToolRef> tools;  // offered in this order, found by name
};

// What the after-turn hooks see; borrowed from the loop for the call.
struct TurnInfo {
    const AgentMessage& message;  // the turn's reply
    const std::vector<ToolResultMessage>& tool_results;  // in call order
    const std::vector<AgentMessage>& new_messages;        // the run's so far, this turn included
    bool will_continue;  // the loop would start another turn even without new messages
};

// What a turn hook may change for the rest of the run; absent parts change
// nothing.
struct TurnUpdate {
    std::optional<AgentContext> context;  // replaces the whole context
    std::optional<Model> model;
    std::optional<ThinkingLevel> thinking_level;
    std::optional<bool> fast_mode;
    // Called once, after the changes, with the model and level as they then are.
    std::function<void(const Model&, ThinkingLevel)> on_applied;
};

// The answer of before_tool_call; only `block` has an effect of its own.
struct BeforeToolCallResult {
    bool block = false;
    std::optional<std::string> reason;  // the blocked call's error text
    bool terminate = false;             // the blocked call asks the loop to stop
};

// The answer of after_tool_call; each present part replaces the call's.
struct AfterToolCallResult {
    std::optional<std::vector<ContentBlock>> content;
    std::optional<Json> details;
    std::optional<Usage> usage;
    std::optional<bool> terminate;
    std::optional<bool> is_error;
};

// Hooks: shared function objects whose call returns the pending answer. A
// hook cannot fail; it answers with the empty value when it has nothing to
// say. Borrowed arguments stay valid while the loop awaits the answer.
using TransformContextHook = SharedFn<Task<std::vector<AgentMessage>>(std::vector<AgentMessage>)>;
using GetApiKeyHook = SharedFn<Task<std::optional<ResolvedCredential>>(std::string provider)>;
using GetMessagesHook = SharedFn<Task<std::vector<AgentMessage>>()>;
using BeforeToolCallHook =
    SharedFn<Task<std::optional<BeforeToolCallResult>>(std::string_view tool_name, const Json& arguments)>;
using AfterToolCallHook = SharedFn<Task<std::optional<AfterToolCallResult>>(
    std::string_view tool_name, const Json& arguments, const ToolResult& result, bool is_error)>;
using ShouldStopHook = SharedFn<Task<bool>(const TurnInfo&)>;
using AfterTurnHook = SharedFn<Task<std::optional<TurnUpdate>>(const TurnInfo&)>;
using BeforeTurnHook = SharedFn<Task<std::optional<TurnUpdate>>(ThinkingLevel)>;

// What a run is configured with. Copies are independent except for the
// function objects and hooks, which copies share.
struct AgentLoopConfig {
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    Model model;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::string> session_id;
    ConvertToLlmFn convert_to_llm = default_convert_to_llm();
    std::size_t max_parallel_tools = 32;  // 0 counts as 1

    // At every model call, first; the list replaces the messages for that call.
    TransformContextHook transform_context;
    // At every model call; the answer is the call's credential.
    GetApiKeyHook get_api_key;
    // After every turn that did not end the run; the list enters the next turn.
    GetMessagesHook get_steering_messages;
    // When the run would end; a non-empty list starts another turn.
    GetMessagesHook get_follow_up_messages;
    // Before each call that passed lookup and validation.
    BeforeToolCallHook before_tool_call;
    // After each executed call.
    AfterToolCallHook after_tool_call;
    // After after_turn; true ends the run.
    ShouldStopHook should_stop;
    // After every turn_end except that of a failed or aborted reply.
    AfterTurnHook after_turn;
    // Before every model call while the run is not cancelled.
    BeforeTurnHook before_turn;

    StreamFn stream_fn;
    // What the last run of the same conversation left for this one (shared
    // by copies): without it each run builds its requests from nothing.
    std::shared_ptr<agent_loop::RequestCarry> request_carry;
    bool fast_mode = false;
    bool parallel_tools = true;
    Transport transport = Transport::Auto;
    ThinkingLevel thinking_level;

    // The model and stream function; everything else at its default.
    static AgentLoopConfig with_stream(Model model, StreamFn stream_fn);
};

}  // namespace ralo_agent::config
