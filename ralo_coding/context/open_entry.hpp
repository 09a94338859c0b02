#pragma once

// Opening a project's files and folders so that what is judged is what is
// read: each name is opened once, inside a folder that is already open, and
// every check looks at the opened descriptor (fstat), never at the path
// again. A folder others may write to can have its names swapped at any
// moment; a descriptor keeps naming the file that was opened.

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_coding::open_entry {

// An opened file or folder.
struct Entry {
    std::filesystem::path path;  // the folder's path joined with the name, for messages and listings
    ralo_runtime::Fd fd;         // what the name led to, a symbolic link followed
    struct stat st {};           // of `fd`
    // The owner of the symbolic link the name was, when it was one.
    std::optional<uid_t> link_owner;

    bool is_dir() const noexcept { return S_ISDIR(st.st_mode); }
    bool is_regular() const noexcept { return S_ISREG(st.st_mode); }
};

// What stands at a name: nothing, an opened regular file or folder, or
// something that could not be opened (a link to nowhere, no permission, a
// FIFO, socket or device, which is never opened for reading: "not a regular
// file").
struct Opened {
    std::optional<Entry> entry;
    std::optional<ralo_runtime::Error> error;
    bool dangling = false;  // a symbolic link to nothing

    bool present() const noexcept { return entry || error || dangling; }
};

// Opens `name` (one component, or a relative path whose intermediate
// components are followed) in the folder open at `dir`, whose path is
// `dir_path`. A symbolic link is looked at itself first (its owner), then
// its fixed target is opened. Never waits on a FIFO.
Opened open_in(int dir, const std::filesystem::path& dir_path, std::string_view name);

// The folder open at `dir`'s entry `name` when it is one.
std::optional<Entry> open_dir_in(int dir, const std::filesystem::path& dir_path, std::string_view name);

// Opens the folder at `path` (symbolic links followed); none when it is not
// one or cannot be opened.
std::optional<Entry> open_dir(const std::filesystem::path& path);

// The whole text of an opened regular file, read as far as `max_bytes`;
// none for a folder or a failed read. A larger file is skipped with the
// warning the bounded reader gives ("warning: skipping {path}: it holds ...").
std::optional<std::string> read_text(const Entry& file, std::uint64_t max_bytes);

}  // namespace ralo_coding::open_entry
