#pragma once

// Replacing a file by a new one written in its folder, synced and renamed
// over it; and writing a file that does not exist yet, given its name once
// whole.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

enum class Renamed { done, not_here };

// Replaces the file `target` (open at `old_fd`, its status `st` as its
// content was read) by a new file renamed over its name; `not_here`, with
// nothing changed, when the file cannot be replaced so.
Renamed replace_by_rename(const std::filesystem::path& target, int old_fd, const struct stat& st,
                          std::string_view bytes, bool exact);

// Writes the file `target`, which does not exist yet.
void create(const std::filesystem::path& target, std::string_view bytes);

}  // namespace ralo_agent::tools::file_write::detail
