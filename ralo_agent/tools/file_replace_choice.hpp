#pragma once

// Whether a file is replaced by a synced rename or changed in place: by
// whether another program has it open for writing, as a read lease tells.

#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace ralo_agent::tools::file_write::detail {

// Whether some program holds a file open for writing.
enum class Held {
    not_for_writing,  // nobody, or readers only: a running script, a reader, a read mapping, `tail -f`
    for_writing,      // some program has it open for writing or appending
    unknown,          // no lease can be asked here (NFS, FUSE, leases turned off)
};

// What the file open at `fd` (opened for reading only, this process's only
// descriptor of it) is held for. A read lease is granted exactly while
// nobody has the file open for writing, and never keeps another program
// from opening it for reading; it is given back at once, and its breaking
// signals nobody.
Held held_for(int fd);

// Whether a file held so is replaced by a rename: every reader keeps its
// whole old copy, while a program writing the file must go on writing the
// file the name shows. Where nobody can tell, the rename, as most editors
// and `sed -i` do.
bool renamed_when(Held held);

// Another descriptor of the file open at `fd` (which `target` names, of
// status `st`), opened with `flags`; not valid, errno set, when the file
// cannot be opened so or its name now shows another file. Waits, as
// ralo_runtime::open_past_leases does, for a lease another program holds
// on it.
ralo_runtime::Fd reopen(int fd, const std::filesystem::path& target, const struct stat& st, int flags);

}  // namespace ralo_agent::tools::file_write::detail
