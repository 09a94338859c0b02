#include "ralo_agent/tools/file_write.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ralo_agent::tools::file_write {

namespace {

using ralo_runtime::Fd;
using testing::Step;

std::function<int(Step)>& step_hook() {
    static std::function<int(Step)> hook;
    return hook;
}

// Asks the test hook before the call of `step`; throws the error it names.
void before(Step step) {
    if (const auto& hook = step_hook(); hook)
        if (const int err = hook(step); err != 0) throw ralo_runtime::os_error(err);
}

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

void pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ralo_runtime::os_error(errno);
        }
        if (n == 0) throw ralo_runtime::Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
}

// The bytes of the file open at `fd` from `from` to its end as it is now.
std::string read_from(int fd, std::uint64_t from) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > from)
        out.reserve(static_cast<std::size_t>(st.st_size - from) + (1 << 16));
    std::size_t have = 0;
    for (;;) {
        // Read straight into the string; one more block past the size seen
        // finds the end, or what was appended since.
        if (out.size() - have < (1 << 16)) out.resize(std::max(out.capacity(), have + (1 << 16)));
        const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(from + have));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ralo_runtime::os_error(errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

// Where `a` and `b` first differ (the shorter one's size when one begins
// the other).
std::size_t first_difference(std::string_view a, std::string_view b) {
    constexpr std::size_t kBlock = 1 << 12;
    const std::size_t both = std::min(a.size(), b.size());
    std::size_t at = 0;
    while (at + kBlock <= both && std::memcmp(a.data() + at, b.data() + at, kBlock) == 0) at += kBlock;
    while (at < both && a[at] == b[at]) ++at;
    return at;
}

void truncate_to(int fd, std::uint64_t size) {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) throw ralo_runtime::os_error(errno);
}

void data_sync(int fd) {
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) throw ralo_runtime::os_error(errno);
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

