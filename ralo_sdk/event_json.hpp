#pragma once

// The JSON object of every event a session's subscribers read: the agent
// loop's events, the session's own events, the streamed provider events
// inside "message_update", and the three events of the SDK layer itself.
// The builders keep no state and never fail.

#include "ralo_ai/event.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ralo_sdk::protocol {

// One event: an object whose first key is "type".
using Event = ralo_runtime::json::Value;

}  // namespace ralo_sdk::protocol

namespace ralo_sdk::events {

using protocol::Event;

// The event's object; every variant has one, so the result is always set.
std::optional<Event> session_event_json(const ralo_coding::session_runner::SessionEvent& event);

// The value of "assistantMessageEvent" for one streamed provider event.
ralo_runtime::json::Value assistant_event_json(const ralo_ai::event::AssistantEvent& event);

// {"type":"agent_settled"}
Event agent_settled();
// {"type":"event_lag","skipped":n}
Event event_lag(std::uint64_t skipped);
// {"type":"bash_execution_update","id"?,"delta"}
Event bash_execution_update(const std::optional<std::string>& id, const std::string& delta);

}  // namespace ralo_sdk::events
