#include "ralo_agent/tools/file_change_io.hpp"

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

namespace ralo_agent::tools::file_write::detail {

using ralo_runtime::Fd;
using testing::Step;

std::function<int(Step)>& step_hook() {
    static std::function<int(Step)> hook;
    return hook;
}

// Asks the test hook before the call of `step`; throws the error it names.
int failing(Step step) {
    const auto& hook = step_hook();
    return hook ? hook(step) : 0;
}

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

int make_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) return errno;
    if (const int err = make_folder(dir.parent_path()); err != 0) return err;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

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

// The inode flags of the file open at `fd` (as lsattr shows them); 0 where
// the file system keeps none, empty when they cannot be read.
std::optional<int> flags_of(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags;
    if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) return 0;
    return std::nullopt;
}

}  // namespace ralo_agent::tools::file_write::detail

namespace ralo_agent::tools::file_write {

void testing::set_step_hook(std::function<int(Step)> hook) { detail::step_hook() = std::move(hook); }

void testing::set_no_unnamed_files(bool on) { detail::no_unnamed_files() = on; }


}  // namespace ralo_agent::tools::file_write
