#include "ralo_runtime/fs.hpp"

#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/quote.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ralo_runtime {

namespace stdfs = std::filesystem;

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

Error os_error(int err) { return Error(os_error_text(err)); }

Error os_error(int err, std::string context) { return os_error(err).context(std::move(context)); }

void write_all(int fd, std::string_view bytes, std::size_t* written) {
    if (written) *written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (n == 0) throw Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (written) *written += static_cast<std::size_t>(n);
    }
}

void refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        throw Error(fmt::format("path contains a NUL byte: {}", quote_escaped(json::utf8_lossy(path))));
}

int open_for_reading(const stdfs::path& path, Missing missing) {
    refuse_nul(path.native());
    // O_NONBLOCK only for the open itself: a FIFO without a writer would
    // otherwise hold the calling thread until one comes.
    fs_detail::Fd fd(open_past_leases(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT && missing == Missing::none) return -1;
        throw os_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error("not a regular file");
    fs_detail::clear_nonblock(fd.get());
    return fd.release();
}

int open_for_rewriting(const stdfs::path& path, Existing existing) {
    refuse_nul(path.native());
    fs_detail::Fd fd(open_past_leases(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throw fs_detail::write_open_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    fs_detail::clear_nonblock(fd.get());
    while (existing == Existing::empty && ::ftruncate(fd.get(), 0) != 0) {
        if (errno != EINTR) throw os_error(errno);
    }
    return fd.release();
}

namespace {
std::function<bool()>& lease_wait_hook() {
    static std::function<bool()> hook;
    return hook;
}
}  // namespace

void fs_testing::set_lease_wait_hook(std::function<bool()> hook) { lease_wait_hook() = std::move(hook); }

int open_past_leases(const char* path, int flags) {
    using namespace std::chrono_literals;
    constexpr auto kBound = 10s;
    auto pause = 1ms;
    std::chrono::milliseconds waited{0};
    for (;;) {
        const int fd = fs_detail::open_retry(path, flags, 0666);
        if (fd >= 0 || errno != EWOULDBLOCK) return fd;
        // Only a lease makes the open of a regular file wait.
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = EWOULDBLOCK;
            return -1;
        }
        const auto& hook = lease_wait_hook();
        if (waited >= kBound || (hook && hook()))
            throw Error(fmt::format(
                "Another program holds a lease on the file (as a file server does for a file its clients have "
                "open, to be told before anyone changes it) and did not give it up within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kBound).count()));
        std::this_thread::sleep_for(pause);
        waited += pause;
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

void sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw os_error(errno);
    }
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace fs_detail {

Error write_open_error(int err) {
    // A non-blocking open for writing fails so for a FIFO without a reader.
    return err == ENXIO ? Error("not a regular file") : os_error(err);
}

void clear_nonblock(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw os_error(errno);
}

int open_retry(const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

namespace {

int fchmod_retry(int fd, mode_t mode) {
    for (;;) {
        if (::fchmod(fd, mode) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int open_creating_exact(const stdfs::path& path, int flags, mode_t mode, bool& created) {
    created = false;
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    // Create exclusively first so that only a file made here gets its mode
    // forced; a file that appears meanwhile is opened as it is. Bounded in
    // case the file keeps appearing and vanishing under us.
    for (int attempt = 0;; ++attempt) {
        Fd fd(open_retry(path.c_str(), flags | O_CREAT | O_EXCL, mode & 07777));
        if (fd.get() >= 0) {
            if (fchmod_retry(fd.get(), mode & 07777) != 0) {
                const int err = errno;
                ::unlink(path.c_str());
                errno = err;
                return -1;
            }
            created = true;
            return fd.release();
        }
        if (errno != EEXIST) return -1;
        const int existing = open_retry(path.c_str(), flags, 0);
        if (existing >= 0 || errno != ENOENT || attempt >= 16) return existing;
    }
}

void sync_dir(const stdfs::path& dir) {
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.get() < 0) throw os_error(errno, fmt::format("sync directory {}", dir.string()));
    // File systems that cannot sync a directory say so with EINVAL; that is
    // not a failure of ours.
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOTSUP) return;
        throw os_error(errno, fmt::format("sync directory {}", dir.string()));
    }
}

}  // namespace fs_detail

namespace {

using fs_detail::open_retry;
using fs_detail::sync_dir;

stdfs::path parent_or_dot(const stdfs::path& p) {
    stdfs::path parent = p.parent_path();
    return parent.empty() ? stdfs::path(".") : parent;
}

// Temporary files are named after their target and the writing process:
// ".{name}.tmp-{pid}-{nanos}".
std::string temp_prefix_for(const stdfs::path& target) { return fmt::format(".{}.tmp-", target.filename().string()); }

std::string temp_name_for(const stdfs::path& target) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return fmt::format("{}{}-{}", temp_prefix_for(target), ::getpid(), nanos);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's pid when `entry` is a temporary file of the target whose
// temporary names start with `prefix`.
std::optional<pid_t> temp_writer(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const auto dash = entry.find('-');
    if (dash == std::string_view::npos || !all_digits(entry.substr(0, dash)) || !all_digits(entry.substr(dash + 1)))
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + dash, pid);
    if (ec != std::errc() || end != entry.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// A writer killed mid-write leaves its temporary file behind, at full size.
// Before writing a target, its temporary files whose writer no longer runs
// are removed (best effort: failures leave them where they are).
void remove_stale_temps(const stdfs::path& dir, const stdfs::path& target) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) return;
    const std::string prefix = temp_prefix_for(target);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::optional<pid_t> writer = temp_writer(entry->d_name, prefix);
        if (!writer || *writer == self) continue;
        if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // still runs (EPERM: someone else's)
        struct stat st {};
        const int dfd = ::dirfd(listing.get());
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dfd, entry->d_name, 0);
    }
}

}  // namespace

void write_file_atomic(const stdfs::path& target, std::string_view bytes, mode_t mode, Durability durability,
                       Umask umask) {
    if (!target.has_filename()) throw Error(fmt::format("replace {}: path names no file", target.string()));
    const stdfs::path dir = parent_or_dot(target);
    remove_stale_temps(dir, target);

    // A name taken by a writer that started in the same nanosecond is simply
    // skipped; the bound keeps a directory full of strangers from looping us.
    stdfs::path tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = dir / temp_name_for(target);
        fd = Fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
        if (fd.get() >= 0) break;
        if (errno != EEXIST || attempt >= 16)
            throw os_error(errno, fmt::format("create temporary file {}", tmp.string()));
    }

    // From here on the temporary file is ours and goes away on any failure.
    bool renamed = false;
    struct Remover {
        const stdfs::path& tmp;
        const bool& renamed;
        ~Remover() {
            if (!renamed) ::unlink(tmp.c_str());
        }
    } remover{tmp, renamed};

    // The umask may have taken bits away from the mode asked for.
    if (umask == Umask::ignore && ::fchmod(fd.get(), mode & 07777) != 0)
        throw os_error(errno, fmt::format("create temporary file {}", tmp.string()));
    try {
        write_all(fd.get(), bytes);
    } catch (const Error& e) {
        throw e.context(fmt::format("write {}", tmp.string()));
    }
    const bool synced = durability == Durability::Synced;
    try {
        if (synced) sync_fd(fd.get());
    } catch (const Error& e) {
        throw e.context(fmt::format("sync {}", tmp.string()));
    }
    // A failed close can carry a delayed write error on some file systems.
    if (::close(fd.release()) != 0 && errno != EINTR)
        throw os_error(errno, fmt::format("write {}", tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        throw os_error(errno, fmt::format("replace {}", target.string()));
    renamed = true;
    if (synced) sync_dir(dir);
}

void create_dir_all(const stdfs::path& dir, mode_t mode) {
    // Walk up to the first ancestor that exists, then create downwards, so
    // only the directories made here get their mode set.
    std::vector<stdfs::path> missing;
    stdfs::path p = dir.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, fmt::format("create directory {}", p.string()));
            break;
        }
        if (errno != ENOENT) throw os_error(errno, fmt::format("create directory {}", p.string()));
        missing.push_back(p);
        if (p == p.root_path() || !p.has_parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode & 07777) != 0) {
            const int err = errno;
            // Someone else made it meanwhile: fine when it is a directory.
            struct stat st {};
            if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            throw os_error(err, fmt::format("create directory {}", it->string()));
        }
        if (::chmod(it->c_str(), mode & 07777) != 0)
            throw os_error(errno, fmt::format("create directory {}", it->string()));
    }
}

AppendFile AppendFile::open(const stdfs::path& path, std::optional<mode_t> create_mode) {
    const auto fail = [&](int err) { return os_error(err, fmt::format("open {}", path.string())); };
    // Never through a symbolic link planted at `path`: it would make us append
    // into whatever file the link names.
    // Never waiting for a FIFO's reader either: the open does not block, and
    // only a regular file is appended to.
    constexpr int base = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    refuse_nul(path.native());  // names the path itself, escaped
    bool created = false;
    Fd fd(create_mode ? fs_detail::open_creating_exact(path, base, *create_mode, created)
                      : open_retry(path.c_str(), base, 0));
    if (fd.get() < 0) throw fs_detail::write_open_error(errno).context(fmt::format("open {}", path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fail(errno);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file").context(fmt::format("open {}", path.string()));
    try {
        fs_detail::clear_nonblock(fd.get());
    } catch (const Error& e) {
        throw e.context(fmt::format("open {}", path.string()));
    }
    // A new file's directory entry must survive a crash too.
    if (created) sync_dir(parent_or_dot(path));
    return AppendFile(fd.release(), path, created);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      created_(other.created_),
      written_(other.written_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        created_ = other.created_;
        written_ = other.written_;
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

void AppendFile::append(std::string_view bytes) {
    written_ = 0;
    if (fd_ < 0) throw Error(fmt::format("write {}: file is closed", path_.string()));
    try {
        write_all(fd_, bytes, &written_);
    } catch (const Error& e) {
        throw e.context(fmt::format("write {}", path_.string()));
    }
    try {
        sync_fd(fd_);
    } catch (const Error& e) {
        throw e.context(fmt::format("sync {}", path_.string()));
    }
}

std::string path_text(const stdfs::path& path) { return json::utf8_lossy(path.native()); }

std::optional<stdfs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return stdfs::path(home);
    return account_home();
}

std::optional<stdfs::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    // The entry may not fit the suggested size; grow a few times, bounded.
    for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
        std::vector<char> buf(static_cast<std::size_t>(size));
        struct passwd pw {};
        struct passwd* result = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE) continue;
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0')
            return std::nullopt;
        return stdfs::path(result->pw_dir);
    }
    return std::nullopt;
}

TempDir TempDir::create(std::string_view prefix) {
    std::error_code ec;
    stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(templ.data()) == nullptr)
        throw os_error(errno, fmt::format("create temporary directory in {}", base.string()));
    TempDir dir{stdfs::path(templ)};
    // mkdtemp asks for 0700 but the umask may take bits away.
    if (::chmod(templ.c_str(), 0700) != 0)
        throw os_error(errno, fmt::format("create temporary directory in {}", base.string()));
    return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

stdfs::path TempDir::keep() noexcept { return std::exchange(path_, {}); }

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    stdfs::remove_all(path_, ec);
    path_.clear();
}

}  // namespace ralo_runtime
