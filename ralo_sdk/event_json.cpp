/*
 * Turns session events into the JSON objects that subscribers read. session_event_json picks the
 * object by the kind of event and passes an agent loop event on to ev_agent, which calls
 * assistant_event_json for the provider event inside a "message_update". Each of these objects
 * starts in ev_typed, which writes "type" and makes room for the members its caller then adds. The
 * events come in as const, so their contents are copied and the event itself stays as it was. No
 * state is kept between calls, and the builders may be called in any order.
 */
#include "ralo_sdk/event_json.hpp"

#include "ralo_agent/events.hpp"
#include "ralo_agent/message.hpp"

#include <type_traits>
#include <variant>

namespace ralo_sdk::events {

namespace {

using Json = ralo_runtime::json::Value;
using ralo_agent::events::AgentEvent;
namespace runner = ralo_coding::session_runner;
namespace ae = ralo_ai::event;

// more_keys is the number of members the caller adds afterwards, without "type". "turn_end" passes
// 2 for "message" and "toolResults", so room for 3 is reserved. Keep the number in step with the
// assignments when a key is added: with one too few the object has to grow after all.
Json ev_typed(const char* type, std::size_t more_keys) {
    Json j = Json::object();
    // Reserved up front: growing an object copies its members recursively.
    ralo_runtime::json::reserve_members(j, 1 + more_keys);
    // Written before the caller adds its own members, since readers are promised "type" as the
    // first key.
    j["type"] = type;
    return j;
}

// Keeps the order of the blocks. No blocks give an empty array, not null, because the list starts
// out as an array.
Json ev_blocks(const std::vector<ralo_ai::types::ContentBlock>& blocks) {
    Json list = Json::array();
    // Reaches the container inside the Json value, so that the pushes below need no reallocation.
    // This works only because list was made an array just before.
    list.get_ref<Json::array_t&>().reserve(blocks.size());
    for (const auto& b : blocks) list.push_back(b.to_json());
    return list;
}

// {"content", "details"}: only these two of a tool result; details null when
// the tool gave none.
Json ev_tool_result(const ralo_agent::tool::ToolResult& r) {
    Json j = Json::object();
    ralo_runtime::json::reserve_members(j, 2);
    j["content"] = ev_blocks(r.content);
    j["details"] = ralo_runtime::json::deep_copy(r.details);
    return j;
}

// Maps one event of the agent loop. e is a const reference, so decay_t strips it to the plain type
// that is_same_v can match. if constexpr then compiles only the matching branch for each type,
// which it must, as the other branches name fields that E does not have.
Json ev_agent(const AgentEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, AgentEvent::AgentStart>) {
                return ev_typed("agent_start", 0);
            } else if constexpr (std::is_same_v<E, AgentEvent::AgentEnd>) {
                Json j = ev_typed("agent_end", 1);
                j["messages"] = ralo_agent::message::to_json(e.messages);
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::TurnStart>) {
                return ev_typed("turn_start", 0);
            } else if constexpr (std::is_same_v<E, AgentEvent::TurnEnd>) {
                Json j = ev_typed("turn_end", 2);
                j["message"] = e.message.to_json();
                Json results = Json::array();
                results.get_ref<Json::array_t&>().reserve(e.tool_results.size());
                for (const auto& r : e.tool_results) results.push_back(r.to_json());
                // Moved in, as results is not used again and a copy would walk all the results
                // once more.
                j["toolResults"] = std::move(results);
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::MessageStart>) {
                Json j = ev_typed("message_start", 1);
                j["message"] = e.message.to_json();
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::MessageUpdate>) {
                Json j = ev_typed("message_update", 1);
                // The provider event may be absent. The key then stays, with null as its value, so
                // readers test the value and not the key.
                j["assistantMessageEvent"] =
                    e.assistant_message_event ? assistant_event_json(*e.assistant_message_event) : Json(nullptr);
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::MessageEnd>) {
                Json j = ev_typed("message_end", 1);
                j["message"] = e.message.to_json();
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::ToolExecutionStart>) {
                Json j = ev_typed("tool_execution_start", 3);
                j["toolCallId"] = e.tool_call_id;
                j["toolName"] = e.tool_name;
                j["args"] = ralo_runtime::json::deep_copy(e.args);
                return j;
            } else if constexpr (std::is_same_v<E, AgentEvent::ToolExecutionUpdate>) {
                // Repeats the three members of "tool_execution_start" and adds the partial result,
                // so a reader can handle an update without having kept the start.
                Json j = ev_typed("tool_execution_update", 4);
                j["toolCallId"] = e.tool_call_id;
                j["toolName"] = e.tool_name;
                j["args"] = ralo_runtime::json::deep_copy(e.args);
                j["partialResult"] = ev_tool_result(e.partial_result);
                return j;
            } else {
                // The last type is asserted, not assumed: a new kind of agent event without a
                // branch of its own lands here and stops the build, where it could otherwise go
                // out under the wrong "type".
                static_assert(std::is_same_v<E, AgentEvent::ToolExecutionEnd>);
                Json j = ev_typed("tool_execution_end", 4);
                j["toolCallId"] = e.tool_call_id;
                j["toolName"] = e.tool_name;
                // The end has "result" where an update has "partialResult", and it leaves "args"
                // out. A reader that needs the arguments finds them by "toolCallId" in the earlier
                // events.
                j["result"] = ev_tool_result(e.result);
                j["isError"] = e.is_error;
                return j;
            }
        },
        event.variant());
}

