#pragma once

// Replacing a file's whole content for the write and edit tools, so that a
// failed write (a full disk, an I/O error) leaves the old content in place.

#include <filesystem>
#include <string_view>

namespace ralo_agent::tools::file_write {

// Writes `bytes` as the content of `path`, following symbolic links to the
// file they name. An existing file is replaced in one rename by a file
// written beside it, keeping its permission bits (and owner, where the
// process may set it); a new file gets the default permissions less the
// umask. Where no file can be made beside it (a directory the process may
// not write to) or the file has further hard links, it is rewritten in
// place instead, in an order that still leaves the old content whole when
// room runs out. Blocking; throws ralo_runtime::Error holding the system's
// error text.
void replace_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ralo_agent::tools::file_write
