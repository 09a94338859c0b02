#include "ralo_agent/tools/file_leftovers.hpp"

#include "ralo_agent/tools/file_change_io.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/sha256.hpp"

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
#include <ctime>
#include <fstream>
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
// The content being written is checked in prefixes of whole blocks: a write
// killed part way stops at a page of the file.
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kDigestChars = 16;

// What proves a file is the one a change made: its device, inode and
// owner, and its birth time where the file system keeps one (so that
// another file given the same inode number later differs); and what shows
// it is still as the change left it: its size, change time, mode and
// number of names (a program that appended to it, changed its mode or gave
// it another name made it its own), with its group, access and
// modification times, which a change of the engine's either makes or
// leaves (a program that touched it set its access time). Notes of an
// older engine hold the first part only, or the first two: the file they
// name is never taken for unchanged, or only when every part is as noted.
struct Identity {
    std::uint64_t dev = 0, ino = 0, uid = 0;
    std::int64_t born_sec = -1;
    std::uint32_t born_nsec = 0;
    bool as_left = false;  // the rest is known
    std::uint64_t size = 0;
    std::int64_t changed_sec = 0;
    std::uint32_t changed_nsec = 0;
    std::uint32_t mode = 0, links = 0;
    bool whole = false;  // and the group and times below
    std::uint64_t gid = 0;
    std::int64_t read_sec = 0;
    std::uint32_t read_nsec = 0;
    std::int64_t written_sec = 0;
    std::uint32_t written_nsec = 0;
};

bool same_file(const Identity& a, const Identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.uid == b.uid && a.born_sec == b.born_sec && a.born_nsec == b.born_nsec;
}

// Unchanged since it was recorded, as far as the record tells.
bool as_recorded(const Identity& was, const Identity& now) {
    if (!same_file(was, now) || !was.as_left || now.size != was.size || now.changed_sec != was.changed_sec ||
        now.changed_nsec != was.changed_nsec || now.mode != was.mode || now.links != was.links)
        return false;
    return !was.whole || (now.gid == was.gid && now.written_sec == was.written_sec &&
                          now.written_nsec == was.written_nsec);
}

// The identity of the file `name` in the folder open at `dir` (empty name:
// the file open at `dir` itself), not following a link. Asked of the file
// system itself: a FUSE one's cached status can miss a name given since.
std::optional<Identity> identity_of(int dir, const char* name) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (*name ? 0 : AT_EMPTY_PATH);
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
    id.whole = true;
    id.gid = sx.stx_gid;
    id.read_sec = sx.stx_atime.tv_sec;
    id.read_nsec = sx.stx_atime.tv_nsec;
    id.written_sec = sx.stx_mtime.tv_sec;
    id.written_nsec = sx.stx_mtime.tv_nsec;
    return id;
}

std::string encode(const Identity& id) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", id.dev, id.ino, id.uid, id.born_sec,
                       id.born_nsec, id.size, id.changed_sec, id.changed_nsec, id.mode, id.links, id.gid, id.read_sec,
                       id.read_nsec, id.written_sec, id.written_nsec);
}

// Numbers apart by spaces, read in order; false at the first that is not.
struct Numbers {
    const char* at;
    const char* end;
    template <typename T>
    bool operator()(T& v) {
        while (at < end && *at == ' ') ++at;
        const auto [next, ec] = std::from_chars(at, end, v);
        at = next;
        return ec == std::errc();
    }
    bool done() const { return at == end; }
};

std::optional<Identity> decode(std::string_view text) {
    Identity id;
    Numbers field{text.data(), text.data() + text.size()};
    if (!field(id.dev) || !field(id.ino) || !field(id.uid) || !field(id.born_sec) || !field(id.born_nsec))
        return std::nullopt;
    if (field.done()) return id;  // an older engine's note
    if (!field(id.size) || !field(id.changed_sec) || !field(id.changed_nsec) || !field(id.mode) || !field(id.links))
        return std::nullopt;
    id.as_left = true;
    if (field.done()) return id;  // an older engine's note
    if (!field(id.gid) || !field(id.read_sec) || !field(id.read_nsec) || !field(id.written_sec) ||
        !field(id.written_nsec) || !field.done())
        return std::nullopt;
    id.whole = true;
    return id;
}

// The one change the engine was about to make when a note was last
// written: "create MODE SEC NSEC" (the file made with those permission
// bits, not before that time), "write SIZE", "mode MODE", "group GID",
// "link"; or none.
struct Pending {
    enum class Kind { none, create, write, mode, group, link } kind = Kind::none;
    std::uint64_t value = 0;
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
};