// Gives null for an absent value, so the key is present either way. T must be a type that Json can
// be built from.
template <class T>
Json ev_optional(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Works as ev_agent does, one level up: the first branch passes a whole AgentEvent on, the others
// build their object here. The visitor returns a plain Json, and its conversion on return is what
// sets the optional.
std::optional<Event> session_event_json(const runner::SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, AgentEvent>) {
                return ev_agent(e);
            } else if constexpr (std::is_same_v<E, runner::QueueUpdate>) {
                Json j = ev_typed("queue_update", 2);
                j["steering"] = e.steering;
                j["followUp"] = e.follow_up;
                return j;
            } else if constexpr (std::is_same_v<E, runner::CompactionStart>) {
                Json j = ev_typed("compaction_start", 1);
                // The key cannot match the field name: auto is a keyword in C++ and no member can
                // be called that.
                j["auto"] = e.automatic;
                return j;
            } else if constexpr (std::is_same_v<E, runner::CompactionEnd>) {
                Json j = ev_typed("compaction_end", 3);
                j["summary"] = e.summary;
                j["tokensBefore"] = e.tokens_before;
                j["error"] = ev_optional(e.error);
                return j;
            } else if constexpr (std::is_same_v<E, runner::Retry>) {
                Json j = ev_typed("retry", 4);
                j["attempt"] = e.attempt;
                j["max"] = e.max;
                // This delay is in milliseconds, while "account_switched" gives its time in
                // seconds. The key names carry the units, so keep them when a field changes.
                j["delayMs"] = e.delay_ms;
                j["error"] = e.error;
                return j;
            } else if constexpr (std::is_same_v<E, runner::ModelChanged>) {
                Json j = ev_typed("model_changed", 2);
                j["provider"] = e.provider;
                j["modelId"] = e.model_id;
                return j;
            } else if constexpr (std::is_same_v<E, runner::ReasoningEffortChanged>) {
                Json j = ev_typed("reasoning_effort_changed", 2);
                // Sent as the level's name, so readers do not depend on how levels are represented
                // inside the program.
                j["level"] = std::string(e.level.name());
                j["generations"] = e.generations;
                return j;
            } else if constexpr (std::is_same_v<E, runner::ReasoningEffortFallback>) {
                Json j = ev_typed("reasoning_effort_fallback", 2);
                j["level"] = std::string(e.level.name());
                j["reason"] = e.reason;
                return j;
            } else if constexpr (std::is_same_v<E, runner::WorkflowProgress>) {
                Json j = ev_typed("workflow_progress", 2);
                j["run"] = e.run;
                j["version"] = e.version;
                return j;
            } else if constexpr (std::is_same_v<E, runner::WorkflowOutcome>) {
                Json j = ev_typed("workflow_outcome", 3);
                // The run can be absent here and is then null, whereas "workflow_progress" writes
                // its run straight from the field.
                j["run"] = ev_optional(e.run);
                j["name"] = e.name;
                j["status"] = e.status;
                return j;
            } else if constexpr (std::is_same_v<E, runner::IterativeProgress>) {
                Json j = ev_typed("iterative_progress", 2);
                j["job"] = e.job;
                j["version"] = e.version;
                return j;
            } else if constexpr (std::is_same_v<E, runner::SessionWriteError>) {
                Json j = ev_typed("session_write_error", 1);
                j["error"] = e.error;
                return j;
            } else if constexpr (std::is_same_v<E, runner::SessionFileReplaced>) {
                Json j = ev_typed("session_file_replaced", 3);
                j["path"] = e.path;
                j["keptAs"] = e.kept_as;
                j["reason"] = e.reason;
                return j;
            } else {
                // AccountSwitch comes from the auth layer and not from session_runner, and it is
                // what remains when the tests above have failed. A new session event needs its
                // branch before this point.
                static_assert(std::is_same_v<E, ralo_ai::auth::accounts::AccountSwitch>);
                Json j = ev_typed("account_switched", 6);
                j["provider"] = e.provider;
                j["from"] = e.from;
                j["to"] = e.to;
                // The cast fixes the number as unsigned 64-bit, whatever integer type the field
                // has on the platform.
                j["index"] = static_cast<std::uint64_t>(e.index);
                j["total"] = static_cast<std::uint64_t>(e.total);
                j["retryAfterSecs"] = e.retry_after_secs;
                return j;
            }
        },
        event);
}

