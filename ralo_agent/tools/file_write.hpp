#pragma once

// Replacing a file's whole content for the write and edit tools, so that a
// failed write (a full disk, a size limit) leaves the old content in place,
// a file the user protected stays protected, and a written file stays the
// file it was.

#include <filesystem>
#include <string_view>

namespace ralo_agent::tools::file_write {

// Writes `bytes` as the content of `path`, following symbolic links to the
// file they name. An existing file must open for writing, as it would for
// any program of the user's: one the process may not write (its mode, its
// owner, an immutable flag, a read-only mount) is refused with the system's
// error whatever its folder allows, and left as it was. It is rewritten in
// place, so it stays the file it was (its inode, other names, descriptors
// other programs hold, flags, extended attributes, and the set-user-ID and
// set-group-ID bits where the user may set them), in an order that still
// leaves the old content whole when room runs out. A running program, which
// cannot be opened for writing, is replaced in one rename by a file written
// beside it that carries its permission bits, owner and the extended
// attributes the user can read. A new file is written beside its place and
// renamed there, with the default permissions less the umask.
// Blocking; throws ralo_runtime::Error holding the system's error text.
void replace_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ralo_agent::tools::file_write
