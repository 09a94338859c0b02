#pragma once

// Reading a small state or configuration file whole.

#include <filesystem>
#include <optional>
#include <string>

namespace ralo_ai {

// The bytes of the regular file at `path`; none when it is missing, not a
// regular file (a directory, a pipe) or cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace ralo_ai
