#include "ralo_agent/tools/file_write.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

constexpr std::string_view kBackupMark = ".ralo-backup-from-byte-";

// The first byte a copy named `entry` holds, when it is the copy of the old
// bytes of the file named `file_name`.
std::optional<std::uint64_t> backup_of(std::string_view entry, std::string_view file_name) {
    if (!entry.starts_with(file_name)) return std::nullopt;
    entry.remove_prefix(file_name.size());
    if (!entry.starts_with(kBackupMark)) return std::nullopt;
    entry.remove_prefix(kBackupMark.size());
    std::uint64_t from = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), from);
    if (ec != std::errc() || end != entry.data() + entry.size() || entry.empty()) return std::nullopt;
    return from;
}

// The copy a change of `target` stopped part way left beside it, if any: a
// regular file of that name owned by the file's owner or by this user (what
// another user put in a shared folder says nothing about this file).
std::optional<std::pair<std::string, std::uint64_t>> stopped_change(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder_of(target).c_str()));
    struct stat file {};
    if (!dir || ::stat(target.c_str(), &file) != 0) return std::nullopt;
    while (const dirent* e = ::readdir(dir.get())) {
        const auto from = backup_of(e->d_name, name);
        struct stat copy {};
        if (!from || ::fstatat(::dirfd(dir.get()), e->d_name, &copy, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(copy.st_mode) && (copy.st_uid == file.st_uid || copy.st_uid == ::geteuid()))
            return std::make_pair(std::string(e->d_name), *from);
    }
    return std::nullopt;
}

void refuse_if_stopped(const std::filesystem::path& target) {
    const auto left = stopped_change(target);
    if (!left) return;
    throw ralo_runtime::Error(fmt::format(
        "An earlier change of this file was stopped part way: the file may hold a mix of its old and new content, "
        "and its old bytes from byte {} to its old end are kept in {}. Put them back, or remove that copy once the "
        "file is as it should be, before changing the file",
        left->second, left->first));
}

// The file-size limit of this process, when it has one.
std::optional<std::uint64_t> size_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

// The copy of a file's old bytes from `from` on, beside it while it is
// changed in place: made and synced (with its folder) before the file is
// touched, removed once the new content is synced, left where the process
// is killed in between.
class Backup {
public:
    // Empty when the folder takes no new file there.
    static std::optional<Backup> make(const std::filesystem::path& target, std::uint64_t from,
                                      std::string_view old_bytes, const struct stat& st) {
        Fd dir(open_retry(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dir) return std::nullopt;
        std::string name = backup_name(target.filename().string(), from);
        // Written unnamed and given its name once whole and synced, so that
        // a copy found beside a file is always whole; where the file system
        // makes no unnamed file, under its name from the start.
        before(Step::backup_open);
        bool unnamed = true;
        Fd fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            unnamed = false;
            fd = Fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!fd) {
            const int err = errno;
            if (err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG) return std::nullopt;
            throw ralo_runtime::os_error(err);
        }
        Backup b(std::move(dir), std::move(name), unnamed);
        // Its owner's to read and put back, whoever changes the file.
        if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        }
        before(Step::backup_write);
        ralo_runtime::write_all(fd.get(), old_bytes);
        before(Step::backup_sync);
        ralo_runtime::sync_fd(fd.get());
        if (unnamed) {
            const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
            if (::linkat(AT_FDCWD, self.c_str(), b.dir_.get(), b.name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                const int err = errno;
                if (err == ENAMETOOLONG || err == ENOENT) return std::nullopt;
                throw ralo_runtime::os_error(err);
            }
            b.unnamed_ = false;
        }
        ralo_runtime::sync_fd(b.dir_.get());
        return b;
    }
    Backup(Backup&& o) noexcept
        : dir_(std::move(o.dir_)), name_(std::move(o.name_)), unnamed_(o.unnamed_), kept_(std::exchange(o.kept_, true)) {}
    Backup& operator=(Backup&&) = delete;
    ~Backup() {
        if (!kept_ && !unnamed_) ::unlinkat(dir_.get(), name_.c_str(), 0);
    }

    const std::string& name() const { return name_; }

    // The copy stays: the file could not be put back.
    void keep() { kept_ = true; }

    // Removes the copy; throws when it stays.
    void remove() {
        kept_ = true;
        before(Step::backup_remove);
        if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) throw ralo_runtime::os_error(errno);
    }

