#pragma once

// Replacing a file's whole content for the write and edit tools, so that a
// failed write (a full disk, an I/O error) leaves the old content in place
// and a file the user protected stays protected.

#include <filesystem>
#include <string_view>

namespace ralo_agent::tools::file_write {

// Writes `bytes` as the content of `path`, following symbolic links to the
// file they name. An existing file must open for writing, as it would for
// any program of the user's: one the process may not write (its mode, its
// owner, an immutable flag, a read-only mount) is refused with the system's
// error whatever its folder allows, and left as it was. It is then replaced
// in one rename by a file written beside it that carries its permission
// bits, owner and extended attributes (access lists and security labels
// among them); where such a copy cannot be made exactly (no room for a new
// file in the folder, an owner the process may not give, an attribute it
// may not set) or the file has further hard links, it is rewritten in
// place instead, in an order that still leaves the old content whole when
// room runs out. A new file gets the default permissions less the umask.
// Blocking; throws ralo_runtime::Error holding the system's error text.
void replace_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ralo_agent::tools::file_write
