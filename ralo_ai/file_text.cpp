#include "ralo_ai/file_text.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ralo_ai {

void warn_skipping(const std::filesystem::path& path, std::string_view why) {
    const std::string line = fmt::format("warning: skipping {}: {}\n", ralo_runtime::path_text(path), why);
    std::fputs(line.c_str(), stderr);
}

void warn_ignoring_invalid(const std::filesystem::path& path, std::string_view why) {
    const std::string line = fmt::format("warning: ignoring invalid {}: {}\n", ralo_runtime::path_text(path), why);
    std::fputs(line.c_str(), stderr);
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (path.empty() || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return std::nullopt;
    const auto warn = [&path](const std::string& why) { warn_skipping(path, why); };
    if (!std::filesystem::is_regular_file(status)) {
        // A FIFO, socket or device: never opened, as a read could wait for
        // ever or never end.
        warn("not a regular file");
        return std::nullopt;
    }
    try {
        return read_bounded(path, max_bytes);
    } catch (const FileTooLarge& e) {
        warn(fmt::format("it holds {} bytes, more than the {} such a file may have", e.size, max_bytes));
    } catch (const ralo_runtime::Error&) {
    }
    return std::nullopt;
}

void read_rest(int fd, std::string& out, std::uint64_t max_bytes, const ralo_runtime::CancellationToken* token) {
    // Sized before anything is loaded, so a huge file is refused at once.
    constexpr std::size_t kBlock = 65536;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_bytes) throw FileTooLarge(size);
        // A block beyond the file: each read asks for a whole block, the
        // last one (which finds the end) too, and room for the file alone
        // would have that one double the buffer, copying all read so far.
        out.reserve(out.size() + static_cast<std::size_t>(size) + kBlock);
    }
    for (;;) {
        if (token && token->is_cancelled()) throw ReadStopped();
        const std::size_t at = out.size();
        // One byte past the bound is enough to know the file is over it.
        const std::uint64_t left = max_bytes + 1 - std::min<std::uint64_t>(at, max_bytes);
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
        out.resize(at + room);
        ssize_t n;
        do {
            n = ::read(fd, out.data() + at, room);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int err = errno;
            out.resize(at);
            throw ralo_runtime::os_error(err);
        }
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) return;
        if (out.size() > max_bytes) throw FileTooLarge(out.size());
    }
}

namespace file_text {

// The rest of the file open at `fd`, which it closes, read as by `read_rest`.
std::string read_owned(int fd, std::uint64_t max_bytes, const ralo_runtime::CancellationToken* token) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string text;
    read_rest(fd, text, max_bytes, token);
    return text;
}

}  // namespace file_text

std::string read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                         const ralo_runtime::CancellationToken* token) {
    return file_text::read_owned(ralo_runtime::open_for_reading(path), max_bytes, token);
}

std::optional<std::string> read_bounded_if_present(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                   const ralo_runtime::CancellationToken* token) {
    const int fd = ralo_runtime::open_for_reading(path, ralo_runtime::Missing::none);
    if (fd < 0) return std::nullopt;
    return file_text::read_owned(fd, max_bytes, token);
}

}  // namespace ralo_ai
