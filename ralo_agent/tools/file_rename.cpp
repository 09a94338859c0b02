#include "ralo_agent/tools/file_rename.hpp"

#include "ralo_agent/tools/file_change_io.hpp"
#include "ralo_agent/tools/file_in_place.hpp"
#include "ralo_agent/tools/file_leftovers.hpp"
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


// Why a folder takes no new file here, as opposed to a failure to report.
bool takes_no_file(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EEXIST || no_room(err);
}

// Removes the new file's temporary name from `dir` at the end of a scope,
// while it still has one (cleared once the file took its real name).
struct Unname {
    int dir;
    const std::string& name;
    ~Unname() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
};

// Makes a new file under a hidden temporary name beside `base` in `dir`,
// noted in the engine's folder first (the note then records the identity
// of the file made), so that a later change removes it should this process
// be killed. Sets `name` to the name taken; an empty Fd, with errno from
// the last try, when no file could be made.
Fd make_hidden(int dir, const std::string& base, int access, mode_t mode, Note& note, std::string& name) {
    Fd fd;
    for (int tries = 0; !fd && tries < 8; ++tries) {
        std::string candidate = temp_name(base);
        note = Note::make(dir, candidate, mode);
        before(Step::hidden_open);
        fd = Fd(::openat(dir, candidate.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            note.made(fd.get());
            name = std::move(candidate);
        }
        else if (errno != EEXIST) break;
    }
    return fd;
}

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
    const std::string base = target.filename().string();
    std::string name;  // the new file's temporary name, while it has one
    Note note;
    const Unname unname{dir.get(), name};
    before(Step::temp_open);
    Fd fd(open_unnamed(dir.get(), O_RDWR, 0600));
    if (!fd) {
        if (const int err = errno; !no_unnamed(err)) {
            if (takes_no_file(err)) return Renamed::not_here;
            throw ralo_runtime::os_error(err);
        }
        fd = make_hidden(dir.get(), base, O_RDWR, 0600, note, name);
        if (!fd) {
            if (takes_no_file(errno)) return Renamed::not_here;
            throw ralo_runtime::os_error(errno);
        }
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) throw ralo_runtime::os_error(errno);
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
        note.changing_group(fd.get(), st.st_gid);
        before(Step::temp_group);
        if (::fchown(fd.get(), exact ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) != 0) return Renamed::not_here;
    }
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
    note.writing(fd.get(), bytes);
    before(Step::temp_write);
    if (const int err = write_errno(fd.get(), bytes); err != 0) {
        if (no_room(err)) return Renamed::not_here;
        throw ralo_runtime::os_error(err);
    }
    // The mode after the content: a write clears the set-user-ID bits.
    note.changing_mode(fd.get(), st.st_mode);
    before(Step::temp_mode);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0 || ::fstat(fd.get(), &made) != 0) return Renamed::not_here;
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid || (made.st_mode & 07777) != (st.st_mode & 07777))
        return Renamed::not_here;
    note.made(fd.get());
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
            note = Note::make(dir.get(), candidate);
            note.linking(fd.get());
            before(Step::temp_link);
            if (::linkat(AT_FDCWD, self.c_str(), dir.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                // Recorded as the link left it.
                note.made(fd.get());
                name = std::move(candidate);
            } else if (errno != EEXIST) {
                return Renamed::not_here;
            }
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
// hidden temporary name, noted in the engine's folder (with the identity of
// the file made) so that a later change removes it should this process be
// killed, and renamed there;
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
    const std::string base = target.filename().string();
    std::string name;
    Note note;
    fd = make_hidden(dir.get(), base, O_WRONLY, 0666, note, name);
    if (!fd) {
        const int err = errno;
        if (err != EACCES && err != EPERM && err != EROFS && err != ENAMETOOLONG) throw ralo_runtime::os_error(err);
        write_in_place(Fd(ralo_runtime::open_for_rewriting(target, ralo_runtime::Existing::keep)), false,
                       bytes, std::nullopt);
        return;
    }
    const Unname unname{dir.get(), name};
    note.writing(fd.get(), bytes);
    before(Step::new_write);
    ralo_runtime::write_all(fd.get(), bytes);
    note.made(fd.get());
    write_and_close(fd, {});
    before(Step::new_name);
    if (::renameat(dir.get(), name.c_str(), dir.get(), base.c_str()) != 0) throw ralo_runtime::os_error(errno);
    name.clear();
}

}  // namespace ralo_agent::tools::file_write::detail
