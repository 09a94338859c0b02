#pragma once

// A directory walker that honours ignore files: ".gitignore" and ".ignore"
// in every directory (a git repository is not required), a repository's
// info/exclude (a submodule's too), the user's global excludes file and the
// ignore files of the directories above the root. A repository's git rules
// (".gitignore" files, info/exclude) end at its top: they never reach into a
// repository nested in it, or above the root past the enclosing repository;
// ".ignore" files apply across repositories and from every directory above
// the root. Hidden entries
// (names starting with ".") are skipped and hidden directories not entered;
// symbolic links are never followed. A directory the walk would enter but
// cannot open, list to its end or enter is reported to the caller, never
// taken for an empty one. The root itself is never filtered.

#include "ralo_runtime/cancel.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace ralo_coding::walk {

// Receives the full path of every regular file ("root/sub/name"); returns
// false to end the walk. In the parallel mode it is called from several
// threads at once.
using FileVisitor = std::function<bool(const std::string& path)>;

// Receives the full path of every directory that could not be read, and
// why ("Permission denied (os error 13)"); its entries are left out. In
// the parallel mode it is called from several threads at once.
using UnreadVisitor = std::function<void(const std::string& path, const std::string& why)>;

// Both walks return false when the token stopped them before every entry
// was seen (not when the visitor ended them).

// One thread, depth first, each directory's entries in listing order.
bool walk_sequential(const std::string& root, const ralo_runtime::CancellationToken& token,
                     const FileVisitor& visit, const UnreadVisitor& unread = {});

// `threads` threads share the directories still to read; they are all joined
// before this returns.
bool walk_parallel(const std::string& root, std::size_t threads, const ralo_runtime::CancellationToken& token,
                   const FileVisitor& visit, const UnreadVisitor& unread = {});

// min(available parallelism, 12), 1 when unknown.
std::size_t default_walk_threads();

}  // namespace ralo_coding::walk
