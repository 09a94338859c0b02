#pragma once

// Reading a file whole: a small state or configuration file, or the rest of
// an open file up to a bound.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_runtime {
class CancellationToken;
}

namespace ralo_ai {

// Writes "warning: skipping {path}: {why}" to stderr: the one warning for a
// file the engine found and chose not to use.
void warn_skipping(const std::filesystem::path& path, std::string_view why);

// Writes "warning: ignoring invalid {path}: {why}" to stderr: the one warning
// for a configuration file the engine read and could not use, `why` being
// the reader's error (never a value of the file, which may be a secret).
void warn_ignoring_invalid(const std::filesystem::path& path, std::string_view why);

// The bytes of the regular file at `path`, a small state or configuration
// file for which `max_bytes` is far beyond any real one; none when it is
// missing, a directory or cannot be read. A larger file is not read, nor is
// a FIFO, socket or device opened: a warning naming it goes to stderr
// instead, so a file that is not used says why.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file holds more than the bound. `size` is what was known when the read
// stopped: the file's size, or the bytes read so far once it grew past the
// bound while being read.
struct FileTooLarge : std::exception {
    explicit FileTooLarge(std::uint64_t size) : size(size) {}
    const char* what() const noexcept override { return "file too large"; }
    std::uint64_t size;
};

// The token was cancelled while the file was being read.
struct ReadStopped : std::exception {
    const char* what() const noexcept override { return "read stopped"; }
};

// Appends the rest of the file open at `fd` (from its current offset) to
// `out`, which may then hold at most `max_bytes` in all. A file larger than
// that on disk is refused before anything is read; one that grows while it
// is read is cut off at the bound: neither a huge sparse file nor one still
// being written holds the caller. The token, when given, is looked at before
// every block. Blocking. Throws FileTooLarge, ReadStopped, or
// ralo_runtime::Error holding the system's error text.
void read_rest(int fd, std::string& out, std::uint64_t max_bytes,
               const ralo_runtime::CancellationToken* token = nullptr);

// The whole file at `path`, opened as ralo_runtime::open_for_reading opens
// it (a FIFO or device is refused at once) and read as by `read_rest`.
std::string read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                         const ralo_runtime::CancellationToken* token = nullptr);

// As `read_bounded`, except that nothing at `path` gives none instead of an
// error, for an optional file whose failures the caller reports.
std::optional<std::string> read_bounded_if_present(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                   const ralo_runtime::CancellationToken* token = nullptr);

}  // namespace ralo_ai
