// Who holds a file while a write or an edit changes it, and what each sees:
// a program that only reads the file (a reader, a running shell script, a
// mapping, `tail -f`) keeps its whole old copy, as the file is replaced by
// a rename; a program writing or appending to it goes on writing the file
// the name shows, as the file is changed in place. Each holder is a child
// process the test holds at a pipe until the change is done.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <string>
#include <utility>
#include <vector>

#include "ralo_agent/tests/file_tool_run.hpp"
#include "ralo_agent/tests/leases.hpp"
#include "ralo_agent/tools/edit.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_agent/tools/write.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

namespace file_holders_test {

namespace stdfs = std::filesystem;
using ralo_agent::tests::Outcome;
using ralo_agent::tests::put;
using ralo_agent::tests::why_no_lease;
using ralo_agent::tests::run_tool;
using ralo_agent::tests::slurp;

enum class Holder { nobody, reader, script, mapping, writer, appender, tail_f };

struct Row {
    Holder holder;
    const char* name;
    bool renamed;  // the change replaces the file (else it is changed in place)
};

const Row kRows[] = {
    {Holder::nobody, "nobody", true},
    {Holder::reader, "a reader", true},
    {Holder::script, "a running shell script", true},
    {Holder::mapping, "a read mapping", true},
    {Holder::writer, "a writer", false},
    {Holder::appender, "an appender", false},
    {Holder::tail_f, "tail -f", true},
};

// A shell script that waits at its first line for the FIFO it is given,
// and is longer than a page, so that the change shrinks it past a mapping's
// first page.
std::string old_script() {
    std::string s = "read x < \"$1\"\n";
    for (int i = 2; i <= 1000; ++i) s += fmt::format("echo old-{}\n", i);
    return s;
}
std::string old_output() {
    std::string s;
    for (int i = 2; i <= 1000; ++i) s += fmt::format("old-{}\n", i);
    return s;
}
constexpr std::string_view kNewTail = "echo new\n";
constexpr std::string_view kWritten = "written\n";

ino_t inode_of(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The whole output of a pipe's read end, closed after.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

int wait_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A holder process: `go` lets it on; its output (or, for a holder the test
// forks, one byte once it holds the file and its verdict) comes out of `out`.
struct Held {
    pid_t pid = -1;
    int go = -1;
    int out = -1;
    std::string seen;  // what it printed before the change
};

// In a forked child: holds `file` as `holder` does, says so, waits for the
// test's byte, then looks at what it holds; exits 0 when it saw the old
// content whole (a reader, a mapping) or wrote its line (a writer).
[[noreturn]] void hold_in_child(Holder holder, const char* file, const std::string& old, int go, int out) {
    const int flags = holder == Holder::writer     ? O_WRONLY
                      : holder == Holder::appender ? O_WRONLY | O_APPEND
                                                   : O_RDONLY;
    const int fd = ::open(file, flags | O_CLOEXEC);
    if (fd < 0) ::_exit(10);
    const void* map = nullptr;
    if (holder == Holder::mapping) {
        map = ::mmap(nullptr, old.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) ::_exit(11);
        ::close(fd);
    }
    char c = 'r';
    if (::write(out, &c, 1) != 1 || ::read(go, &c, 1) != 1) ::_exit(12);
    switch (holder) {
        case Holder::mapping: ::_exit(std::memcmp(map, old.data(), old.size()) == 0 ? 0 : 1);
        case Holder::reader: {
            static char seen[1 << 16];
            const ssize_t n = ::pread(fd, seen, sizeof seen, 0);
            ::_exit(n == static_cast<ssize_t>(old.size()) && std::memcmp(seen, old.data(), old.size()) == 0 ? 0 : 1);
        }
        default:
            if (holder == Holder::writer) ::lseek(fd, 0, SEEK_END);
            ::_exit(::write(fd, kWritten.data(), kWritten.size()) == static_cast<ssize_t>(kWritten.size()) ? 0 : 1);
    }
}

// Starts `argv` with its stdout at a pipe.
Held exec_with_output(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    return {pid, -1, out[0]};
}

// Starts the holder and returns once it holds the file.
Held start(Holder holder, const stdfs::path& file, const stdfs::path& fifo, const std::string& old) {
    if (holder == Holder::nobody) return {};
    if (holder == Holder::script) {
        Held h = exec_with_output({"/bin/bash", file.string(), fifo.string()});
        // The script opens the FIFO at its first line, holding itself open.
        h.go = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        return h;
    }
    if (holder == Holder::tail_f) {
        Held h = exec_with_output({"/usr/bin/tail", "-c", "+1", "-f", file.string()});
        // tail has the file open once it printed it.
        char buf[4096];
        while (h.seen.size() < old.size()) {
            const ssize_t n = ::read(h.out, buf, sizeof buf);
            if (n <= 0) break;
            h.seen.append(buf, static_cast<std::size_t>(n));
        }
        return h;
    }
    int go[2], out[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    const std::string path = file.string();
    const pid_t pid = ::fork();
    if (pid == 0) hold_in_child(holder, path.c_str(), old, go[0], out[1]);
    ::close(go[0]);
    ::close(out[1]);
    char c = 0;
    if (::read(out[0], &c, 1) != 1) ADD_FAILURE() << "the holder did not take the file";
    return {pid, go[1], out[0]};
}

// Lets the holder on and returns what it saw: its exit code and output.
std::pair<int, std::string> finish(Holder holder, Held h) {
    if (holder == Holder::nobody) return {0, {}};
    if (holder == Holder::script) {
        if (::write(h.go, "\n", 1) != 1) ADD_FAILURE() << "the script stopped waiting";
        ::close(h.go);
        std::string out = drain(h.out);
        return {wait_code(h.pid), std::move(out)};
    }
    if (holder == Holder::tail_f) {
        ::kill(h.pid, SIGKILL);
        wait_code(h.pid);
        return {0, h.seen + drain(h.out)};
    }
    char c = 'g';
    if (::write(h.go, &c, 1) != 1) ADD_FAILURE() << "the holder went";
    ::close(h.go);
    drain(h.out);
    return {wait_code(h.pid), {}};
}

TEST(FileToolsHolders, ReadersKeepTheirCopyWritersTheFile) {
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-holders-");
    const stdfs::path dir = tmp.path();
    const stdfs::path file = dir / "run.sh";
    const stdfs::path fifo = dir / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string old = old_script();
    const std::string head = "read x < \"$1\"\n";
    const std::string after = head + std::string(kNewTail);
    ralo_agent::tools::write::WriteTool write(dir);
    ralo_agent::tools::edit::EditTool edit(dir);
    for (const Row& row : kRows) {
        for (const bool editing : {false, true}) {
            const std::string name = fmt::format("{} ({})", row.name, editing ? "edit" : "write");
            put(file, old);
            ::chmod(file.c_str(), 0755);
            const ino_t before = inode_of(file);
            Held h = start(row.holder, file, fifo, old);
            const Outcome o = editing ? run_tool(edit, {{"path", "run.sh"},
                                                        {"edits", {{{"oldText", old.substr(head.size())},
                                                                    {"newText", std::string(kNewTail)}}}}})
                                      : run_tool(write, {{"path", "run.sh"}, {"content", after}});
            EXPECT_TRUE(o.result) << name << ": " << o.error;
            EXPECT_EQ(inode_of(file) != before, row.renamed)
                << name << (row.renamed ? ": changed in place" : ": replaced");
            const auto [code, seen] = finish(row.holder, h);
            EXPECT_EQ(code, 0) << name << ": the holder saw a changed file (or died of it)";
            switch (row.holder) {
                case Holder::script: EXPECT_EQ(seen, old_output()) << name; break;
                case Holder::tail_f: EXPECT_EQ(seen, old) << name; break;
                default: break;
            }
            const bool wrote = row.holder == Holder::writer || row.holder == Holder::appender;
            EXPECT_EQ(slurp(file), after + (wrote ? std::string(kWritten) : std::string()))
                << name << ": the name shows another file than the holder wrote";
        }
    }
}

// Each signal the test process takes, on whatever thread.
std::atomic<int> signals_taken{0};
extern "C" void take_signal(int) { signals_taken.fetch_add(1); }

// A counting handler for every signal a lease's break could be sent as
// (SIGIO, SIGURG, the real-time ones), for one scope.
struct AnySignalWatch {
    std::vector<std::pair<int, struct sigaction>> before;
    AnySignalWatch() {
        signals_taken = 0;
        std::vector<int> sigs{SIGIO, SIGURG};
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigs.push_back(s);
        for (const int s : sigs) {
            struct sigaction sa {};
            sa.sa_handler = take_signal;
            sa.sa_flags = SA_RESTART;
            ::sigemptyset(&sa.sa_mask);
            struct sigaction old {};
            if (::sigaction(s, &sa, &old) == 0) before.emplace_back(s, old);
        }
    }
    ~AnySignalWatch() {
        for (const auto& [s, old] : before) ::sigaction(s, &old, nullptr);
    }
};

// Whether /proc/locks shows a lease on inode `ino` being broken.
bool lease_breaking(ino_t ino) {
    std::ifstream locks("/proc/locks");
    const std::string mark = fmt::format(":{} ", ino);
    for (std::string line; std::getline(locks, line);)
        if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
            line.find(mark) != std::string::npos)
            return true;
    return false;
}

// Another program opening the file for writing in the instant the engine
// holds its read lease breaks the lease and waits until the probe gives it
// back. The break signals nobody: no handler of any signal it could be
// sent as runs, on any thread, whether the look is made on an engine
// thread (the edit tool's) or on the process's first thread (a direct
// call), whose number is also the process's and its group's.
TEST(FileToolsHolders, ALeaseBreakSignalsNobody) {
    using ralo_agent::tools::file_write::testing::Step;
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-holders-");
    if (const std::string why = why_no_lease(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks here to see the lease's break by";
    const stdfs::path dir = tmp.path();
    const stdfs::path file = dir / "notes.txt";
    const std::string path = file.string();
    for (const bool first_thread : {false, true}) {
        const char* row = first_thread ? "on the first thread" : "by the edit tool";
        put(file, "old\n");
        const ino_t before = inode_of(file);
        pid_t opener = -1;
        bool broken = false;
        Outcome o;
        {
            const AnySignalWatch watch;
            ralo_agent::tools::file_write::testing::set_step_hook([&](Step s) {
                if (s != Step::lease_held || opener != -1) return 0;
                opener = ::fork();
                if (opener == 0) ::_exit(::open(path.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : 1);
                // The opener's open breaks the lease and waits until the
                // probe gives it back (30 s: only a guard against a hang).
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!broken && std::chrono::steady_clock::now() < limit) {
                    broken = lease_breaking(before);
                    if (!broken) ::sched_yield();
                }
                return 0;
            });
            if (first_thread) {
                try {
                    ralo_agent::tools::file_write::replace_contents(file, "new\n");
                    o.result.emplace();
                } catch (const ralo_runtime::Error& e) {
                    o.error = e.chain();
                }
            } else {
                ralo_agent::tools::edit::EditTool edit(dir);
                o = run_tool(edit, {{"path", "notes.txt"}, {"edits", {{{"oldText", "old"}, {"newText", "new"}}}}});
            }
            ralo_agent::tools::file_write::testing::set_step_hook({});
        }
        ASSERT_GT(opener, 0) << row << ": the probe never held a lease";
        EXPECT_EQ(wait_code(opener), 0) << row << ": the other program's open failed";
        EXPECT_TRUE(broken) << row << ": the opener did not break the lease";
        EXPECT_EQ(signals_taken.load(), 0) << row << ": the lease's break was signalled";
        EXPECT_TRUE(o.result) << row << ": " << o.error;
        // Nobody wrote the file as the probe looked: it is replaced.
        EXPECT_NE(inode_of(file), before) << row;
        EXPECT_EQ(slurp(file), "new\n") << row;
    }
}

}  // namespace file_holders_test
