#pragma once

// The "grep" tool: searches the files below a directory (or one file) for a
// regular expression or plain text, honouring ignore files, in parallel for
// large trees.

#include "ralo_agent/tool.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::regex {
class Regex;
}

namespace ralo_coding::tools::grep {

using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;

// Why a line of a file is not among the results although it may match.
enum class Skipped {
    no,
    too_long,     // longer than the searcher takes: not searched
    too_complex,  // the pattern engine's limits stopped its search
    not_utf8,     // a matching line that is not valid UTF-8: not shown
    unread,       // the file could not be searched to its end (text: why)
    unread_folder,  // a folder the walk could not read (text: why)
};

// One line taken from a file, or a line that was skipped (with no text), or
// a file the search gave up on or a folder it could not read (line 0, the
// reason as its text).
struct GrepRecord {
    std::string path;  // display path
    std::uint64_t line_number = 0;
    std::string text;  // without "\n", cut to 500 characters
    bool is_match = false;
    bool line_truncated = false;
    Skipped skipped = Skipped::no;
};

// What one search worker took from its run of files.
struct GrepChunk {
    std::vector<GrepRecord> records;
    // The token stopped the worker before its last file's end, short of
    // the limit: files or lines of its run were not searched.
    bool aborted = false;
};

// Folders the walk could not read, by full path, with the reason. Each is
// also an entry of the sorted list of files, where it comes just before the
// files it would have held: it is named only where a match in it could have
// been among the results.
using UnreadFolders = std::map<std::string, std::string>;

// Searches `files` in order until `limit` matches were taken; an entry
// found in `folders` is named instead. Runs on the caller's thread.
GrepChunk search_grep_chunk(const regex::Regex& matcher, const std::vector<std::string>& files,
                            std::size_t begin, std::size_t end, const std::filesystem::path& cwd,
                            std::uint64_t context, std::uint64_t limit,
                            const ralo_runtime::CancellationToken& token, const UnreadFolders* folders = nullptr);

// The whole call, blocking: check, compile, walk, search, format. Failures
// are thrown as ralo_runtime::Error.
ToolResult run_grep(const std::filesystem::path& cwd, const std::filesystem::path& root, const std::string& pattern,
                    const std::optional<std::string>& glob, bool ignore_case, bool literal, std::uint64_t context,
                    std::uint64_t limit, const ralo_runtime::CancellationToken& token);

class GrepTool final : public ralo_agent::tool::AgentTool {
public:
    explicit GrepTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

    std::string_view name() const override { return "grep"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           ralo_agent::tool::ToolUpdateFn on_update) const override;

private:
    std::filesystem::path cwd_;
};

}  // namespace ralo_coding::tools::grep
