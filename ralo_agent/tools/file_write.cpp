#include "ralo_agent/tools/file_write.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace ralo_agent::tools::file_write {

namespace {

int open_retry(const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all bytes and closes; the system error otherwise.
void write_and_close(Fd& fd, std::string_view bytes) {
    ralo_runtime::write_all(fd.fd, bytes);
    const int raw = std::exchange(fd.fd, -1);
    if (::close(raw) != 0 && errno != EINTR) throw ralo_runtime::os_error(errno);
}

void seek(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
}

// Rewrites a file in place (it keeps its identity and other names) so that
// running out of room, on a full disk or over a file-size limit, fails
// before any old byte is overwritten: the blocks of the new content are
// reserved first where the file system can, then the bytes past the old end
// are written, and a failure up to there cuts the file back to its old size.
// Only the old bytes are then overwritten, which needs no new room.
void write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd{ralo_runtime::open_for_rewriting(path, ralo_runtime::Existing::keep)};
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw ralo_runtime::os_error(errno);
    const auto old_size = static_cast<std::size_t>(st.st_size);
    const auto cut_back = [&] {
        while (::ftruncate(fd.fd, static_cast<off_t>(old_size)) != 0 && errno == EINTR) {
        }
    };
    if (!bytes.empty()) {
        int err;
        do {
            err = ::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) == 0 ? 0 : errno;
        } while (err == EINTR);
        // Without support for reserving, the order of the writes still
        // keeps the old content whole.
        if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
            cut_back();
            throw ralo_runtime::os_error(err);
        }
    }
    if (bytes.size() > old_size) {
        try {
            seek(fd.fd, old_size);
            ralo_runtime::write_all(fd.fd, bytes.substr(old_size));
        } catch (const ralo_runtime::Error&) {
            cut_back();
            throw;
        }
    }
    seek(fd.fd, 0);
    ralo_runtime::write_all(fd.fd, bytes.substr(0, std::min(bytes.size(), old_size)));
    if (bytes.size() < old_size) {
        while (::ftruncate(fd.fd, static_cast<off_t>(bytes.size())) != 0) {
            if (errno != EINTR) throw ralo_runtime::os_error(errno);
        }
    }
    write_and_close(fd, {});
}

std::string temp_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format(".{}.ralo-{}-{}-{}", target.filename().string(), ::getpid(), nanos, counter++);
}

}  // namespace

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    // Write where a symbolic link points, so the link itself stays.
    std::filesystem::path target = path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    struct stat st {};
    bool exists = false;
    if (real) {
        target = real.get();
        if (::stat(target.c_str(), &st) == 0) exists = true;
    } else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link: creating through it makes its target.
        write_in_place(path, bytes);
        return;
    }
    if (exists && S_ISDIR(st.st_mode)) throw ralo_runtime::os_error(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) throw ralo_runtime::Error("not a regular file");
    if (exists && st.st_nlink > 1) {
        // Files with other names keep their identity.
        write_in_place(target, bytes);
        return;
    }

    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::filesystem::path tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = dir / temp_name(target);
        fd.fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd.fd >= 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 16) continue;
        if (err == EACCES || err == EPERM || err == EROFS) {
            write_in_place(target, bytes);
            return;
        }
        throw ralo_runtime::os_error(err);
    }
    bool done = false;
    struct Remover {
        const std::filesystem::path& tmp;
        const bool& done;
        ~Remover() {
            if (!done) ::unlink(tmp.c_str());
        }
    } remover{tmp, done};
    if (exists) {
        // The new file takes the old one's permissions; the owner only where
        // the process may give it.
        if (::fchown(fd.fd, st.st_uid, st.st_gid) != 0) {
            // Not ours to give away: the file stays the process's own.
        }
        if (::fchmod(fd.fd, st.st_mode & 07777) != 0) throw ralo_runtime::os_error(errno);
    }
    write_and_close(fd, bytes);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw ralo_runtime::os_error(errno);
    done = true;
}

}  // namespace ralo_agent::tools::file_write
