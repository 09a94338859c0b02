/*
 * Builds text-only results, trims over-deep JSON with a note for the model, and assembles a tool's
 * definition from its virtual getters.
 */
#include "ralo_agent/tool.hpp"

#include <fmt/format.h>

namespace ralo_agent::tool {

ToolResult ToolResult::text(std::string_view text) {
    ToolResult r;
    r.content.push_back(ContentBlock::text(std::string(text)));
    return r;
}

std::optional<ContentBlock> cut_to_store(Json& value, int levels, std::string_view what) {
    // The cut changes `value` in place before the note exists, so a caller that drops the returned
    // note loses data silently.
    if (message::cut_too_deep(value, levels) == 0) return std::nullopt;
    return ContentBlock::text(fmt::format("[{} is nested more than {} levels deep: its deeper parts were replaced by "
                                          "\"{}\".]",
                                          what, levels, message::kTooDeepStandIn));
}

ToolDef AgentTool::to_def() const {
    ToolDef def;
    def.name = std::string(name());
    def.description = description();
    def.parameters = parameters();
    return def;
}

}  // namespace ralo_agent::tool
