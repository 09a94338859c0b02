#pragma once

// What connects a user's request to the workflow tool: the trigger phrases
// that put a prompt in workflow mode, and the system-prompt section that
// teaches the model the script language.

#include "ralo_coding/settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_coding::workflows::prompt {

// The trigger phrase found in `text` ("use a workflow", "run a workflow",
// "as a workflow", "dynamic workflow", "orbweave"), tried in that order over
// the lower-cased words of the text.
std::optional<std::string_view> workflow_trigger(std::string_view text);

// The authoring section appended to a workflow-mode system prompt.
std::string authoring_prompt(settings::WorkflowSize size, std::uint32_t max_agents, std::uint64_t max_items);

}  // namespace ralo_coding::workflows::prompt
