#pragma once

// Whether a file is replaced by a synced rename or changed in place.

namespace ralo_agent::tools::file_write::detail {

// Whether no other program holds the file open at `fd`.
bool held_by_nobody_else(int fd);

}  // namespace ralo_agent::tools::file_write::detail
