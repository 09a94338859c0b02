#include "ralo_agent/tools/file_leftovers.hpp"

#include "ralo_agent/tools/file_change_io.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ralo_agent::tools::file_write::detail {

using ralo_runtime::Fd;

namespace {

constexpr std::string_view kNoteMark = "ralo-leftover-1";
constexpr std::string_view kTempMark = ".ralo-tmp-";

// What proves a file is the one a change made: its device, inode and
// owner, and its birth time where the file system keeps one (so that
// another file given the same inode number later differs); and what shows
// it is still as the change left it: its size, change time, mode and
// number of names (a program that appended to it, changed its mode or gave
// it another name made it its own). Notes of an older engine hold the
// first part only: the file they name is never taken for unchanged.
struct Identity {
    std::uint64_t dev = 0, ino = 0, uid = 0;
    std::int64_t born_sec = -1;
    std::uint32_t born_nsec = 0;
    bool as_left = false;  // the rest is known
    std::uint64_t size = 0;
    std::int64_t changed_sec = 0;
    std::uint32_t changed_nsec = 0;
    std::uint32_t mode = 0, links = 0;
    bool operator==(const Identity&) const = default;
};

// The identity of the file `name` in the folder open at `dir` (empty name:
// the file open at `dir` itself), not following a link.
std::optional<Identity> identity_of(int dir, const char* name) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
    if (!S_ISREG(sx.stx_mode)) return std::nullopt;
    Identity id;
    id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    id.uid = sx.stx_uid;
    if (sx.stx_mask & STATX_BTIME) {
        id.born_sec = sx.stx_btime.tv_sec;
        id.born_nsec = sx.stx_btime.tv_nsec;
    }
    id.as_left = true;
    id.size = sx.stx_size;
    id.changed_sec = sx.stx_ctime.tv_sec;
    id.changed_nsec = sx.stx_ctime.tv_nsec;
    id.mode = sx.stx_mode;
    id.links = sx.stx_nlink;
    return id;
}

std::string encode(const Identity& id) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {}", id.dev, id.ino, id.uid, id.born_sec, id.born_nsec, id.size,
                       id.changed_sec, id.changed_nsec, id.mode, id.links);
}

std::optional<Identity> decode(std::string_view text) {
    Identity id;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    const auto field = [&](auto& v) {
        while (at < end && *at == ' ') ++at;
        const auto [next, ec] = std::from_chars(at, end, v);
        at = next;
        return ec == std::errc();
    };
    if (!field(id.dev) || !field(id.ino) || !field(id.uid) || !field(id.born_sec) || !field(id.born_nsec))
        return std::nullopt;
    if (at == end) return id;  // an older engine's note
    if (!field(id.size) || !field(id.changed_sec) || !field(id.changed_nsec) || !field(id.mode) || !field(id.links) ||
        at != end)
        return std::nullopt;
    id.as_left = true;
    return id;
}

// The folder `folder` (an absolute path) opened component by component,
// never following a link; not valid where a part of it is a link now, or
// is missing.
Fd open_without_links(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return Fd();
    Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : folder.relative_path()) {
        if (!at) break;
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return Fd();
        at = Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
}

// The folder's identity, as its note keeps it.
std::string folder_identity(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return {};
    return fmt::format("{} {}", st.st_dev, st.st_ino);
}

// What a note says: fields apart by NUL bytes, as no path holds one.
std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Removes the leftover a note of an ended process names, while the name
// still shows the file it made, in the folder it was made in.
void remove_leftover(const std::string& text) {
    const auto fields = fields_of(text);
    // mark, folder path, folder identity, name, file identity (once made)
    if (fields.size() != 5 || fields[0] != kNoteMark) return;
    const std::string& name = fields[3];
    if (name.find('/') != std::string::npos || name.find(kTempMark) == std::string::npos) return;
    const auto made = decode(fields[4]);
    if (!made || !made->as_left || made->uid != ::geteuid()) return;
    const Fd dir = open_without_links(fields[1]);
    if (!dir || folder_identity(dir.get()) != fields[2]) return;
    const auto now = identity_of(dir.get(), name.c_str());
    if (!now || !(*now == *made)) return;
    ::unlinkat(dir.get(), name.c_str(), 0);
}

}  // namespace

Note Note::make(int dir, const std::string& name) {
    Note n;
    const auto notes = state_folder("pending");
    if (!notes) return n;
    // The folder as a path without links, which the sweep walks again.
    const std::string self = fmt::format("/proc/self/fd/{}", dir);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(self.c_str(), nullptr), &std::free);
    const std::string id = folder_identity(dir);
    if (!real || id.empty()) return n;
    // The time in the name keeps apart processes of one number in
    // different PID namespaces that share the home folder.
    n.path_ = *notes / fmt::format("{}-{}-{}", ::getpid(), self_counter(),
                                   std::chrono::steady_clock::now().time_since_epoch().count());
    n.fd_ = Fd(open_retry(n.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!n.fd_) {
        n.path_.clear();
        return n;
    }
    while (::flock(n.fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    n.text_ = std::string(kNoteMark) + '\0' + real.get() + '\0' + id + '\0' + name + '\0';
    try {
        ralo_runtime::write_all(n.fd_.get(), n.text_);
    } catch (const ralo_runtime::Error&) {
    }
    return n;
}

void Note::made(int fd) {
    if (!fd_) return;
    const auto id = identity_of(fd, "");
    if (!id) return;
    // The identity follows the note's fixed part, in place of the one
    // recorded before; a shorter one leaves no tail behind.
    const std::string text = encode(*id) + '\0';
    try {
        pwrite_all(fd_.get(), text, text_.size());
        truncate_to(fd_.get(), text_.size() + text.size());
    } catch (const ralo_runtime::Error&) {
    }
}

Note::Note(Note&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), text_(std::move(o.text_)) {}

Note& Note::operator=(Note&& o) noexcept {
    drop();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
    text_ = std::move(o.text_);
    return *this;
}

void Note::drop() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

// A note nobody holds any more (or, where the folder takes no locks, whose
// process is gone) names a file only a killed change can have left.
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
        remove_leftover(read_from(fd.get(), 0));
        ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
    }
}

std::string temp_name(std::string_view base) {
    std::uint64_t tag = 0;
    if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag))
        tag = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format(".{}{}{}-{}-{:016x}", base, kTempMark, ::getpid(), self_counter(), tag);
}

}  // namespace ralo_agent::tools::file_write::detail