private:
    Backup(Fd dir, std::string name, bool unnamed) : dir_(std::move(dir)), name_(std::move(name)), unnamed_(unnamed) {}
    Fd dir_;
    std::string name_;
    bool unnamed_;  // not linked to its name (yet)
    bool kept_ = false;
};

// Changes the file open at `fd` (read and write; write only where the user
// may not read it, and then without a copy) in place, so it keeps its
// identity and everything on it: other names, open descriptors of other
// programs, flags, extended attributes (those the user cannot list too).
//
// Only the bytes from the first that differs are rewritten; a copy of the
// old ones is kept beside the file until the new content is synced. Room is
// checked before the file is touched: the file-size limit, then the blocks
// of the new content, reserved where the file system can; the bytes past the
// old end go first, so that a disk that cannot reserve fills up before an
// old byte is overwritten. Any failure once the file is touched puts the old
// bytes and length back from memory before the error goes up, saying what
// the file holds. The set-user-ID and set-group-ID bits the system clears on
// a write by a user without the right to keep them are given back where the
// system lets the user set them (the owner's own bits).
void write_in_place(const std::filesystem::path& target, Fd fd, bool readable, std::string_view given,
                    std::optional<ReadBefore> read) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    refuse_if_stopped(target);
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
        if (auto made = Backup::make(target, from, std::string_view(old).substr(from), st))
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
                e.message(), from, backup->name()));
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
                backup->name(), e.message()));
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

// A file written beside `target` under `unfinished_name`, renamed over it
// by `commit`; removed again if it never gets there.
class TempBeside {
public:
    // Empty when the folder takes no new file (the reason in `errno`);
    // throws on any other failure.
    static std::optional<TempBeside> make(const std::filesystem::path& target, mode_t mode) {
        std::filesystem::path tmp = folder_of(target) / unfinished_name(target.filename().string());
        // A file of this name is what a killed write of this process's
        // number left: it was never the target's content.
        ::unlink(tmp.c_str());
        Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) return TempBeside(target, std::move(tmp), std::move(fd));
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return std::nullopt;
        throw ralo_runtime::os_error(err);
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
        before(Step::new_name);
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

// A file that does not exist yet: written unnamed in its folder and linked
// to its name once whole, so no reader sees it half written and a process
// killed while writing it leaves nothing. Where the file system makes no
// unnamed file, or someone made the file meanwhile, it is written under a
// name that says what it is and renamed there; where the folder takes no
// new file the create reports why.
void create(const std::filesystem::path& target, std::string_view bytes) {
    Fd fd(open_retry(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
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
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        if (errno != EACCES && errno != EPERM && errno != EROFS) throw ralo_runtime::os_error(errno);
    }
    auto tmp = TempBeside::make(target, 0666);
    if (!tmp) {
        write_in_place(target, Fd(ralo_runtime::open_for_rewriting(target, ralo_runtime::Existing::keep)), false,
                       bytes, std::nullopt);
        return;
    }
    before(Step::new_write);
    tmp->write(bytes);
    tmp->commit();
}

}  // namespace

ReadBefore read_before(std::string_view content) {
    return ReadBefore{content.size(), std::hash<std::string_view>{}(content)};
}

std::string backup_name(std::string_view file_name, std::uint64_t from) {
    return fmt::format("{}{}{}", file_name, kBackupMark, from);
}

std::string unfinished_name(std::string_view file_name) {
    return fmt::format("{}.ralo-unfinished-{}", file_name, ::getpid());
}

void refuse_stopped_change(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) refuse_if_stopped(real.get());
}

void testing::set_step_hook(std::function<int(Step)> hook) { step_hook() = std::move(hook); }

void replace_contents(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<ReadBefore> read) {
    ralo_runtime::refuse_nul(path.native());
    // Write where a symbolic link points, so the link itself stays.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A dangling link: creating through it makes its target.
            write_in_place(path, Fd(ralo_runtime::open_for_rewriting(path, ralo_runtime::Existing::keep)), false,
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
    // read is changed without a copy of them.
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
    // A running program cannot be rewritten in place: a new file takes its
    // name, as a build gives it one, and the program runs on from the old.
    if (running) {
        if (replace_by_rename(target, fd.get(), st, bytes)) return;
        throw ralo_runtime::os_error(ETXTBSY);
    }
    write_in_place(target, std::move(fd), readable, bytes, read);
}

}  // namespace ralo_agent::tools::file_write
