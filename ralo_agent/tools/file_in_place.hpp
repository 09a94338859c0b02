#pragma once

// Changing a file in place, so it stays the file it was, with a copy of the
// bytes it overwrites kept in the engine's folder until the new content is
// synced; and the refusal of a change while a copy a killed change left is
// still there.

#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

// Refuses (throws, giving the command that puts the old bytes back) while a
// change of the file `st` was stopped part way and its copy is kept.
void refuse_if_stopped(const std::filesystem::path& target, const struct stat& st);

// Changes the file open at `fd` (read and write; write only where the user
// may not read it, and then without a copy) in place.
void write_in_place(ralo_runtime::Fd fd, bool readable, std::string_view given, std::optional<ReadBefore> read);

}  // namespace ralo_agent::tools::file_write::detail
