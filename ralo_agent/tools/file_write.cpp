#include "ralo_agent/tools/file_write.hpp"

#include "ralo_agent/tools/file_change_io.hpp"
#include "ralo_agent/tools/file_in_place.hpp"
#include "ralo_agent/tools/file_leftovers.hpp"
#include "ralo_agent/tools/file_rename.hpp"
#include "ralo_agent/tools/file_replace_choice.hpp"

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

using namespace detail;
using ralo_runtime::Fd;

namespace {

// A file the system refused to open for writing (EPERM): where an inode flag
// is why, the refusal names it.
void refuse_for_flag(const std::filesystem::path& target) {
    const Fd fd(open_retry(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
    const auto flags = fd ? flags_of(fd.get()) : std::nullopt;
    if (!flags) return;
    const std::string why = ralo_runtime::os_error_text(EPERM);
    if (*flags & FS_IMMUTABLE_FL)
        throw ralo_runtime::Error(why + ": the file has the immutable flag (chattr +i), so no program may change it");
    if (*flags & FS_APPEND_FL)
        throw ralo_runtime::Error(why + ": the file has the append-only flag (chattr +a), so programs may only add "
                                        "to its end");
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

void replace_contents(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<ReadBefore> read) {
    ralo_runtime::refuse_nul(path.native());
    // Whatever the change, what killed changes left goes first.
    sweep_notes();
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
    Fd fd(ralo_runtime::open_past_leases(target.c_str(), O_RDWR | kFlags));
    bool readable = static_cast<bool>(fd);
    if (!fd && errno == EACCES) fd = Fd(ralo_runtime::open_past_leases(target.c_str(), O_WRONLY | kFlags));
    bool running = false;
    if (!fd) {
        const int err = errno;
        if (err == ENXIO) throw ralo_runtime::Error("not a regular file");
        if (err == EPERM) refuse_for_flag(target);
        // A program that is running refuses to be opened for writing only
        // after the system has granted the right to write it: it cannot be
        // rewritten in place, but a new file may take its name.
        if (err != ETXTBSY) throw ralo_runtime::os_error(err);
        fd = Fd(ralo_runtime::open_past_leases(target.c_str(), O_RDONLY | kFlags));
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
    // new file would lack) that no program holds open for writing is
    // replaced by a new file renamed over it: any stop leaves it wholly old
    // or new, every program reading it (a running script, a mapping) keeps
    // its whole old copy, and nothing is left behind. Any other file is
    // changed in place, so that it stays the file it was (its other names,
    // its owner, the file a program writing it goes on writing), with a copy
    // of what is overwritten.
    if (readable && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & (S_ISUID | S_ISGID)) == 0) {
        // A lease counts this process's own descriptor open for writing as a
        // writer: the file is looked at through one open for reading only,
        // and opened for writing again only to be changed in place.
        Fd ro = reopen(fd.get(), target, st, O_RDONLY | kFlags);
        if (!ro) throw ralo_runtime::os_error(errno);
        fd.reset();
        const std::string old = read_from(ro.get(), 0);
        struct stat as_read {};
        if (::fstat(ro.get(), &as_read) != 0) throw ralo_runtime::os_error(errno);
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
        if (static_cast<std::uint64_t>(as_read.st_size) == old.size() && renamed_when(held_for(ro.get())) &&
            replace_by_rename(target, ro.get(), as_read, out, false) == Renamed::done)
            return;
        fd = reopen(ro.get(), target, st, O_RDWR | kFlags);
        if (!fd) throw ralo_runtime::os_error(errno);
    }
    write_in_place(std::move(fd), readable, bytes, read);
}

std::optional<std::filesystem::path> state_folder(std::string_view part) {
    const std::filesystem::path root = state_root();
    if (root.empty()) return std::nullopt;
    std::filesystem::path dir = root / part;
    if (make_folder(dir) != 0) return std::nullopt;
    return dir;
}

}  // namespace ralo_agent::tools::file_write