std::optional<Pending> pending_of(std::string_view text) {
    Pending p;
    if (text.empty()) return p;
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    Numbers field{text.data() + word.size(), text.data() + text.size()};
    if (word == "link") p.kind = Pending::Kind::link;
    else if (word == "write") p.kind = Pending::Kind::write;
    else if (word == "mode") p.kind = Pending::Kind::mode;
    else if (word == "group") p.kind = Pending::Kind::group;
    else if (word == "create") p.kind = Pending::Kind::create;
    else return std::nullopt;
    if (p.kind != Pending::Kind::link && !field(p.value)) return std::nullopt;
    if (p.kind == Pending::Kind::create && (!field(p.sec) || !field(p.nsec))) return std::nullopt;
    if (!field.done()) return std::nullopt;
    return p;
}

bool not_before(std::int64_t sec, std::uint32_t nsec, std::int64_t than_sec, std::uint32_t than_nsec) {
    return sec > than_sec || (sec == than_sec && nsec >= than_nsec);
}

// Whether `now` is the file `was` recorded, changed by nothing but the
// pending change `p` (done or part done): its one name, access time (or
// one a read set since) and everything else that change does not touch
// stay as recorded. The content is checked apart.
bool changed_only_by(const Identity& was, const Identity& now, const Pending& p) {
    using K = Pending::Kind;
    if (!was.whole || !same_file(was, now) || now.links != 1 || (was.links != 1 && p.kind != K::link)) return false;
    // A touch sets the access time with the others; a program that only
    // read the file since left its access time after both of them.
    const bool read_last = !not_before(now.changed_sec, now.changed_nsec, now.read_sec, now.read_nsec) &&
                           !not_before(now.written_sec, now.written_nsec, now.read_sec, now.read_nsec);
    if ((now.read_sec != was.read_sec || now.read_nsec != was.read_nsec) && !read_last) return false;
    if (!not_before(now.changed_sec, now.changed_nsec, was.changed_sec, was.changed_nsec)) return false;
    if (now.gid != was.gid && !(p.kind == K::group && now.gid == p.value)) return false;
    if (now.mode != was.mode && !(p.kind == K::mode && (now.mode & ~07777u) == (was.mode & ~07777u) &&
                                  (now.mode & 07777u) == p.value))
        return false;
    if (p.kind == K::write) return now.size <= p.value;
    return now.size == was.size && now.written_sec == was.written_sec && now.written_nsec == was.written_nsec;
}

// The digest of `bytes` as a note keeps it.
std::string digest_text(const ralo_runtime::Sha256& sha) {
    const auto d = sha.digest();
    std::string out;
    for (std::size_t i = 0; i < kDigestChars / 2; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

// Digests of the prefixes of `bytes` that end at each whole block, and of
// all of them.
std::string prefix_digests(std::string_view bytes) {
    ralo_runtime::Sha256 sha;
    std::string out;
    out.reserve((bytes.size() / kBlock + 1) * kDigestChars);
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
        sha.update(bytes.substr(at, kBlock));
        out += digest_text(sha);
    }
    return out;
}

// Whether the file `name` in `dir` (found as `now`) holds a prefix of the
// content whose digests are `digests`: one that ends at a whole block, or
// all of it.
bool holds_prefix(int dir, const std::string& name, const Identity& now, std::string_view digests) {
    if (digests.size() % kDigestChars != 0) return false;
    if (now.size == 0) return true;
    const std::uint64_t blocks = (now.size + kBlock - 1) / kBlock;
    if (blocks > digests.size() / kDigestChars) return false;
    if (now.size % kBlock != 0 && blocks != digests.size() / kDigestChars) return false;
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME | O_CLOEXEC));
    if (!fd && errno == EPERM)
        fd = Fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    const auto opened = identity_of(fd.get(), "");
    if (!opened || !same_file(*opened, now) || opened->size != now.size) return false;
    std::string bytes;
    try {
        bytes = read_from(fd.get(), 0);
    } catch (const ralo_runtime::Error&) {
        return false;
    }
    if (bytes.size() != now.size) return false;
    ralo_runtime::Sha256 sha;
    sha.update(bytes);
    return digest_text(sha) == digests.substr((blocks - 1) * kDigestChars, kDigestChars);
}

// The permission bits this process's new files get from `mode`, where the
// umask can be read without changing it.
std::optional<mode_t> less_umask(mode_t mode) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        unsigned mask = 0;
        const char* at = line.c_str() + 6;
        while (*at == ' ' || *at == '\t') ++at;
        const auto [next, ec] = std::from_chars(at, line.c_str() + line.size(), mask, 8);
        if (ec != std::errc()) return std::nullopt;
        return static_cast<mode_t>(mode & ~mask & 07777);
    }
    return std::nullopt;
}

