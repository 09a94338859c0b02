#pragma once

// Reading the small JSON files of the MCP client (configuration, capability
// cache, OAuth credentials) whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ralo_mcp {

// Far beyond any real configuration, cache or credential file.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

// The whole file at `path` as UTF-8 text; none when it does not exist.
// Throws the operating system's error for any other failure (a directory, no
// permission), "not a regular file" for a FIFO, socket or device (never
// waited on), "stream did not contain valid UTF-8" for text that is not
// UTF-8, and "file too large" past 64 MiB; the caller adds the context.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// As `read_utf8_file`, for a file already open at `fd` (read from its
// current offset; the caller keeps the descriptor).
std::string read_utf8_fd(int fd);

// The path of a file beside `path` whose name is `path`'s name with its
// extension (the part after the last dot, if any) replaced by `extension`;
// a name without a dot (or only a leading one) gets "." and `extension` appended.
std::filesystem::path with_extension_replaced(const std::filesystem::path& path, const std::string& extension);

}  // namespace ralo_mcp
