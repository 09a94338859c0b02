#pragma once

// Internals shared by the state-file sources; not for other components.

#include <sys/types.h>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"

#include <filesystem>
#include <utility>

namespace ralo_runtime::fs_detail {

// Closes a descriptor when it goes out of scope.
using Fd = ralo_runtime::Fd;

// open(2), retried while interrupted; -1 with errno on failure.
int open_retry(const char* path, int flags, mode_t mode);

// The error of a failed non-blocking open for writing: "not a regular
// file" for a FIFO that has no reader, else the bare OS error.
Error write_open_error(int err);

// Turns O_NONBLOCK off again after an open that only needed it to not wait.
// Throws the bare OS error.
void clear_nonblock(int fd);

// Opens `path` with `flags`, creating it when missing with exactly `mode`
// (forced with fchmod, so the umask does not matter); an existing file is
// opened as it is. Sets `created`. Returns -1 with errno on failure.
int open_creating_exact(const std::filesystem::path& path, int flags, mode_t mode, bool& created);

// Syncs a directory so that a rename or creation inside it survives a
// crash. Throws "sync directory {dir}" over the OS error.
void sync_dir(const std::filesystem::path& dir);

}  // namespace ralo_runtime::fs_detail
