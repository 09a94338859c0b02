#include "ralo_agent/tools/file_write.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ralo_agent::tools::file_write {

namespace {

using ralo_runtime::Fd;

int open_retry(const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Writes all bytes and closes; the system error otherwise.
void write_and_close(Fd& fd, std::string_view bytes) {
    ralo_runtime::write_all(fd.get(), bytes);
    const int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) throw ralo_runtime::os_error(errno);
}

// Gives the file open at `fd` back the set-user-ID and set-group-ID bits of
// `mode` that a write took away; where the system does not let this user
// set them, they stay off, as the write left them.
void restore_id_bits(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return;
    if ((mode & ~now.st_mode & (S_ISUID | S_ISGID)) == 0) return;
    if (::fchmod(fd, (now.st_mode & ~07777) | (mode & 07777)) != 0) {
    }
}

void seek(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
}

// Rewrites the file open at `fd` in place, so it keeps its identity and
// everything on it: other names, open descriptors of other programs, flags,
// extended attributes (those the user cannot list too). Running out of room,
// on a full disk or over a file-size limit, fails before any old byte is
// overwritten: the blocks of the new content are reserved first where the
// file system can, then the bytes past the old end are written, and a
// failure up to there cuts the file back to its old size. Only the old bytes
// are then overwritten, which needs no new room. The set-user-ID and
// set-group-ID bits the system clears on a write by a user without the
// right to keep them are given back where the system lets the user set
// them (the owner's own bits).
void write_in_place(Fd fd, std::string_view bytes) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    const auto old_size = static_cast<std::size_t>(st.st_size);
    const auto cut_back = [&] {
        while (::ftruncate(fd.get(), static_cast<off_t>(old_size)) != 0 && errno == EINTR) {
        }
    };
    if (!bytes.empty()) {
        int err;
        do {
            err = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) == 0 ? 0 : errno;
        } while (err == EINTR);
        // Without support for reserving, the order of the writes still
        // keeps the old content whole.
        if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
            cut_back();
            throw ralo_runtime::os_error(err);
        }
    }
    if (bytes.size() > old_size) {
        try {
            seek(fd.get(), old_size);
            ralo_runtime::write_all(fd.get(), bytes.substr(old_size));
        } catch (const ralo_runtime::Error&) {
            cut_back();
            throw;
        }
    }
    seek(fd.get(), 0);
    ralo_runtime::write_all(fd.get(), bytes.substr(0, std::min(bytes.size(), old_size)));
    if (bytes.size() < old_size) {
        while (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
            if (errno != EINTR) throw ralo_runtime::os_error(errno);
        }
    }
    restore_id_bits(fd.get(), st.st_mode);
    write_and_close(fd, {});
}

std::string temp_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format(".{}.ralo-{}-{}-{}", target.filename().string(), ::getpid(), nanos, counter++);
}

// The extended attributes of the file open at `fd`, by name; none when the
// file system keeps none. Empty optional when they cannot be read.
std::optional<std::map<std::string, std::string>> xattrs_of(int fd) {
    std::map<std::string, std::string> out;
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return out;
            return std::nullopt;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return std::nullopt;  // ERANGE: the list grew in between
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.empty()) continue;
        std::string value;
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0) return std::nullopt;
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<std::size_t>(got));
                break;
            }
            if (errno != ERANGE) return std::nullopt;
        }
        out.emplace(name, std::move(value));
    }
    return out;
}

