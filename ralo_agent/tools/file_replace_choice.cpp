#include "ralo_agent/tools/file_replace_choice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace ralo_agent::tools::file_write::detail {

namespace {

// Takes the lease `type` and gives it back: 0, or why it was refused.
int lease_refusal(int fd, int type) {
    if (::fcntl(fd, F_SETLEASE, type) != 0) return errno;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}

}  // namespace

Held held_for(int fd) {
    // Should another program open the file in the instant a lease is held,
    // the notice the system sends is a signal that stops nothing (SIGURG)
    // rather than SIGIO.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Held::unknown;
    const int write_lease = lease_refusal(fd, F_WRLCK);
    if (write_lease == 0) return Held::by_nobody;
    if (write_lease != EAGAIN) return Held::unknown;
    const int read_lease = lease_refusal(fd, F_RDLCK);
    if (read_lease == 0) return Held::for_reading;
    return read_lease == EAGAIN ? Held::for_writing : Held::unknown;
}

bool renamed_when(Held held) { return held != Held::for_writing; }

ralo_runtime::Fd reopen(int fd, const std::filesystem::path& target, const struct stat& st, int flags) {
    const auto open_retry = [flags](const char* path) {
        int got;
        do got = ::open(path, flags);
        while (got < 0 && errno == EINTR);
        return ralo_runtime::Fd(got);
    };
    ralo_runtime::Fd again = open_retry(fmt::format("/proc/self/fd/{}", fd).c_str());
    if (again || errno != ENOENT) return again;
    // Without /proc, the name, while it still shows the same file.
    again = open_retry(target.c_str());
    struct stat now {};
    if (again && (::fstat(again.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        again.reset();
        errno = ESTALE;
    }
    return again;
}

}  // namespace ralo_agent::tools::file_write::detail