// Writes all of `bytes` to `fd`: 0, or the errno of the failure.
int write_errno(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int sync_errno(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The file-size limit of this process, when it has one.
std::optional<std::uint64_t> size_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

// ---- The engine's own folder for what a change of a file needs kept:
// copies of old bytes, cross-process locks, notes of temporary names.

std::atomic<bool>& no_unnamed_files() {
    static std::atomic<bool> flag{false};
    return flag;
}

// An unnamed file in the folder open at `dir`; -1 with errno set otherwise.
int open_unnamed(int dir, int flags, mode_t mode) {
    if (no_unnamed_files()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    for (;;) {
        const int fd = ::openat(dir, ".", O_TMPFILE | flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Whether an unnamed file cannot be made there, as opposed to not at all.
bool no_unnamed(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

std::filesystem::path state_root() {
    const auto home = ralo_runtime::home_dir();
    return home ? *home / ".ralo" / "agent" / "file-changes" : std::filesystem::path();
}

// The file's identity, as the engine's own files about it are named.
std::string identity(const struct stat& st) { return fmt::format("{}-{}", st.st_dev, st.st_ino); }

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

int self_counter() {
    static std::atomic<int> n{0};
    return n.fetch_add(1);
}

// A note in the engine's folder of a temporary name this process may leave
// in a user's folder, held (flock) while the name may exist; a later change
// removes the name when the note is no longer held, as its process ended.
class Note {
public:
    Note() = default;
    static Note make(const std::filesystem::path& temp) {
        Note n;
        const auto dir = state_folder("pending");
        if (!dir) return n;
        // The time in the name keeps apart processes of one number in
        // different PID namespaces that share the home folder.
        n.path_ = *dir / fmt::format("{}-{}-{}", ::getpid(), self_counter(),
                                     std::chrono::steady_clock::now().time_since_epoch().count());
        n.fd_ = Fd(open_retry(n.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!n.fd_) {
            n.path_.clear();
            return n;
        }
        while (::flock(n.fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
        }
        try {
            ralo_runtime::write_all(n.fd_.get(), temp.native());
        } catch (const ralo_runtime::Error&) {
        }
        return n;
    }
    Note(Note&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
    Note& operator=(Note&& o) noexcept {
        drop();
        path_ = std::move(o.path_);
        o.path_.clear();
        fd_ = std::move(o.fd_);
        return *this;
    }
    ~Note() { drop(); }

    void drop() noexcept {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
        fd_.reset();
    }

private:
    std::filesystem::path path_;
    Fd fd_;
};

// Removes the temporary names that engine processes which ended no longer
// hold: a note nobody holds any more (or, where the folder takes no locks,
// whose process is gone) names a file only a killed change left.
void sweep_notes() {
    const std::filesystem::path dir = state_root() / "pending";
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing) return;
    while (const dirent* e = ::readdir(listing.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Fd fd(::openat(::dirfd(listing.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) continue;
        const pid_t pid = static_cast<pid_t>(std::atoll(name.c_str()));
        if (pid == ::getpid()) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR || alive(pid)) continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
        const std::string temp = read_from(fd.get(), 0);
        struct stat left {};
        // Only a file of the engine's user and of the name a change gives
        // its temporary files.
        if (!temp.empty() && temp.find(".ralo-tmp-") != std::string::npos && ::lstat(temp.c_str(), &left) == 0 &&
            S_ISREG(left.st_mode) && left.st_uid == ::geteuid())
            ::unlink(temp.c_str());
        ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
    }
}

constexpr std::string_view kCopyMark = "-from-byte-";
constexpr std::string_view kUnfinishedMark = ".unfinished-";

// What a change killed part way left of the file `st`: its whole copy of
// the old bytes in the engine's folder (unfinished ones do not count: the
// file was not touched before its copy was whole; those of processes that
// ended are removed).
struct LeftCopy {
    std::filesystem::path path;
    std::uint64_t from = 0;
    std::uint64_t size = 0;
};

std::optional<LeftCopy> stopped_change(const struct stat& file) {
    const std::filesystem::path dir = state_root() / "copies";
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing) return std::nullopt;
    const std::string prefix = identity(file) + std::string(kCopyMark);
    std::optional<LeftCopy> found;
    while (const dirent* e = ::readdir(listing.get())) {
        std::string_view name = e->d_name;
        if (const auto mark = name.find(kUnfinishedMark); mark != std::string_view::npos) {
            const pid_t pid = static_cast<pid_t>(std::atoll(std::string(name.substr(mark + kUnfinishedMark.size())).c_str()));
            if (pid != ::getpid() && !alive(pid)) ::unlinkat(::dirfd(listing.get()), e->d_name, 0);
            continue;
        }
        if (found || !name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
        std::uint64_t from = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), from);
        if (ec != std::errc() || end != name.data() + name.size() || name.empty()) continue;
        struct stat copy {};
        if (::fstatat(::dirfd(listing.get()), e->d_name, &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode))
            continue;
        found = LeftCopy{dir / e->d_name, from, static_cast<std::uint64_t>(copy.st_size)};
    }
    return found;
}

// `text` quoted for a POSIX shell.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void refuse_if_stopped(const std::filesystem::path& target, const struct stat& st) {
    const auto left = stopped_change(st);
    if (!left) return;
    const std::string copy = shell_quoted(left->path.native());
    const std::string file = shell_quoted(target.native());
    throw ralo_runtime::Error(fmt::format(
        "An earlier change of this file was stopped part way, so the file may hold a mix of its old and new "
        "content; its old bytes from byte {} to its old end are kept in {}. Nothing was changed. To put the old "
        "content back, run: dd if={} of={} bs=1M seek={} oflag=seek_bytes conv=notrunc,fsync status=none && "
        "truncate -s {} {} && rm {}",
        left->from, left->path.native(), copy, file, left->from, left->from + left->size, file, copy));
}

// The copy of a file's old bytes from `from` on, kept while the file is
// changed in place, in the engine's own folder and named by the file's
// identity, so that it never shows in the user's folder and blocks a
// change of the file under any of its names. Written under a name that
// says it is unfinished, synced and only then given its name; removed once
// the new content is synced, left where the process is killed in between.
class Backup {
public:
    // Empty when the engine has no folder to keep it in.
    static std::optional<Backup> make(const struct stat& st, std::uint64_t from, std::string_view old_bytes) {
        const auto folder = state_folder("copies");
        if (!folder) return std::nullopt;
        Fd dir(open_retry(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dir) return std::nullopt;
        const std::string name = fmt::format("{}{}{}", identity(st), kCopyMark, from);
        const std::string unfinished = fmt::format("{}{}{}", name, kUnfinishedMark, ::getpid());
        const auto room = [&](int err) {
            if (!no_room(err)) return ralo_runtime::os_error(err);
            return ralo_runtime::Error(fmt::format(
                "{}: there is no room in {} for the copy of the {} bytes the change would overwrite, which is kept "
                "until the new content is written. The file was not changed",
                ralo_runtime::os_error_text(err), folder->native(), old_bytes.size()));
        };
        before(Step::backup_open);
        Fd fd(::openat(dir.get(), unfinished.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            const int err = errno;
            if (err == EACCES || err == EPERM || err == EROFS) return std::nullopt;
            throw room(err);
        }
        Backup b(std::move(dir), std::move(*folder), name, unfinished);
        before(Step::backup_write);
        if (const int err = write_errno(fd.get(), old_bytes); err != 0) throw room(err);
        before(Step::backup_sync);
        if (const int err = sync_errno(fd.get()); err != 0) throw room(err);
        before(Step::backup_name);
        if (::renameat(b.dir_.get(), unfinished.c_str(), b.dir_.get(), name.c_str()) != 0)
            throw ralo_runtime::os_error(errno);
        b.named_ = true;
        ralo_runtime::sync_fd(b.dir_.get());
        return b;
    }
    Backup(Backup&& o) noexcept
        : dir_(std::move(o.dir_)), folder_(std::move(o.folder_)), name_(std::move(o.name_)),
          unfinished_(std::move(o.unfinished_)), named_(o.named_), kept_(std::exchange(o.kept_, true)) {}
    Backup& operator=(Backup&&) = delete;
    ~Backup() {
        if (!kept_) ::unlinkat(dir_.get(), (named_ ? name_ : unfinished_).c_str(), 0);
    }

    std::filesystem::path path() const { return folder_ / name_; }

    // The copy stays: the file could not be put back.
    void keep() { kept_ = true; }

    // Removes the copy; throws when it stays.
    void remove() {
        kept_ = true;
        before(Step::backup_remove);
        if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) throw ralo_runtime::os_error(errno);
    }

private:
    Backup(Fd dir, std::filesystem::path folder, std::string name, std::string unfinished)
        : dir_(std::move(dir)), folder_(std::move(folder)), name_(std::move(name)), unfinished_(std::move(unfinished)) {}
    Fd dir_;
    std::filesystem::path folder_;
    std::string name_;
    std::string unfinished_;
    bool named_ = false;
    bool kept_ = false;
};

// Changes the file open at `fd` (read and write; write only where the user
// may not read it, and then without a copy) in place, so it keeps its
// identity and everything on it: other names, open descriptors of other
// programs, flags, extended attributes (those the user cannot list too).
//
// Only the bytes from the first that differs are rewritten; a copy of the
// old ones is kept in the engine's folder until the new content is synced
// (none where the engine has no folder of its own). Room is checked before
// the file is touched: the file-size limit, then the blocks
// of the new content, reserved where the file system can; the bytes past the
// old end go first, so that a disk that cannot reserve fills up before an
// old byte is overwritten. Any failure once the file is touched puts the old
// bytes and length back from memory before the error goes up, saying what
// the file holds. The set-user-ID and set-group-ID bits the system clears on
// a write by a user without the right to keep them are given back where the
// system lets the user set them (the owner's own bits).
void write_in_place(Fd fd, bool readable, std::string_view given,
                    std::optional<ReadBefore> read) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    std::string old;
    std::string with_appended;
    std::string_view bytes = given;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t from = 0;
    std::optional<Backup> backup;
    // Lines another program appends while the copy is made are seen after
    // it, and the copy made again; an appender that never pauses gets a few
    // rounds only.
    for (int round = 0;; ++round) {
        if (readable) {
            old = read_from(fd.get(), 0);
            size = old.size();
            bytes = given;
            // What another program appended since the caller read the file
            // follows the new content.
            if (read) {
                if (size < read->size || read_before(std::string_view(old).substr(0, read->size)).hash != read->hash)
                    throw ralo_runtime::Error("The file was changed since it was read; nothing was written");
                if (size > read->size) {
                    with_appended.clear();
                    with_appended.reserve(given.size() + size - read->size);
                    with_appended.append(given).append(std::string_view(old).substr(read->size));
                    bytes = with_appended;
                }
            }
            from = first_difference(old, bytes);
            if (from == size && bytes.size() == size) return;  // nothing changes
        }
        // Over the limit a write would stop part way, and the old bytes
        // could not be put back.
        if (const auto limit = size_limit(); limit && std::max<std::uint64_t>(size, bytes.size()) > *limit)
            throw ralo_runtime::os_error(EFBIG);
        if (!readable) break;
        backup.reset();
        if (auto made = Backup::make(st, from, std::string_view(old).substr(from)))
            backup.emplace(std::move(*made));
        struct stat now {};
        if (round == 3 || ::fstat(fd.get(), &now) != 0 || static_cast<std::uint64_t>(now.st_size) == size) break;
        backup.reset();
    }
    std::uint64_t new_size = bytes.size();
    if (new_size > size) {
        before(Step::reserve);
        int err;
        do {
            err = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                              static_cast<off_t>(new_size - size)) == 0
                      ? 0
                      : errno;
        } while (err == EINTR);
        // Without support for reserving, the order of the writes still
        // keeps the old content whole when room runs out.
        if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
            // What was reserved past the end goes again.
            try {
                truncate_to(fd.get(), size);
            } catch (const ralo_runtime::Error&) {
            }
            throw ralo_runtime::os_error(err);
        }
    }
    try {
        const std::uint64_t past = std::max(from, size);
        if (new_size > past) {
            before(Step::write_past_end);
            // Lines appended since the copy was made follow the new content
            // rather than being written over.
            struct stat now {};
            if (readable && ::fstat(fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > size) {
                std::string longer(bytes);
                longer += read_from(fd.get(), size);
                with_appended = std::move(longer);
                bytes = with_appended;
                new_size = bytes.size();
            }
            pwrite_all(fd.get(), bytes.substr(past), past);
        }
        if (from < std::min(size, new_size)) {
            before(Step::overwrite);
            pwrite_all(fd.get(), bytes.substr(from, std::min(size, new_size) - from), from);
        }
        if (new_size < size) {
            // Lines another program appended while this ran follow the new
            // content rather than being cut away.
            before(Step::cut);
            std::string late = readable ? read_from(fd.get(), size) : std::string();
            if (!late.empty()) pwrite_all(fd.get(), late, new_size);
            truncate_to(fd.get(), new_size + late.size());
        }
        before(Step::sync);
        data_sync(fd.get());
    } catch (const ralo_runtime::Error& e) {
        if (!readable) throw;
        try {
            pwrite_all(fd.get(), std::string_view(old).substr(from), from);
            truncate_to(fd.get(), size);
            data_sync(fd.get());
        } catch (const ralo_runtime::Error&) {
            if (!backup)
                throw ralo_runtime::Error(e.message() +
                                          ". The file could not be put back and may hold a mix of its old and new "
                                          "content");
            backup->keep();
            throw ralo_runtime::Error(fmt::format(
                "{}. The file could not be put back and may hold a mix of its old and new content; its old bytes "
                "from byte {} on are kept in {}",
                e.message(), from, backup->path().native()));
        }
        throw ralo_runtime::Error(e.message() + ". The file keeps its old content");
    }
    restore_id_bits(fd.get(), st.st_mode);
    if (backup) {
        try {
            backup->remove();
        } catch (const ralo_runtime::Error& e) {
            throw ralo_runtime::Error(fmt::format(
                "The file holds its new content, but the copy of its old bytes, {}, could not be removed: {}",
                backup->path().native(), e.message()));
        }
    }
    write_and_close(fd, {});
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


// The inode flags of the file open at `fd` (as lsattr shows them); 0 where
// the file system keeps none, empty when they cannot be read.
std::optional<int> flags_of(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags;
    if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) return 0;
    return std::nullopt;
}

// Whether no other program holds the file open at `fd`, this process's only
// descriptor of it: the system grants a write lease only then. Where it
// grants none (a file system without leases, leases turned off), nobody
// can tell, and the answer is no. The lease is given back at once; should
// another program open the file in that instant, the notice the system
// sends is a signal that stops nothing (SIGURG) rather than SIGIO.
bool held_by_nobody_else(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

std::string temp_name(std::string_view base) {
    return fmt::format(".{}.ralo-tmp-{}-{}", base, ::getpid(), self_counter());
}

// Why a folder takes no new file here, as opposed to a failure to report.
bool takes_no_file(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EEXIST || no_room(err);
}

enum class Renamed { done, not_here };

// Replaces the file `target` (open at `old_fd`, its status `st` as its
// content was read) by a new file written in its folder, unnamed where the
// file system can make one, synced once and renamed over the name; any stop
// leaves the file wholly old or new. The new file must come out as the old
// one was: mode and group, and (`exact` unset) the same extended attributes
// and inode flags as a new file there gets anyway. With `exact` (a running
// program, which cannot be changed in place) the owner and the extended
// attributes the user can read are carried over. `not_here`, with nothing
// changed, when the file cannot be replaced so (its folder takes no new
// file, has no room, something would be lost, or a program changed the
// file meanwhile); throws when writing fails otherwise.
Renamed replace_by_rename(const std::filesystem::path& target, int old_fd, const struct stat& st,
                          std::string_view bytes, bool exact) {
    const std::filesystem::path folder = folder_of(target);
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir) return Renamed::not_here;
    sweep_notes();
    const std::string base = target.filename().string();
    std::string name;  // the new file's temporary name, while it has one
    Note note;
    struct Unname {
        int dir;
        const std::string& name;
        ~Unname() {
            if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
        }
    } unname{dir.get(), name};
    before(Step::temp_open);
    Fd fd(open_unnamed(dir.get(), O_RDWR, 0600));
    if (!fd) {
        if (const int err = errno; !no_unnamed(err)) {
            if (takes_no_file(err)) return Renamed::not_here;
            throw ralo_runtime::os_error(err);
        }
        // A hidden name, noted in the engine's folder first, so that a
        // later change removes it should this process be killed.
        for (int tries = 0; !fd && tries < 8; ++tries) {
            std::string candidate = temp_name(base);
            note = Note::make(folder / candidate);
            fd = Fd(::openat(dir.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd) name = std::move(candidate);
            else if (errno != EEXIST) break;
        }
        if (!fd) {
            if (takes_no_file(errno)) return Renamed::not_here;
            throw ralo_runtime::os_error(errno);
        }
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) throw ralo_runtime::os_error(errno);
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid)
        if (::fchown(fd.get(), exact ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) != 0) return Renamed::not_here;
    if (exact) {
        if (!copy_xattrs(old_fd, fd.get())) return Renamed::not_here;
    } else {
        const auto had = xattrs_of(old_fd);
        const auto has = xattrs_of(fd.get());
        if (!had || !has || *had != *has) return Renamed::not_here;
        const auto flags_had = flags_of(old_fd);
        const auto flags_has = flags_of(fd.get());
        if (!flags_had || !flags_has || *flags_had != *flags_has) return Renamed::not_here;
    }
    before(Step::temp_write);
    if (const int err = write_errno(fd.get(), bytes); err != 0) {
        if (no_room(err)) return Renamed::not_here;
        throw ralo_runtime::os_error(err);
    }
    // The mode after the content: a write clears the set-user-ID bits.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0 || ::fstat(fd.get(), &made) != 0) return Renamed::not_here;
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid || (made.st_mode & 07777) != (st.st_mode & 07777))
        return Renamed::not_here;
    before(Step::temp_sync);
    if (const int err = sync_errno(fd.get()); err != 0) {
        if (no_room(err)) return Renamed::not_here;
        throw ralo_runtime::os_error(err);
    }
    // A program that opened and changed the file since it was read, or put
    // another file at its name, is not overwritten unseen: the change is
    // then made in place, which looks at the file again.
    struct stat now {};
    struct stat named {};
    if (::fstat(old_fd, &now) != 0 || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || now.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != st.st_ctim.tv_nsec || ::fstatat(dir.get(), base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return Renamed::not_here;
    if (name.empty()) {
        // An unnamed file takes a hidden name first (a rename needs one),
        // noted as above, for the instant before the rename.
        const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
        for (int tries = 0; name.empty() && tries < 8; ++tries) {
            std::string candidate = temp_name(base);
            note = Note::make(folder / candidate);
            before(Step::temp_link);
            if (::linkat(AT_FDCWD, self.c_str(), dir.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                name = std::move(candidate);
            else if (errno != EEXIST) return Renamed::not_here;
        }
        if (name.empty()) return Renamed::not_here;
    }
    before(Step::rename);
    if (::renameat(dir.get(), name.c_str(), dir.get(), base.c_str()) != 0) throw ralo_runtime::os_error(errno);
    name.clear();
    return Renamed::done;
}

// A file that does not exist yet: written unnamed in its folder and linked
// to its name once whole, so no reader sees it half written and a process
// killed while writing it leaves nothing. Where the file system makes no
// unnamed file, or someone made the file meanwhile, it is written under a
// hidden temporary name, noted in the engine's folder so that a later
// change removes it should this process be killed, and renamed there;
// where the folder takes no new file the create reports why.
void create(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path folder = folder_of(target);
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir) throw ralo_runtime::os_error(errno);
    Fd fd(open_unnamed(dir.get(), O_WRONLY, 0666));
    if (fd) {
        before(Step::new_write);
        ralo_runtime::write_all(fd.get(), bytes);
        before(Step::new_name);
        const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            write_and_close(fd, {});
            return;
        }
        const int err = errno;
        if (err != EEXIST && err != ENOENT) throw ralo_runtime::os_error(err);
    } else if (!no_unnamed(errno)) {
        if (errno != EACCES && errno != EPERM && errno != EROFS) throw ralo_runtime::os_error(errno);
    }
    sweep_notes();
    const std::string base = target.filename().string();
    std::string name;
    Note note;
    for (int tries = 0; !fd && tries < 8; ++tries) {
        std::string candidate = temp_name(base);
        note = Note::make(folder / candidate);
        fd = Fd(::openat(dir.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) name = std::move(candidate);
        else if (errno != EEXIST) break;
    }
    if (!fd) {
        const int err = errno;
        if (err != EACCES && err != EPERM && err != EROFS && err != ENAMETOOLONG) throw ralo_runtime::os_error(err);
        write_in_place(Fd(ralo_runtime::open_for_rewriting(target, ralo_runtime::Existing::keep)), false,
                       bytes, std::nullopt);
        return;
    }
    struct Unname {
        int dir;
        const std::string& name;
        ~Unname() {
            if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
        }
    } unname{dir.get(), name};
    before(Step::new_write);
    ralo_runtime::write_all(fd.get(), bytes);
    write_and_close(fd, {});
    before(Step::new_name);
    if (::renameat(dir.get(), name.c_str(), dir.get(), base.c_str()) != 0) throw ralo_runtime::os_error(errno);
    name.clear();
}

}  // namespace

ReadBefore read_before(std::string_view content) {
    return ReadBefore{content.size(), std::hash<std::string_view>{}(content)};
}

void refuse_stopped_change(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    refuse_if_stopped(real ? std::filesystem::path(real.get()) : path, st);
}

void testing::set_step_hook(std::function<int(Step)> hook) { step_hook() = std::move(hook); }

void testing::set_no_unnamed_files(bool on) { no_unnamed_files() = on; }

void replace_contents(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<ReadBefore> read) {
    ralo_runtime::refuse_nul(path.native());
    // Write where a symbolic link points, so the link itself stays.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A dangling link: creating through it makes its target.
            write_in_place(Fd(ralo_runtime::open_for_rewriting(path, ralo_runtime::Existing::keep)), false,
                           bytes, std::nullopt);
            return;
        }
        create(path, bytes);
        return;
    }
    const std::filesystem::path target = real.get();
    // The file itself decides whether it may be written: opening it for
    // writing asks the system exactly that (mode bits, access list, owner,
    // immutable and append-only flags, a read-only mount), where a rename
    // would ask only the folder. A FIFO is not waited on. Its old bytes are
    // read through the same descriptor; a file the user may write but not
    // read is changed in place without a copy of them.
    constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    Fd fd(open_retry(target.c_str(), O_RDWR | kFlags, 0));
    bool readable = static_cast<bool>(fd);
    if (!fd && errno == EACCES) fd = Fd(open_retry(target.c_str(), O_WRONLY | kFlags, 0));
    bool running = false;
    if (!fd) {
        const int err = errno;
        if (err == ENXIO) throw ralo_runtime::Error("not a regular file");
        // A program that is running refuses to be opened for writing only
        // after the system has granted the right to write it: it cannot be
        // rewritten in place, but a new file may take its name.
        if (err != ETXTBSY) throw ralo_runtime::os_error(err);
        fd = Fd(open_retry(target.c_str(), O_RDONLY | kFlags, 0));
        if (!fd) throw ralo_runtime::os_error(ETXTBSY);
        running = true;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    if (S_ISDIR(st.st_mode)) throw ralo_runtime::os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) throw ralo_runtime::Error("not a regular file");
    refuse_if_stopped(target, st);
    // A running program cannot be rewritten in place: a new file takes its
    // name, as a build gives it one, and the program runs on from the old.
    if (running) {
        if (replace_by_rename(target, fd.get(), st, bytes, true) == Renamed::done) return;
        throw ralo_runtime::os_error(ETXTBSY);
    }
    // An ordinary file (one name, the user's own, no set-ID bit, nothing a
    // new file would lack, held open by no other program) is replaced by a
    // new file renamed over it: any stop leaves it wholly old or new, and
    // nothing is left behind. Any other file is changed in place, so that
    // it stays the file it was (its other names, its owner, what another
    // program holding it sees), with a copy of what is overwritten.
    if (readable && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & (S_ISUID | S_ISGID)) == 0) {
        const std::string old = read_from(fd.get(), 0);
        struct stat as_read {};
        if (::fstat(fd.get(), &as_read) != 0) throw ralo_runtime::os_error(errno);
        std::string with_appended;
        std::string_view out = bytes;
        if (read) {
            if (old.size() < read->size || read_before(std::string_view(old).substr(0, read->size)).hash != read->hash)
                throw ralo_runtime::Error("The file was changed since it was read; nothing was written");
            // What another program appended since the caller read the file
            // follows the new content.
            if (old.size() > read->size) {
                with_appended.reserve(bytes.size() + old.size() - read->size);
                with_appended.append(bytes).append(std::string_view(old).substr(read->size));
                out = with_appended;
            }
        }
        if (old == out) return;  // nothing changes
        if (const auto limit = size_limit(); limit && std::max<std::uint64_t>(old.size(), out.size()) > *limit)
            throw ralo_runtime::os_error(EFBIG);
        if (static_cast<std::uint64_t>(as_read.st_size) == old.size() && held_by_nobody_else(fd.get()) &&
            replace_by_rename(target, fd.get(), as_read, out, false) == Renamed::done)
            return;
    }
    write_in_place(std::move(fd), readable, bytes, read);
}

std::optional<std::filesystem::path> state_folder(std::string_view part) {
    const std::filesystem::path root = state_root();
    if (root.empty()) return std::nullopt;
    std::filesystem::path dir = root / part;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    try {
        ralo_runtime::create_dir_all(dir, 0700);
    } catch (const ralo_runtime::Error&) {
        return std::nullopt;
    }
    return dir;
}

}  // namespace ralo_agent::tools::file_write
