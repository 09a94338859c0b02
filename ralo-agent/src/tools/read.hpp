#pragma once

// The "read" tool: a window of lines of a text file, cut to the shared
// limits with a notice on how to continue, or a whole image as an
// attachment.

#include "ralo_agent/tool.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace ralo_agent::tools::read {

using tool::Json;
using tool::ToolResult;

// The MIME type of an image recognised by its first bytes (PNG, JPEG, GIF,
// WebP), else none.
std::optional<std::string_view> detect_image_mime(std::string_view head);

class ReadTool final : public tool::AgentTool {
public:
    explicit ReadTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

    std::string_view name() const override { return "read"; }
    std::string description() const override;
    Json parameters() const override;
    // Null "offset" and "limit" count as absent.
    Json prepare_arguments(Json arguments) const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           tool::ToolUpdateFn on_update) const override;

private:
    std::filesystem::path cwd_;
};

}  // namespace ralo_agent::tools::read
