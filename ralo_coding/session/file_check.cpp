#include "ralo_coding/session/file_check.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/random.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace ralo_coding::session::file_check {

namespace {

namespace rj = ralo_runtime::json;

// The header a line holds, if it is one.
std::optional<entry::SessionHeader> header_of(std::string_view line) {
    if (!rj::is_valid_utf8(line)) return std::nullopt;
    try {
        return entry::SessionHeader::parse_line(line);
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
}

// "20261215T004000Z": when something was kept aside, in names that sort by it.
std::string utc_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return stamp;
}

}  // namespace

FileMark mark_of(const struct stat& st) noexcept {
    return FileMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                    static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool is_blank_line(std::string_view line) {
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return ralo_ai::unicode::is_blank(line);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    return true;
}

namespace {

// The header at the start of the file open at `fd`, as `FileEnds` says.
std::optional<entry::SessionHeader> header_at_start(int fd) {
    // Read a block at a time until the first non-blank line has ended: a
    // session file's header is its first line, a few hundred bytes.
    constexpr std::size_t kBlock = 4096;
    std::string text;
    std::size_t line_start = 0;
    for (;;) {
        for (std::size_t end; (end = text.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
            std::string_view line = std::string_view(text).substr(line_start, end - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (rj::is_valid_utf8(line) && is_blank_line(line)) continue;
            return header_of(line);
        }
        if (text.size() >= kHeaderSearchBytes) return std::nullopt;
        const std::size_t at = text.size();
        text.resize(at + kBlock);
        ssize_t n;
        do {
            n = ::pread(fd, text.data() + at, kBlock, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw ralo_runtime::os_error(errno);
        text.resize(at + static_cast<std::size_t>(n));
        if (n == 0) {
            // The file ends inside its first non-blank line, if it has one.
            const std::string_view rest = std::string_view(text).substr(line_start);
            if (rj::is_valid_utf8(rest) && is_blank_line(rest)) return std::nullopt;
            return header_of(rest);
        }
    }
}

bool ends_with_line_feed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ralo_runtime::os_error(errno);
    if (st.st_size == 0) return true;
    char last = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
        if (n == 1) return last == '\n';
        if (n == 0) return true;  // cut meanwhile: nothing left to finish
        if (n < 0 && errno == EINTR) continue;
        throw ralo_runtime::os_error(n < 0 ? errno : EIO);
    }
}

}  // namespace

std::optional<entry::SessionHeader> header_of_text(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        if (!rj::is_valid_utf8(line) || !is_blank_line(line)) return header_of(line);
        start = end + 1;
    }
    return std::nullopt;
}

FileEnds read_ends(const std::filesystem::path& path) {
    ralo_runtime::fs_detail::Fd fd(ralo_runtime::open_for_reading(path));
    FileEnds out;
    out.header = header_at_start(fd.get());
    out.ends_with_line_feed = ends_with_line_feed(fd.get());
    return out;
}

std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path, const struct stat& st) {
    const bool regular = S_ISREG(st.st_mode);
    const std::string prefix = path.filename().string() + ".replaced-" + utc_stamp() + "-";
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path kept = path.parent_path() / (prefix + ralo_runtime::random_hex(3));
        // A second name for a regular file; anything else (a folder, a link,
        // a FIFO), or a file another user owns that may not be linked, is
        // moved aside. Neither ever replaces a name already taken.
        int rc = regular ? ::link(path.c_str(), kept.c_str()) : -1;
        if (rc != 0 && (!regular || (errno != EEXIST && errno != ENOENT))) {
            rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
        }
        if (rc == 0) {
            // What the session file held may be kept; it stays as private as
            // the session file was. Another user's file keeps its mode.
            if (regular && st.st_uid == ::geteuid()) {
                (void)::fchmodat(AT_FDCWD, kept.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
            }
            return kept;
        }
        if (errno == ENOENT) return std::nullopt;  // gone meanwhile: nothing to keep
        if (errno != EEXIST || attempt == 8) {
            throw ralo_runtime::os_error(errno, fmt::format("keep {} as {}", path.string(), kept.string()));
        }
    }
}

}  // namespace ralo_coding::session::file_check
