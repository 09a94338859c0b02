/*
 * Reads whole files as checked UTF-8, by path or by open descriptor, and derives the names of
 * sibling files. Both readers share one size bound and turn the reader's `FileTooLarge` into the
 * same plain error.
 */
#include "ralo_mcp/file_text.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_mcp {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        // Never waits in the open (a FIFO there is refused) and never loads
        // more than the bound.
        text = ralo_ai::read_bounded_if_present(path, kMaxFileBytes);
    } catch (const ralo_ai::FileTooLarge&) {
        throw ralo_runtime::Error("file too large");
    }
    // An absent file leaves `text` empty and skips the check, so it is returned as none and not as
    // an error.
    if (text && !ralo_runtime::json::is_valid_utf8(*text))
        throw ralo_runtime::Error("stream did not contain valid UTF-8");
    return text;
}

std::string read_utf8_fd(int fd) {
    std::string text;
    try {
        ralo_ai::read_rest(fd, text, kMaxFileBytes);
    } catch (const ralo_ai::FileTooLarge&) {
        throw ralo_runtime::Error("file too large");
    }
    if (!ralo_runtime::json::is_valid_utf8(text)) throw ralo_runtime::Error("stream did not contain valid UTF-8");
    return text;
}

std::filesystem::path with_extension_replaced(const std::filesystem::path& path, const std::string& extension) {
    std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // With "tmp", "mcp.json" gives "mcp.tmp", while "mcp" gives "mcp.tmp" and ".mcp" gives
    // ".mcp.tmp".
    if (dot == std::string::npos || dot == 0) {
        name += '.';
    } else {
        name.erase(dot + 1);
    }
    name += extension;
    return path.parent_path() / name;
}

}  // namespace ralo_mcp
