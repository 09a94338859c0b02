#pragma once

// The "read" tool: a window of lines of a text file, cut to the shared
// limits with a notice on how to continue, or a whole image as an
// attachment.

#include "ralo_agent/tool.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ralo_agent::tools::read {

using tool::Json;
using tool::ToolResult;

// The MIME type of an image recognised by its first bytes (PNG, JPEG, GIF,
// WebP), else none.
std::optional<std::string_view> detect_image_mime(std::string_view head);

// Bounds of one call, far beyond what a text window or an image sent to a
// model needs: a shown line longer than `line_bytes` (a file that grows
// without a line feed, a huge one-line file), more than `read_bytes` read
// to reach the first shown line, or an image file over `image_bytes` ends
// the call with a message naming the path instead of holding or scanning
// without end.
struct ReadLimits {
    std::uint64_t line_bytes = std::uint64_t{16} << 20;  // 16 MiB
    std::uint64_t read_bytes = std::uint64_t{1} << 30;   // 1 GiB
    std::uint64_t image_bytes = std::uint64_t{64} << 20;  // 64 MiB
};

class ReadTool final : public tool::AgentTool {
public:
    explicit ReadTool(std::filesystem::path cwd, ReadLimits limits = {}) : cwd_(std::move(cwd)), limits_(limits) {}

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
    ReadLimits limits_;
};

}  // namespace ralo_agent::tools::read
