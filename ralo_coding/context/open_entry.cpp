#include "ralo_coding/context/open_entry.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

namespace ralo_coding::open_entry {

namespace fs = std::filesystem;
using ralo_runtime::Error;
using ralo_runtime::Fd;

namespace {

// Read only, never made the controlling terminal, and never waiting for a
// FIFO's writer in the open itself.
constexpr int kEntryReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int openat_entry(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The entry of a descriptor just opened: a regular file or a folder, with
// blocking reads again; anything else is refused.
Opened opened_entry(Fd fd, fs::path path, std::optional<uid_t> link_owner) {
    Opened out;
    Entry e;
    e.path = std::move(path);
    e.link_owner = link_owner;
    if (::fstat(fd.get(), &e.st) != 0) {
        out.error = ralo_runtime::os_error(errno);
        return out;
    }
    if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
        out.error = Error("not a regular file");
        return out;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        out.error = ralo_runtime::os_error(errno);
        return out;
    }
    e.fd = std::move(fd);
    out.entry = std::move(e);
    return out;
}

Opened open_failure(int err) {
    Opened out;
    if (err != ENOENT) out.error = ralo_runtime::os_error(err);
    return out;
}

// The name is a symbolic link: its owner is taken from the link itself,
// held open, and its target text (which a link never changes) is opened.
Opened open_link(int dir, const fs::path& path, const char* name) {
    Fd link(openat_entry(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) return open_failure(errno);
    struct stat lst {};
    if (::fstat(link.get(), &lst) != 0) return open_failure(errno);
    // Replaced by something else between the two opens: judge nothing.
    if (!S_ISLNK(lst.st_mode)) return open_failure(EAGAIN);
    std::vector<char> target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1);
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return open_failure(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return open_failure(ENAMETOOLONG);
    target[static_cast<std::size_t>(n)] = '\0';
    // A relative target is read from the folder the link lies in, as the
    // system reads it; an absolute one ignores `dir`.
    Fd fd(openat_entry(dir, target.data(), kEntryReadFlags));
    if (!fd) {
        // A link to nowhere still stands at the name.
        Opened out;
        if (errno == ENOENT) {
            out.dangling = true;
        } else {
            out.error = ralo_runtime::os_error(errno);
        }
        return out;
    }
    return opened_entry(std::move(fd), path, lst.st_uid);
}

}  // namespace

Opened open_in(int dir, const fs::path& dir_path, std::string_view name) {
    const std::string n(name);
    const fs::path path = dir_path / n;
    Fd fd(openat_entry(dir, n.c_str(), kEntryReadFlags | O_NOFOLLOW));
    if (fd) return opened_entry(std::move(fd), path, std::nullopt);
    if (errno == ELOOP) return open_link(dir, path, n.c_str());
    return open_failure(errno);
}

std::optional<Entry> open_dir_in(int dir, const fs::path& dir_path, std::string_view name) {
    Opened opened = open_in(dir, dir_path, name);
    if (opened.entry && opened.entry->is_dir()) return std::move(opened.entry);
    return std::nullopt;
}

std::optional<Entry> open_dir(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    Fd fd(openat_entry(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!fd) return std::nullopt;
    Entry e;
    if (::fstat(fd.get(), &e.st) != 0) return std::nullopt;
    e.path = path;
    e.fd = std::move(fd);
    return e;
}

std::optional<std::string> read_text(const Entry& file, std::uint64_t max_bytes) {
    if (!file.is_regular()) return std::nullopt;
    std::string text;
    try {
        // From the start, whoever read this descriptor before.
        if (::lseek(file.fd.get(), 0, SEEK_SET) < 0) return std::nullopt;
        ralo_ai::read_rest(file.fd.get(), text, max_bytes);
    } catch (const ralo_ai::FileTooLarge& e) {
        ralo_ai::warn_skipping(file.path,
                               fmt::format("it holds {} bytes, more than the {} such a file may have", e.size, max_bytes));
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return text;
}

}  // namespace ralo_coding::open_entry