// Gives the file open at `to` exactly the extended attributes of the one at
// `from`: what the new file got from its folder (a default access list, a
// label) and the old one lacks goes. False when that cannot be done.
bool copy_xattrs(int from, int to) {
    const auto want = xattrs_of(from);
    const auto have = xattrs_of(to);
    if (!want || !have) return false;
    for (const auto& [name, value] : *have)
        if (!want->contains(name) && ::fremovexattr(to, name.c_str()) != 0) return false;
    for (const auto& [name, value] : *want) {
        const auto same = have->find(name);
        if (same != have->end() && same->second == value) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// A new file beside `target`, written and renamed over it by `commit`;
// removed again if it never gets there.
class TempBeside {
public:
    // Empty when the folder takes no new file (the reason in `errno`);
    // throws on any other failure.
    static std::optional<TempBeside> make(const std::filesystem::path& target, mode_t mode) {
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
        for (int attempt = 0;; ++attempt) {
            std::filesystem::path tmp = dir / temp_name(target);
            Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd) return TempBeside(target, std::move(tmp), std::move(fd));
            const int err = errno;
            if (err == EEXIST && attempt < 16) continue;
            if (err == EACCES || err == EPERM || err == EROFS) return std::nullopt;
            throw ralo_runtime::os_error(err);
        }
    }
    TempBeside(TempBeside&& other) noexcept
        : target_(std::move(other.target_)), tmp_(std::move(other.tmp_)), fd_(std::move(other.fd_)),
          done_(std::exchange(other.done_, true)) {}
    TempBeside& operator=(TempBeside&&) = delete;
    ~TempBeside() {
        if (!done_) ::unlink(tmp_.c_str());
    }

    int fd() const { return fd_.get(); }

    void write(std::string_view bytes) { ralo_runtime::write_all(fd_.get(), bytes); }

    // Closes the file and renames it over the target.
    void commit() {
        write_and_close(fd_, {});
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw ralo_runtime::os_error(errno);
        done_ = true;
    }

private:
    TempBeside(std::filesystem::path target, std::filesystem::path tmp, Fd fd)
        : target_(std::move(target)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

    std::filesystem::path target_;
    std::filesystem::path tmp_;
    Fd fd_;
    bool done_ = false;
};

// Replaces the file `target` (open at `old_fd`, its status `st`) by a new
// file written beside it that carries its mode, owner and extended
// attributes, renamed over it: the one way to change a running program.
// False, with nothing changed, when such a file cannot be made here; throws
// when writing it fails, the old file whole.
bool replace_by_rename(const std::filesystem::path& target, int old_fd, const struct stat& st,
                       std::string_view bytes) {
    auto tmp = TempBeside::make(target, 0600);
    if (!tmp) return false;
    // The content first: a write by a user without the right to keep them
    // clears the set-user-ID and set-group-ID bits. Then the owner only
    // where the process may give it; the attributes before the mode, as an
    // access list sets the group bits. What could not be carried over shows
    // in the new file's status.
    tmp->write(bytes);
    if (::fchown(tmp->fd(), st.st_uid, st.st_gid) != 0) {
    }
    if (!copy_xattrs(old_fd, tmp->fd())) return false;
    if (::fchmod(tmp->fd(), st.st_mode & 07777) != 0) return false;
    struct stat made {};
    if (::fstat(tmp->fd(), &made) != 0) throw ralo_runtime::os_error(errno);
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid || (made.st_mode & 07777) != (st.st_mode & 07777))
        return false;
    tmp->commit();
    return true;
}

// A file that does not exist yet: written beside its place and renamed
// there, so no reader sees it half written; where the folder takes no new
// file the create reports why.
void create(const std::filesystem::path& target, std::string_view bytes) {
    auto tmp = TempBeside::make(target, 0666);
    if (!tmp) {
        write_in_place(Fd(ralo_runtime::open_for_rewriting(target, ralo_runtime::Existing::keep)), bytes);
        return;
    }
    tmp->write(bytes);
    tmp->commit();
}

}  // namespace

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    ralo_runtime::refuse_nul(path.native());
    // Write where a symbolic link points, so the link itself stays.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A dangling link: creating through it makes its target.
            write_in_place(Fd(ralo_runtime::open_for_rewriting(path, ralo_runtime::Existing::keep)), bytes);
            return;
        }
        create(path, bytes);
        return;
    }
    const std::filesystem::path target = real.get();
    // The file itself decides whether it may be written: opening it for
    // writing asks the system exactly that (mode bits, access list, owner,
    // immutable and append-only flags, a read-only mount), where a rename
    // would ask only the folder. A FIFO is not waited on.
    Fd fd(open_retry(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
    bool running = false;
    if (!fd) {
        const int err = errno;
        if (err == ENXIO) throw ralo_runtime::Error("not a regular file");
        // A program that is running refuses to be opened for writing only
        // after the system has granted the right to write it: it cannot be
        // rewritten in place, but a new file may take its name.
        if (err != ETXTBSY) throw ralo_runtime::os_error(err);
        fd = Fd(open_retry(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
        if (!fd) throw ralo_runtime::os_error(ETXTBSY);
        running = true;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    if (S_ISDIR(st.st_mode)) throw ralo_runtime::os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) throw ralo_runtime::Error("not a regular file");
    // A running program cannot be rewritten in place: a new file takes its
    // name, as a build gives it one, and the program runs on from the old.
    if (running) {
        if (replace_by_rename(target, fd.get(), st, bytes)) return;
        throw ralo_runtime::os_error(ETXTBSY);
    }
    write_in_place(std::move(fd), bytes);
}

}  // namespace ralo_agent::tools::file_write
