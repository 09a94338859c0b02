#pragma once

// How the session store tells whether the file at a session's path is still
// that session's file, and how it keeps what stands there instead before it
// writes the session there again.

#include "ralo_coding/session/entry.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ralo_coding::session::file_check {

// What a path named at one moment: the file (device, inode), its size and
// the time its status last changed. Every write, truncation or link change
// moves that time, so an unchanged mark means nobody touched the file in
// between, up to the clock's tick: a rewrite in place that keeps the size,
// made within the tick of the store's own write, goes unseen.
struct FileMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changed_sec = 0;
    std::int64_t changed_nsec = 0;

    bool same_file(const FileMark& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

FileMark mark_of(const struct stat& st) noexcept;

// Whether a line of a session file holds nothing but white space.
bool is_blank_line(std::string_view line);

// How far `read_start` looks for the header line; far beyond any header
// the store writes.
inline constexpr std::uint64_t kHeaderSearchBytes = std::uint64_t{1} << 20;

// What the start and the end of a file show.
struct FileEnds {
    // The first non-blank line read as a session header, when that line
    // ends within the first `kHeaderSearchBytes` bytes; none when the file
    // holds no such line.
    std::optional<entry::SessionHeader> header;
    // The file is empty or its last byte is a line feed.
    bool ends_with_line_feed = true;
};

// The header of a file's text: its first non-blank line read as a session
// header; none when that line is no header.
std::optional<entry::SessionHeader> header_of_text(std::string_view text);

// `FileEnds` of the regular file at `path` (a symbolic link followed), in
// one open. Errors: the bare OS error of the open or a read, "not a regular
// file" for a FIFO, device or socket.
FileEnds read_ends(const std::filesystem::path& path);

// Keeps what stands at `path` (described by `st`, from lstat) beside it,
// under "{file name}.replaced-{UTC time}-{random}": a name no listing takes
// for a session file. A regular file gets a second name and stays at
// `path` until the caller replaces it, so a crash in between loses nothing;
// anything else (or a file that may not be linked) is moved. A regular
// file kept is made private (0600) when it is the user's. Returns the name,
// or none when nothing is at `path` any more. Error: "keep {path} as
// {name}" over the OS error.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path, const struct stat& st);

}  // namespace ralo_coding::session::file_check
