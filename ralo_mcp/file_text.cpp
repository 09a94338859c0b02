#include "ralo_mcp/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_mcp {

namespace {
constexpr std::size_t kMaxFileBytes = 64U * 1024U * 1024U;

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};
}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw ralo_runtime::os_error(errno);
    }
    const FdCloser closer{fd};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxFileBytes) throw ralo_runtime::Error("file too large");
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ralo_runtime::os_error(errno);
        }
    }
    if (!ralo_runtime::json::is_valid_utf8(text)) throw ralo_runtime::Error("stream did not contain valid UTF-8");
    return text;
}

std::filesystem::path with_extension_replaced(const std::filesystem::path& path, const std::string& extension) {
    std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name += '.';
    } else {
        name.erase(dot + 1);
    }
    name += extension;
    return path.parent_path() / name;
}

}  // namespace ralo_mcp
