#pragma once

// The "edit" tool: exact, unique, non-overlapping replacements in one text
// file, all located in the original content with CR LF read as LF. Only the
// matched text changes: every other byte (the byte order mark, the endings
// of other lines) stays, and a newText takes the file's dominant line
// ending. A unified diff is returned.

#include "ralo_agent/tool.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ralo_agent::tools::edit {

using tool::Json;
using tool::ToolResult;

struct Edit {
    std::string old_text;
    std::string new_text;
};

// The content after all edits, each matched in `normalized` (the file's text
// without byte order mark and with CR LF made LF). Throws ralo_runtime::Error
// naming the first edit that is empty, missing, ambiguous or overlapping.
std::string apply_edits(const std::string& normalized, const std::vector<Edit>& edits);

// Bound of one call: the whole file is held in memory several times over
// (as read, with the edits applied, as written), so a file over `file_bytes`
// ends the call with a message naming the path instead of being read, and
// so does one that grows past it while it is read.
struct EditLimits {
    std::uint64_t file_bytes = std::uint64_t{64} << 20;  // 64 MiB
};

class EditTool final : public tool::AgentTool {
public:
    explicit EditTool(std::filesystem::path cwd, EditLimits limits = {}) : cwd_(std::move(cwd)), limits_(limits) {}

    std::string_view name() const override { return "edit"; }
    std::string description() const override;
    Json parameters() const override;
    // "edits" given as JSON text becomes the array; a top-level
    // oldText/newText pair becomes the one edit when there is no other.
    Json prepare_arguments(Json arguments) const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           tool::ToolUpdateFn on_update) const override;

private:
    std::filesystem::path cwd_;
    EditLimits limits_;
};

}  // namespace ralo_agent::tools::edit
