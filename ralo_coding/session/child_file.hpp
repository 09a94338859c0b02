#pragma once

// Where the session files of a session's child agents (and of a workflow's
// agent steps) are kept, and how a child's file is told from the user's
// sessions in a folder where both sit side by side (files written before
// children got a folder of their own).

#include <filesystem>
#include <string_view>

namespace ralo_coding::session::child_file {

// The custom entry type that marks a child's session file; its data names
// the task and the parent session.
inline constexpr std::string_view kMarkType = "subagent";

// The folder that holds the children of the session file at `parent_file`:
// the file's path without its extension ("…/2026-03-07-14-05-09_ID.jsonl"
// gives "…/2026-03-07-14-05-09_ID"), a name no session listing takes for a
// session file.
std::filesystem::path folder_for(const std::filesystem::path& parent_file);

// Whether the session file at `path` is a child's: its header names a parent
// session and its entries hold a `kMarkType` custom entry. Only as much of
// the file is read as it takes to tell: a child's mark follows at most the
// messages it was given of its parent's conversation, so the first entry of
// any other kind ends the look. A file that cannot be read, or holds no
// session header, is no child's.
bool is_child(const std::filesystem::path& path);

}  // namespace ralo_coding::session::child_file
