/*
 * Gives an event its type name by using the variant's index to look it up in one constant table.
 */
#include "ralo_agent/events.hpp"

namespace ralo_agent::events {
namespace {

// Order must follow the alternatives of Variant: index 3 is TurnEnd, hence "turn_end".
constexpr std::array<std::string_view, 10> kEventTypes = {
    "agent_start",   "agent_end",      "turn_start",           "turn_end",              "message_start",
    "message_update", "message_end", "tool_execution_start", "tool_execution_update", "tool_execution_end",
};

}  // namespace

std::string_view AgentEvent::type() const noexcept { return kEventTypes[v_.index()]; }
const std::array<std::string_view, 10>& AgentEvent::type_names() noexcept { return kEventTypes; }

}  // namespace ralo_agent::events