// A file made under a noted name before the note could record it: nothing
// in it, one name, this user's, the noted mode, made since the note said
// it would be (less two seconds, as FAT keeps times) and, where its birth
// time is kept, not changed since (a touch would have). Only such an empty
// file is taken for the engine's without its identity.
bool just_made(const Identity& now, const Pending& p) {
    if (p.kind != Pending::Kind::create || now.uid != ::geteuid() || now.links != 1 || now.size != 0 ||
        (now.mode & 07777u) != p.value)
        return false;
    const std::int64_t since = p.sec - 2;
    if (now.born_sec >= 0)
        return not_before(now.born_sec, now.born_nsec, since, p.nsec) && now.changed_sec == now.born_sec &&
               now.changed_nsec == now.born_nsec;
    return not_before(now.changed_sec, now.changed_nsec, since, p.nsec);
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
// still shows the file it made, in the folder it was made in, as the engine
// left it or as the change it was making when it ended left it.
void remove_leftover(const std::string& text) {
    const auto fields = fields_of(text);
    // mark, folder path, folder identity, name, then either the file's
    // identity (once made; an older engine's note) or the digests of the
    // content being written, the file's identity (once made) and the change
    // pending. A rewrite stopped before its cut leaves more after them.
    if (fields.size() < 5 || fields[0] != kNoteMark) return;
    const bool older = fields.size() == 5;
    if (!older && fields.size() < 7) return;
    const std::string& name = fields[3];
    if (name.find('/') != std::string::npos || name.find(kTempMark) == std::string::npos) return;
    const std::string_view digests = older ? std::string_view() : std::string_view(fields[4]);
    const std::string& made_text = older ? fields[4] : fields[5];
    const auto pending = older ? std::optional<Pending>(Pending{}) : pending_of(fields[6]);
    if (!pending) return;
    const Fd dir = open_without_links(fields[1]);
    if (!dir || folder_identity(dir.get()) != fields[2]) return;
    const auto now = identity_of(dir.get(), name.c_str());
    if (!now) return;
    bool ours = false;
    if (made_text.empty()) {
        ours = just_made(*now, *pending);
    } else {
        const auto made = decode(made_text);
        if (!made || made->uid != ::geteuid()) return;
        ours = as_recorded(*made, *now) ||
               (pending->kind != Pending::Kind::none && changed_only_by(*made, *now, *pending));
        // What the content should be: what was being written, where it was
        // noted.
        if (ours && !digests.empty()) ours = holds_prefix(dir.get(), name, *now, digests);
        else if (ours && pending->kind == Pending::Kind::write) ours = now->size == made->size;
    }
    if (ours) ::unlinkat(dir.get(), name.c_str(), 0);
}

}  // namespace

Note Note::make(int dir, const std::string& name, std::optional<mode_t> mode) {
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
    // The file's times come from the coarse clock: it is read before the
    // file is made, so the file is never made before it.
    std::string change;
    struct timespec t {};
    if (const auto bits = mode ? less_umask(*mode) : std::nullopt;
        bits && ::clock_gettime(CLOCK_REALTIME_COARSE, &t) == 0)
        change = fmt::format("create {} {} {}", *bits, t.tv_sec, t.tv_nsec);
    try {
        ralo_runtime::write_all(n.fd_.get(), n.text_ + '\0' + '\0' + change + '\0');
    } catch (const ralo_runtime::Error&) {
    }
    return n;
}

// The digests, the file's identity as it is now and the change pending
// follow the note's fixed part, in place of those recorded before; a
// shorter record leaves no tail behind once cut.
void Note::record(int fd, const std::string& change) {
    if (!fd_) return;
    before(testing::Step::note);
    const auto id = identity_of(fd, "");
    if (!id) return;
    const std::string text = digests_ + '\0' + encode(*id) + '\0' + change + '\0';
    try {
        pwrite_all(fd_.get(), text, text_.size());
        truncate_to(fd_.get(), text_.size() + text.size());
    } catch (const ralo_runtime::Error&) {
    }
}

void Note::made(int fd) { record(fd, {}); }

void Note::writing(int fd, std::string_view bytes) {
    if (!fd_) return;
    digests_ = prefix_digests(bytes);
    record(fd, fmt::format("write {}", bytes.size()));
}

void Note::changing_mode(int fd, mode_t mode) { record(fd, fmt::format("mode {}", mode & 07777)); }

void Note::changing_group(int fd, gid_t gid) { record(fd, fmt::format("group {}", gid)); }

void Note::linking(int fd) { record(fd, "link"); }

Note::Note(Note&& o) noexcept
    : path_(std::exchange(o.path_, {})),
      fd_(std::move(o.fd_)),
      text_(std::move(o.text_)),
      digests_(std::move(o.digests_)) {}

Note& Note::operator=(Note&& o) noexcept {
    drop();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
    text_ = std::move(o.text_);
    digests_ = std::move(o.digests_);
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
