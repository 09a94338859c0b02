#pragma once

// The folders above a folder as the system holds them: walked up by ".."
// from an opened folder, told apart by device and inode, never read off a
// name. The working directory, the checkout and the trust lineage are all
// judged on these folders.

#include "ralo_coding/context/open_entry.hpp"

#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::lineage {

// Whether two stats are of the same file or folder (device and inode): the
// one comparison by which folders are told apart, whatever they are called.
bool same_file(const struct stat& a, const struct stat& b) noexcept;

// Deepest folder a walk up looks at: as deep as the system lets a path go.
inline constexpr int kMaxDepth = 4096;

// The one walk up the folders the system holds: from the folder open at
// `fd`, each folder above it is opened by ".." from the one below (for
// reading where allowed, else only to name it) and handed to `visit` with
// its stat, the nearest first, until the root (whose ".." is itself) was
// handed or `visit` returns false. A link or a mount above is not undone by
// spelling. False when a ".." could not be opened or more than kMaxDepth
// folders were passed: the folders above are then not all known.
bool walk_up(int fd, const std::function<bool(ralo_runtime::Fd, const struct stat&)>& visit);

// The path the system gives for the folder open at `fd` (none when it
// gives none, as without /proc or for a removed folder).
std::optional<std::string> resolved_path(int fd);

// The folder open at `fd` and every folder above it (walk_up), the root
// first and the folder itself last, each on the way of the next: the folders
// the system holds, whatever name led to the folder. The folder is called
// `path`; those above by the path the system gives for it (resolved_path)
// when that has as many parents as were found, else by `path` followed by
// "..". Their `holder` stays empty: each one's holder is the entry before
// it. None when the folders above are not all known.
std::optional<std::vector<open_entry::Entry>> of(ralo_runtime::Fd fd, const std::string& path);

}  // namespace ralo_coding::lineage
