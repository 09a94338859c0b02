#include "ralo_agent/tools/file_in_place.hpp"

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
    // The copy, whole and synced, with its name; where it cannot be kept
    // (no home folder, no room, a folder the user may not write or on a
    // read-only file system) the change does not start, and the error says
    // so in words.
    static Backup make(const struct stat& st, std::uint64_t from, std::string_view old_bytes) {
        const std::filesystem::path folder = state_root() / "copies";
        const auto cannot = [&](int err) {
            if (no_room(err))
                return ralo_runtime::Error(fmt::format(
                    "{}: there is no room in {} for the copy of the {} bytes the change would overwrite, which is "
                    "kept until the new content is written. The file was not changed",
                    ralo_runtime::os_error_text(err), folder.native(), old_bytes.size()));
            return ralo_runtime::Error(fmt::format(
                "{}: the copy of the {} bytes the change would overwrite, which is kept until the new content is "
                "written, cannot be made in {}. The file was not changed",
                ralo_runtime::os_error_text(err), old_bytes.size(), folder.native()));
        };
        if (folder.parent_path().empty())
            throw ralo_runtime::Error(fmt::format(
                "There is no home folder to keep the copy of the {} bytes the change would overwrite in. The file "
                "was not changed",
                old_bytes.size()));
        if (const int err = make_folder(folder); err != 0) throw cannot(err);
        Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dir) throw cannot(errno);
        const std::string name = fmt::format("{}{}{}", identity(st), kCopyMark, from);
        const std::string unfinished = fmt::format("{}{}{}", name, kUnfinishedMark, ::getpid());
        int err = failing(Step::backup_open);
        Fd fd;
        if (err == 0) {
            fd = Fd(::openat(dir.get(), unfinished.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) err = errno;
        }
        if (err != 0) throw cannot(err);
        Backup b(std::move(dir), folder, name, unfinished);
        if ((err = failing(Step::backup_write)) != 0 || (err = write_errno(fd.get(), old_bytes)) != 0) throw cannot(err);
        if ((err = failing(Step::backup_sync)) != 0 || (err = sync_errno(fd.get())) != 0) throw cannot(err);
        if ((err = failing(Step::backup_name)) != 0) throw cannot(err);
        if (::renameat(b.dir_.get(), unfinished.c_str(), b.dir_.get(), name.c_str()) != 0) throw cannot(errno);
        b.named_ = true;
        if ((err = sync_errno(b.dir_.get())) != 0) throw cannot(err);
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
// old ones is kept in the engine's folder until the new content is synced;
// the file is not touched before the copy is whole and synced, nor where it
// cannot be kept. Room is checked before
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
        backup.emplace(Backup::make(st, from, std::string_view(old).substr(from)));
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

}  // namespace ralo_agent::tools::file_write::detail
