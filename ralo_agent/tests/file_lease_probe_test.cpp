// The look a write or an edit takes at whether another program writes the
// file (a read lease, given back at once) disturbs nobody: the host's own
// signals arrive once each, whatever their handler and source; other
// programs open the file in every mode while edits run; a file another
// program holds a lease on is changed once it lets go, or refused saying
// why. Each other program is a child process the test holds at a pipe.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ralo_agent/tests/file_tool_run.hpp"
#include "ralo_agent/tests/leases.hpp"
#include "ralo_agent/tools/edit.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

namespace file_lease_probe_test {

namespace stdfs = std::filesystem;
namespace fw = ralo_agent::tools::file_write;
using ralo_agent::tests::Outcome;
using ralo_agent::tests::put;
using ralo_agent::tests::why_no_lease;
using ralo_agent::tests::run_tool;
using ralo_agent::tests::slurp;
using Step = fw::testing::Step;

int wait_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads exactly `n` bytes, retrying interrupted reads; false at the end.
bool read_exact(int fd, void* to, std::size_t n) {
    auto* at = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t got = ::read(fd, at, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exact(int fd, const void* from, std::size_t n) {
    const auto* at = static_cast<const char*>(from);
    while (n > 0) {
        const ssize_t put_n = ::write(fd, at, n);
        if (put_n < 0 && errno == EINTR) continue;
        if (put_n <= 0) return false;
        at += put_n;
        n -= static_cast<std::size_t>(put_n);
    }
    return true;
}

// Whether `fd` has something to read (or its other end closed), at once.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// `count` edits of dir/f.txt, each changing its counter line; the first
// failure's error, or nothing.
std::string run_edits(const stdfs::path& dir, int count) {
    ralo_agent::tools::edit::EditTool edit(dir);
    put(dir / "f.txt", "head\nn = 0\ntail\n");
    for (int i = 0; i < count; ++i) {
        const Outcome o = run_tool(edit, {{"path", "f.txt"},
                                          {"edits", {{{"oldText", fmt::format("n = {}", i)},
                                                      {"newText", fmt::format("n = {}", i + 1)}}}}});
        if (!o.result) return fmt::format("edit {}: {}", i, o.error);
    }
    if (slurp(dir / "f.txt") != fmt::format("head\nn = {}\ntail\n", count)) return "the file does not hold the last edit";
    return {};
}

// ---- The host's signals ----------------------------------------------------

enum class Source { kill, queue, async_pipe };
enum class Handler { plain, with_info };

struct SignalRow {
    int (*signal)();
    const char* signal_name;
};

int sig_urg() { return SIGURG; }
int sig_io() { return SIGIO; }
int sig_usr1() { return SIGUSR1; }
int sig_rt() { return SIGRTMIN + 3; }

const SignalRow kSignals[] = {
    {sig_urg, "SIGURG"},
    {sig_io, "SIGIO"},
    {sig_usr1, "SIGUSR1"},
    {sig_rt, "SIGRTMIN+3"},
};

// What the host's handler saw: every signal, and those whose details are
// not the source's.
std::atomic<int> taken{0};
std::atomic<int> strange{0};
std::atomic<int> ack_fd{-1};
std::atomic<int> async_fd{-1};  // the host's pipe that signals when written, or -1
std::atomic<int> want_code{0};

std::atomic<int> acked{0};  // handlers done with the descriptors

void on_signal() {
    const int saved = errno;
    if (const int fd = async_fd.load(); fd >= 0) {
        char drain[64];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
    }
    taken.fetch_add(1);
    const char a = 'a';
    [[maybe_unused]] const ssize_t n = ::write(ack_fd, &a, 1);
    acked.fetch_add(1);
    errno = saved;
}
extern "C" void plain_handler(int) { on_signal(); }
extern "C" void info_handler(int, siginfo_t* info, void*) {
    if (info->si_code != want_code) strange.fetch_add(1);
    on_signal();
}

// The host's handler for `sig` for one scope.
struct HostHandler {
    int sig;
    struct sigaction before {};
    HostHandler(int s, Handler h) : sig(s) {
        struct sigaction sa {};
        if (h == Handler::plain) {
            sa.sa_handler = plain_handler;
        } else {
            sa.sa_sigaction = info_handler;
            sa.sa_flags = SA_SIGINFO;
        }
        sa.sa_flags |= SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &before);
    }
    ~HostHandler() { ::sigaction(sig, &before, nullptr); }
};

// Host signals from another program (kill, sigqueue, or a write to the
// host's pipe that has O_ASYNC and F_SETSIG) come while edits run, each
// once the host has taken the one before; as many arrive as were sent,
// for each handler.
// ThreadSanitizer takes every signal first and hands it to the program's
// handler only at the receiving thread's next call it intercepts; a signal
// sent to the process may land on a thread that makes none for long (kill,
// sigqueue and O_ASYNC alike), so under it the count tells nothing of the
// engine and the test is left to the plain build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(FileToolsLeaseProbe, HostSignalsArriveOnceEach) {
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-lease-signals-");
    if (kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer defers a signal to the receiving thread's next intercepted call";
    if (const std::string why = why_no_lease(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    constexpr int kEdits = 20;
    for (const SignalRow& sr : kSignals) {
        for (const Source source : {Source::kill, Source::queue, Source::async_pipe}) {
            for (const Handler handler : {Handler::plain, Handler::with_info}) {
                const int sig = sr.signal();
                const std::string row =
                    fmt::format("{} by {} to a {} handler", sr.signal_name,
                                source == Source::kill    ? "kill"
                                : source == Source::queue ? "sigqueue"
                                                          : "a write to an O_ASYNC pipe",
                                handler == Handler::plain ? "plain" : "siginfo");
                taken = 0;
                acked = 0;
                strange = 0;
                int ack[2], stop[2], sent[2], pipe_fds[2] = {-1, -1};
                ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
                ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
                ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
                ack_fd = ack[1];
                want_code = source == Source::kill    ? static_cast<int>(SI_USER)
                            : source == Source::queue ? static_cast<int>(SI_QUEUE)
                                                      : static_cast<int>(POLL_IN);
                if (source == Source::async_pipe) {
                    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
                    ASSERT_EQ(::fcntl(pipe_fds[0], F_SETOWN, ::getpid()), 0);
                    ASSERT_EQ(::fcntl(pipe_fds[0], F_SETSIG, sig), 0);
                    ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_ASYNC | O_NONBLOCK), 0);
                    async_fd = pipe_fds[0];
                }
                const HostHandler on(sig, handler);
                const pid_t host = ::getpid();
                const int pipe_in = pipe_fds[1];
                const pid_t sender = ::fork();
                if (sender == 0) {
                    // Sends, waits for the host's ack (a lost signal ends
                    // the wait after 20 s), until the test says stop.
                    int n = 0;
                    while (!readable_now(stop[0])) {
                        const int done = source == Source::kill    ? ::kill(host, sig)
                                         : source == Source::queue ? ::sigqueue(host, sig, sigval{n})
                                                                   : (::write(pipe_in, "s", 1) == 1 ? 0 : -1);
                        if (done != 0) ::_exit(3);
                        ++n;
                        pollfd p{ack[0], POLLIN, 0};
                        if (::poll(&p, 1, 20000) != 1) ::_exit(2);
                        char a;
                        if (::read(ack[0], &a, 1) != 1) ::_exit(4);
                    }
                    ::_exit(write_exact(sent[1], &n, sizeof n) ? 0 : 5);
                }
                ::close(sent[1]);
                const std::string failed = run_edits(tmp.path(), kEdits);
                ASSERT_TRUE(write_exact(stop[1], "x", 1));
                int sent_count = -1;
                const bool told = read_exact(sent[0], &sent_count, sizeof sent_count);
                const int code = wait_code(sender);
                // The last handler may still be on its way out after its
                // ack (30 s: only a guard against a hang).
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (told && acked.load() < sent_count && std::chrono::steady_clock::now() < limit) ::sched_yield();
                async_fd = -1;
                for (const int fd : {ack[0], ack[1], stop[0], stop[1], sent[0], pipe_fds[0], pipe_fds[1]})
                    if (fd >= 0) ::close(fd);
                EXPECT_EQ(failed, "") << row;
                EXPECT_EQ(code, 0) << row << (code == 2 ? ": a signal never reached the host" : "");
                ASSERT_TRUE(told) << row;
                EXPECT_GT(sent_count, 0) << row;
                EXPECT_EQ(taken.load(), sent_count) << row << ": taken, of those sent";
                EXPECT_EQ(strange.load(), 0) << row << ": signals with other details than their source's";
            }
        }
    }
}

// ---- Other programs opening the file ---------------------------------------

struct OpenerRow {
    int flags;
    const char* name;
};

const OpenerRow kOpeners[] = {
    {O_RDONLY, "O_RDONLY"},
    {O_RDONLY | O_NONBLOCK, "O_RDONLY|O_NONBLOCK"},
    {O_WRONLY, "O_WRONLY"},
    {O_WRONLY | O_NONBLOCK, "O_WRONLY|O_NONBLOCK"},
    {O_RDWR, "O_RDWR"},
    {O_RDWR | O_NONBLOCK, "O_RDWR|O_NONBLOCK"},
    {O_WRONLY | O_APPEND, "O_WRONLY|O_APPEND"},
    {O_WRONLY | O_APPEND | O_NONBLOCK, "O_WRONLY|O_APPEND|O_NONBLOCK"},
};

// What an opener counted.
struct Opened {
    int opens = 0;
    int would_block = 0;  // refused with EWOULDBLOCK
    int other = 0;        // refused otherwise
    std::int64_t worst_us = 0;
};

// Another program opens and closes the file in a loop, in each mode, while
// edits run. No open for reading is ever refused, nor any blocking open;
// the system refuses a non-blocking open for writing while any lease is
// held, the probe's too, for the instant it holds it (EWOULDBLOCK, never
// another error). The file holds every edit.
TEST(FileToolsLeaseProbe, OtherProgramsOpenTheFileInEveryMode) {
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-lease-openers-");
    if (const std::string why = why_no_lease(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    constexpr int kEdits = 40;
    const std::string path = (tmp.path() / "f.txt").string();
    for (const OpenerRow& r : kOpeners) {
        put(tmp.path() / "f.txt", "head\nn = 0\ntail\n");
        int stop[2], out[2], ready[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t opener = ::fork();
        if (opener == 0) {
            Opened seen;
            bool said = false;
            while (!readable_now(stop[0])) {
                timespec t0{}, t1{};
                ::clock_gettime(CLOCK_MONOTONIC, &t0);
                const int fd = ::open(path.c_str(), r.flags | O_CLOEXEC);
                const int err = errno;
                ::clock_gettime(CLOCK_MONOTONIC, &t1);
                const std::int64_t us = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
                if (us > seen.worst_us) seen.worst_us = us;
                ++seen.opens;
                if (fd >= 0) ::close(fd);
                else if (err == EWOULDBLOCK) ++seen.would_block;
                else if (err != ENOENT) ++seen.other;  // between the rename's steps the name is never missing
                if (!said) said = ::write(ready[1], "r", 1) == 1;
            }
            ::_exit(write_exact(out[1], &seen, sizeof seen) ? 0 : 5);
        }
        ::close(out[1]);
        ::close(ready[1]);
        char c;
        ASSERT_TRUE(read_exact(ready[0], &c, 1)) << r.name;
        const std::string failed = run_edits(tmp.path(), kEdits);
        ASSERT_TRUE(write_exact(stop[1], "x", 1));
        Opened seen;
        const bool told = read_exact(out[0], &seen, sizeof seen);
        EXPECT_EQ(wait_code(opener), 0) << r.name;
        for (const int fd : {stop[0], stop[1], out[0], ready[0]}) ::close(fd);
        ASSERT_TRUE(told) << r.name;
        EXPECT_EQ(failed, "") << r.name;
        const bool nonblocking_writer = (r.flags & O_NONBLOCK) && (r.flags & O_ACCMODE) != O_RDONLY;
        EXPECT_EQ(seen.other, 0) << r.name;
        if (!nonblocking_writer) {
            EXPECT_EQ(seen.would_block, 0) << r.name << ": refused of " << seen.opens;
        }
        std::cout << "[ NOTE ] " << r.name << ": " << seen.opens << " opens, " << seen.would_block
                  << " refused while a lease was held, worst open " << seen.worst_us << " us\n";
    }
}

// ---- A file another program holds a lease on -------------------------------

enum class LetsGo { at_once, late, never };

struct HolderRow {
    int lease;
    LetsGo lets_go;
    const char* name;
};

const HolderRow kHolders[] = {
    {F_RDLCK, LetsGo::at_once, "a read lease given up at once"},
    {F_RDLCK, LetsGo::late, "a read lease given up late"},
    {F_RDLCK, LetsGo::never, "a read lease never given up"},
    {F_WRLCK, LetsGo::at_once, "a write lease given up at once"},
    {F_WRLCK, LetsGo::late, "a write lease given up late"},
    {F_WRLCK, LetsGo::never, "a write lease never given up"},
};

// In a forked child: takes the lease on `file`, says so ('h'), waits for
// the system's word that someone opens the file, and gives the lease up at
// once, or says so ('b') and gives it up at the test's byte.
[[noreturn]] void hold_lease(const char* file, int lease, LetsGo lets_go, int go, int out) {
    sigset_t notice;
    ::sigemptyset(&notice);
    ::sigaddset(&notice, SIGIO);
    ::sigprocmask(SIG_BLOCK, &notice, nullptr);
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETOWN, ::getpid()) != 0 || ::fcntl(fd, F_SETLEASE, lease) != 0) ::_exit(10);
    if (!write_exact(out, "h", 1)) ::_exit(11);
    siginfo_t info{};
    while (::sigwaitinfo(&notice, &info) < 0) {
    }
    if (lets_go != LetsGo::at_once) {
        char c;
        if (!write_exact(out, "b", 1) || !read_exact(go, &c, 1)) ::_exit(12);
    }
    ::_exit(::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 13);
}

TEST(FileToolsLeaseProbe, AnotherProgramsLeaseIsWaitedForOrNamed) {
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-lease-holders-");
    if (const std::string why = why_no_lease(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    const stdfs::path file = tmp.path() / "f.txt";
    const std::string path = file.string();
    for (const HolderRow& r : kHolders) {
        put(file, "old\n");
        int go[2], out[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t holder = ::fork();
        if (holder == 0) hold_lease(path.c_str(), r.lease, r.lets_go, go[0], out[1]);
        ::close(go[0]);
        ::close(out[1]);
        char c = 0;
        ASSERT_TRUE(read_exact(out[0], &c, 1)) << r.name << ": the holder took no lease";
        int waits = 0;
        ralo_runtime::fs_testing::set_lease_wait_hook([&] {
            ++waits;
            if (r.lets_go == LetsGo::never) return true;
            if (r.lets_go == LetsGo::late && waits == 1) {
                // The holder was told as the engine's open was refused;
                // it lets go once the engine waits.
                char b;
                if (!read_exact(out[0], &b, 1) || !write_exact(go[1], "g", 1)) ADD_FAILURE() << r.name;
            }
            return false;
        });
        const Outcome o = run_tool(ralo_agent::tools::edit::EditTool(tmp.path()),
                                   {{"path", "f.txt"}, {"edits", {{{"oldText", "old"}, {"newText", "new"}}}}});
        ralo_runtime::fs_testing::set_lease_wait_hook({});
        if (r.lets_go == LetsGo::never) {
            EXPECT_EQ(o.error, "Could not edit file: f.txt. Another program holds a lease on the file (as a file "
                               "server does for a file its clients have open, to be told before anyone changes it) "
                               "and did not give it up within 10 s")
                << r.name;
            // The holder lets go before the test reads the file, which a
            // write lease would hold up too.
            char b;
            EXPECT_TRUE(read_exact(out[0], &b, 1)) << r.name << ": the holder was not told";
            EXPECT_TRUE(write_exact(go[1], "g", 1));
            EXPECT_EQ(wait_code(holder), 0) << r.name;
            EXPECT_EQ(slurp(file), "old\n") << r.name;
        } else {
            EXPECT_TRUE(o.result) << r.name << ": " << o.error;
            EXPECT_EQ(slurp(file), "new\n") << r.name;
        }
        if (r.lets_go == LetsGo::late) {
            EXPECT_GE(waits, 1) << r.name << ": the engine did not wait";
        }
        if (r.lets_go != LetsGo::never) {
            EXPECT_EQ(wait_code(holder), 0) << r.name;
        }
        ::close(go[1]);
        ::close(out[0]);
    }
}

}  // namespace file_lease_probe_test