// Events with the same members share a branch, which picks the "type" text from E. A TextEnd with
// content_index 0 and content "Hi" gives {"type":"text_end","contentIndex":0,"content":"Hi"}.
Json assistant_event_json(const ae::AssistantEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            using AE = ae::AssistantEvent;
            // A generic lambda, so its body is compiled only for the types it is called with. The
            // branches for Start, Done and Error do not call it, and those types therefore need no
            // content_index.
            const auto index = [](const auto& ev) { return static_cast<std::uint64_t>(ev.content_index); };
            if constexpr (std::is_same_v<E, AE::Start>) {
                return ev_typed("start", 0);
            } else if constexpr (std::is_same_v<E, AE::TextStart> || std::is_same_v<E, AE::ThinkingStart>) {
                Json j = ev_typed(std::is_same_v<E, AE::TextStart> ? "text_start" : "thinking_start", 1);
                j["contentIndex"] = index(e);
                return j;
            } else if constexpr (std::is_same_v<E, AE::TextDelta> || std::is_same_v<E, AE::ThinkingDelta> ||
                                 std::is_same_v<E, AE::ToolCallDelta>) {
                // A ToolCallDelta fails both tests and gets the last name. Another type added to
                // this branch needs a test here, or it would go out as "toolcall_delta" too.
                const char* type = std::is_same_v<E, AE::TextDelta>       ? "text_delta"
                                   : std::is_same_v<E, AE::ThinkingDelta> ? "thinking_delta"
                                                                          : "toolcall_delta";
                Json j = ev_typed(type, 2);
                j["contentIndex"] = index(e);
                j["delta"] = e.delta;
                return j;
            } else if constexpr (std::is_same_v<E, AE::TextEnd> || std::is_same_v<E, AE::ThinkingEnd>) {
                Json j = ev_typed(std::is_same_v<E, AE::TextEnd> ? "text_end" : "thinking_end", 2);
                j["contentIndex"] = index(e);
                j["content"] = e.content;
                return j;
            } else if constexpr (std::is_same_v<E, AE::ToolCallStart>) {
                // Only the id and the name of the call are sent at this point; the call as a whole
                // follows in "toolcall_end".
                Json j = ev_typed("toolcall_start", 3);
                j["contentIndex"] = index(e);
                j["id"] = e.tool_call->id;
                j["toolName"] = e.tool_call->name;
                return j;
            } else if constexpr (std::is_same_v<E, AE::ToolCallEnd>) {
                Json j = ev_typed("toolcall_end", 2);
                j["contentIndex"] = index(e);
                // The bare call: no "type" key, unlike a tool-call block.
                j["toolCall"] = e.tool_call->to_json();
                return j;
            } else if constexpr (std::is_same_v<E, AE::Done>) {
                // Neither this object nor the one for "error" has a "contentIndex", so readers
                // must not look for one before they know the type.
                Json j = ev_typed("done", 2);
                j["reason"] = std::string(e.reason.name());
                j["message"] = e.message->to_json();
                return j;
            } else {
                static_assert(std::is_same_v<E, AE::Error>);
                Json j = ev_typed("error", 2);
                j["reason"] = std::string(e.reason.name());
                // The key is "error" where "done" has "message", although both values are built
                // with to_json.
                j["error"] = e.error->to_json();
                return j;
            }
        },
        event.variant());
}

Event agent_settled() { return ev_typed("agent_settled", 0); }

Event event_lag(std::uint64_t skipped) {
    Event j = ev_typed("event_lag", 1);
    j["skipped"] = skipped;
    return j;
}

Event bash_execution_update(const std::optional<std::string>& id, const std::string& delta) {
    // Room for 2 is the upper bound; without an id one place stays unused.
    Event j = ev_typed("bash_execution_update", 2);
    // Without an id the key is left out, not set to null: the delta "ok" alone gives
    // {"type":"bash_execution_update","delta":"ok"}.
    if (id) j["id"] = *id;
    j["delta"] = delta;
    return j;
}

}  // namespace ralo_sdk::events
