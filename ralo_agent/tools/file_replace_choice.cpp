#include "ralo_agent/tools/file_replace_choice.hpp"

#include "ralo_agent/tools/file_change_io.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace ralo_agent::tools::file_write::detail {

namespace {

// A lease another program breaks while it is held sends the lease's owner a
// signal, and a descriptor without an owner gets the whole process as the
// lease's: the signal (SIGIO, or what F_SETSIG chose) would reach the
// host's handler, or end the process by its default action. The engine
// needs no word of a break (the breaking program waits only until the
// lease is given back, an instant later), so the owner is set first to the
// process group numbered as this thread. A group is numbered as the
// process that leads it, and a thread other than its process's first has a
// number no process has, nor can take while the thread lives (the owner
// keeps that thread's number, not a later process's given the same), so no
// process is ever in that group: a break signals nobody, and no signal
// mask of any thread is touched. Giving the lease back clears the owner.
bool owner_nobody(int fd) {
    const pid_t self = ::gettid();
    if (self == ::getpid()) return false;
    const f_owner_ex nobody{F_OWNER_PGRP, self};
    return ::fcntl(fd, F_SETOWN_EX, &nobody) == 0;
}

Held probe(int fd) {
    if (!owner_nobody(fd)) return Held::unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        const int err = errno;
        ::fcntl(fd, F_SETOWN, 0);  // no lease, no owner
        return err == EAGAIN ? Held::for_writing : Held::unknown;
    }
    failing(testing::Step::lease_held);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Held::not_for_writing;
}

}  // namespace

Held held_for(int fd) {
    if (::gettid() != ::getpid()) return probe(fd);
    // On a process's first thread, whose number is the process's, the look
    // is made from a thread of its own.
    Held held = Held::unknown;
    try {
        std::thread look([fd, &held] { held = probe(fd); });
        look.join();
    } catch (const std::system_error&) {
    }
    return held;
}

bool renamed_when(Held held) { return held != Held::for_writing; }

ralo_runtime::Fd reopen(int fd, const std::filesystem::path& target, const struct stat& st, int flags) {
    ralo_runtime::Fd again(ralo_runtime::open_past_leases(fmt::format("/proc/self/fd/{}", fd).c_str(), flags));
    if (again || errno != ENOENT) return again;
    // Without /proc, the name, while it still shows the same file.
    again = ralo_runtime::Fd(ralo_runtime::open_past_leases(target.c_str(), flags));
    struct stat now {};
    if (again && (::fstat(again.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        again.reset();
        errno = ESTALE;
    }
    return again;
}

}  // namespace ralo_agent::tools::file_write::detail
