#pragma once

// The ten events through which the agent loop reports a run.

#include "ralo_agent/message.hpp"
#include "ralo_agent/tool.hpp"

#include "ralo_ai/event.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_agent::events {

using message::AgentMessage;
using ralo_ai::types::ToolResultMessage;
using tool::Json;
using tool::ToolResult;

// One step of a run, handed by value to the run's event sink. Every event
// owns its data; nothing in it is shared with the loop.
class AgentEvent {
public:
    struct AgentStart {};
    struct AgentEnd {
        std::vector<AgentMessage> messages;  // everything the run added
    };
    struct TurnStart {};
    struct TurnEnd {
        AgentMessage message;  // the turn's reply
        std::vector<ToolResultMessage> tool_results;
    };
    struct MessageStart {
        AgentMessage message;
    };
    // Only the streamed event, not the growing message: a consumer that
    // wants the message applies the events itself. Held on the heap (and
    // never changed), so copies of the event share it.
    struct MessageUpdate {
        std::shared_ptr<const ralo_ai::event::AssistantEvent> assistant_message_event;
    };
    struct MessageEnd {
        AgentMessage message;
    };
    struct ToolExecutionStart {
        std::string tool_call_id;
        std::string tool_name;
        Json args;  // as the model gave them
    };
    struct ToolExecutionUpdate {
        std::string tool_call_id;
        std::string tool_name;
        Json args;  // the prepared arguments
        ToolResult partial_result;
    };
    struct ToolExecutionEnd {
        std::string tool_call_id;
        std::string tool_name;
        ToolResult result;
        bool is_error = false;  // the call's flag, which the tool-result message carries
    };
    using Variant = std::variant<AgentStart, AgentEnd, TurnStart, TurnEnd, MessageStart, MessageUpdate, MessageEnd,
                                 ToolExecutionStart, ToolExecutionUpdate, ToolExecutionEnd>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, AgentEvent>)
    AgentEvent(T&& e) : v_(std::forward<T>(e)) {}  // NOLINT: an event is its variant

    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }

    // "agent_start", "agent_end", "turn_start", "turn_end", "message_start",
    // "message_update", "message_end", "tool_execution_start",
    // "tool_execution_update" or "tool_execution_end".
    std::string_view type() const noexcept;
    static const std::array<std::string_view, 10>& type_names() noexcept;

private:
    Variant v_;
};

}  // namespace ralo_agent::events
