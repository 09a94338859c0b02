#pragma once

// Instruction files and skills found in the folders above the working
// directory reach the system prompt of every session below them. Another
// local user can put files there (the system temporary folder, a shared
// folder), so there only files that the user running the engine or root
// owns, lying in folders not everyone may write to, are used.

#include <filesystem>
#include <optional>
#include <string>

namespace ralo_coding::planted_files {

// Why the file or folder at `path`, found above the working directory, may
// have been put there by another user: it (or, for a symbolic link, the link
// or what it names) is owned by a user other than the effective user and
// root, or the folder holding it is writable by every user (sticky or not).
// None when neither holds, or when nothing is at `path`.
std::optional<std::string> planted_reason(const std::filesystem::path& path);

// Whether `path` may be used; when not, the warning
// "warning: skipping {path}: {reason}" goes to stderr.
bool usable_above_cwd(const std::filesystem::path& path);

}  // namespace ralo_coding::planted_files
