#include "ralo_agent/tool.hpp"

namespace ralo_agent::tool {

ToolResult ToolResult::text(std::string_view text) {
    ToolResult r;
    r.content.push_back(ContentBlock::text(std::string(text)));
    return r;
}

ToolDef AgentTool::to_def() const {
    ToolDef def;
    def.name = std::string(name());
    def.description = description();
    def.parameters = parameters();
    return def;
}

}  // namespace ralo_agent::tool
