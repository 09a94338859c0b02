#include "ralo_agent/tools/file_leftovers.hpp"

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

Note Note::make(const std::filesystem::path& temp) {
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

Note::Note(Note&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }

Note& Note::operator=(Note&& o) noexcept {
    drop();
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::move(o.fd_);
    return *this;
}

void Note::drop() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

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

std::string temp_name(std::string_view base) {
    return fmt::format(".{}.ralo-tmp-{}-{}", base, ::getpid(), self_counter());
}

}  // namespace ralo_agent::tools::file_write::detail
