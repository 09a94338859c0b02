#pragma once

// Whether a file is replaced by a synced rename or changed in place: by who
// holds it open for what, as the system's leases tell.

#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace ralo_agent::tools::file_write::detail {

// What other programs hold a file open for.
enum class Held {
    by_nobody,    // no other descriptor of it anywhere
    for_reading,  // readers only: a running script, a reader, a read mapping, `tail -f`
    for_writing,  // some program has it open for writing or appending
    unknown,      // no lease can be asked here (not the owner, NFS, FUSE, leases off)
};

// What the file open at `fd` (opened for reading only, this process's only
// descriptor of it) is held for. A write lease is granted only when nobody
// else holds the file; a read lease only when nobody holds it for writing.
// Each lease is given back at once.
Held held_for(int fd);

// Whether a file held so is replaced by a rename: every reader keeps its
// whole old copy, while a program writing the file must go on writing the
// file the name shows. Where nobody can tell, the rename, as most editors
// and `sed -i` do.
bool renamed_when(Held held);

// Another descriptor of the file open at `fd` (which `target` names, of
// status `st`), opened with `flags`; not valid, errno set, when the file
// cannot be opened so or its name now shows another file.
ralo_runtime::Fd reopen(int fd, const std::filesystem::path& target, const struct stat& st, int flags);

}  // namespace ralo_agent::tools::file_write::detail
