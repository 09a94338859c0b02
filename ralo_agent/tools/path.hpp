#pragma once

// The path rule of the file and search tools: "~" expansion, absolute paths
// kept, anything else joined to the tool's working directory. Nothing is
// normalised or confined: the model may reach any file the process may.

#include <filesystem>
#include <string_view>

namespace ralo_agent::tools::path {

// `path` as the tool acts on it. Only a first component of exactly "~" is
// expanded (to HOME, else the account database's home); "~user" and a "~"
// elsewhere stay as written. A path holding a NUL byte is refused
// (ralo_runtime::refuse_nul): the system would act on the part before it.
std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view path);

}  // namespace ralo_agent::tools::path
