// Child processes: exit statuses, piped and merged output, environment and
// working directory, start failures, process groups, cancellation, reaping.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/process_testing.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/pidfd_status.hpp"
#include "ralo_runtime/tests/support/proc_state.hpp"
#include "ralo_runtime/tests/support/suspended.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ralo_runtime::block_on;
using ralo_runtime::CancellationToken;
using ralo_runtime::Child;
using ralo_runtime::Command;
using ralo_runtime::Error;
using ralo_runtime::ExitStatus;
using ralo_runtime::Stdio;
using ralo_runtime::Task;

Command sh(std::string script) {
    Command c("sh");
    c.arg("-c").arg(std::move(script));
    return c;
}

struct Output {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Runs a command with piped output to its end.
Task<Output> run(Command cmd) {
    Child child = cmd.spawn();
    Output o;
    if (auto out = child.take_stdout()) o.out = co_await out->read_to_end();
    if (auto err = child.take_stderr()) o.err = co_await err->read_to_end();
    o.status = co_await child.wait();
    co_return o;
}

Output run_sync(Command cmd) { return block_on(run(std::move(cmd))); }

// The state letter of a process in /proc, or empty when it is gone.
std::string proc_state(pid_t pid) {
    const char state = ralo_test::process_state(pid);
    return state == '\0' ? std::string() : std::string(1, state);
}

// Polls (bounded) until `done` holds; true when it did.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(Process, ExitStatuses) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Output o = run_sync(sh(c.script));
        EXPECT_EQ(o.status.code, c.code);
        EXPECT_EQ(o.status.signal, c.signal);
        EXPECT_EQ(o.status.success(), c.code == 0);
    }
}

// The host's handling of SIGCHLD does not take the exit status: neither a
// host that ignores the signal (the kernel then reaps children itself) nor
// one that reaps any child with waitpid(-1, ...) as it ends. Each case runs in
// a fresh process of its own, since both change the whole process.
int exit_code_under_host(void (*host)(pid_t)) {
    const auto got = block_on([](void (*h)(pid_t)) -> Task<std::optional<int>> {
        Child child = sh("exec >&-; exit 3").stdout_to(Stdio::pipe).spawn();
        // End of file: the shell is ending.
        co_await child.take_stdout()->read_to_end();
        h(child.id());
        co_return (co_await child.wait()).code;
    }(host));
    return got.value_or(-1);
}

TEST(Process, ExitStatusSurvivesTheHostsChildHandling) {
    if (!ralo_test::pidfd_keeps_exit_status()) GTEST_SKIP() << "the kernel keeps no exit status with a pidfd";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*setup)();
        void (*host)(pid_t);
    };
    static constexpr Case cases[] = {
        {"SIGCHLD ignored", [] { std::signal(SIGCHLD, SIG_IGN); }, [](pid_t) {}},
        // Takes the shell as it ends, before the engine looks.
        {"waitpid(-1) reaper", [] {},
         [](pid_t) {
             int status = 0;
             while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.setup();
                const int code = exit_code_under_host(c.host);
                std::fprintf(stderr, "code %d\n", code);
                std::_Exit(code == 3 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "code 3");
    }
}

TEST(Process, OutputPipedSeparatelyOrMergedInOrder) {
    const char* script = "echo one; echo two >&2; echo three; echo four >&2; printf tail";
    const Output merged = run_sync(sh(script).stdout_to(Stdio::pipe).stderr_to_stdout());
    EXPECT_EQ(merged.out, "one\ntwo\nthree\nfour\ntail");
    EXPECT_EQ(merged.err, "");

    const Output split = run_sync(sh(script).stdout_to(Stdio::pipe).stderr_to(Stdio::pipe));
    EXPECT_EQ(split.out, "one\nthree\ntail");
    EXPECT_EQ(split.err, "two\nfour\n");

    const Output nulled = run_sync(sh(script).stdout_to(Stdio::null).stderr_to(Stdio::pipe));
    EXPECT_EQ(nulled.err, "two\nfour\n");
    EXPECT_TRUE(nulled.status.success());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    auto dir = ralo_runtime::TempDir::create("ralo-proc-cwd-");
    const std::string real_dir = stdfs::canonical(dir.path()).string();
    ::setenv("RALO_PROC_TEST_INHERITED", "inherited", 1);
    ::setenv("RALO_PROC_TEST_REMOVED", "removed", 1);
    struct Case {
        const char* name;
        Command cmd;
        std::string expected;
    };
    const std::string show = "printf '%s|%s|%s|%s' \"$RALO_PROC_TEST_INHERITED\" \"$RALO_PROC_TEST_REMOVED\" "
                             "\"$RALO_PROC_TEST_SET\" \"$(pwd -P)\"";
    std::vector<Case> cases;
    cases.push_back({"inherited", sh(show).current_dir(dir.path()), "inherited|removed||" + real_dir});
    cases.push_back({"overridden",
                     sh(show)
                         .current_dir(dir.path())
                         .env("RALO_PROC_TEST_SET", "first")
                         .env("RALO_PROC_TEST_SET", "set")
                         .env("RALO_PROC_TEST_INHERITED", "changed")
                         .env_remove("RALO_PROC_TEST_REMOVED"),
                     "changed||set|" + real_dir});
    // An empty environment still finds `sh` through the engine's PATH.
    cases.push_back({"cleared", sh(show).current_dir(dir.path()).env_clear().env("RALO_PROC_TEST_SET", "only"),
                     "||only|" + real_dir});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Output o = run_sync(std::move(c.cmd.stdout_to(Stdio::pipe)));
        EXPECT_EQ(o.out, c.expected);
    }
    ::unsetenv("RALO_PROC_TEST_INHERITED");
    ::unsetenv("RALO_PROC_TEST_REMOVED");
}

TEST(Process, StartFailures) {
    using namespace std::string_literals;
    auto dir = ralo_runtime::TempDir::create("ralo-proc-start-");
    const auto file = dir.path() / "file";
    std::ofstream(file) << "not a folder";
    struct Case {
        const char* name;
        Command cmd;
        std::string message;
        bool in_working_directory = false;  // the type says the folder is at fault
    };
    std::vector<Case> cases;
    cases.push_back({"missing program", Command("ralo-no-such-program-here"), "No such file or directory (os error 2)"});
    cases.push_back({"missing path", Command("/nonexistent/bin/sh"), "No such file or directory (os error 2)"});
    // The folder is there: the same words are the program's.
    cases.push_back({"missing program in a folder that is there",
                     Command("/nonexistent/bin/sh").current_dir(dir.path()), "No such file or directory (os error 2)"});
    cases.push_back({"missing working directory", sh("true").current_dir("/nonexistent/dir"),
                     "No such file or directory (os error 2)", true});
    // The folder is entered before the program is looked for.
    cases.push_back({"missing working directory and program", Command("/nonexistent/bin/sh").current_dir("/nonexistent/dir"),
                     "No such file or directory (os error 2)", true});
    cases.push_back({"working directory that is a file", sh("true").current_dir(file), "Not a directory (os error 20)",
                     true});
    cases.push_back({"NUL in program", Command("s\0h"s), "data provided contains a nul byte"});
    cases.push_back({"NUL in argument", sh("echo a\0b"s), "data provided contains a nul byte"});
    cases.push_back({"NUL in environment", sh("true").env("X", "a\0b"s), "data provided contains a nul byte"});
    cases.push_back({"NUL in directory", sh("true").current_dir("/tmp\0x"s), "data provided contains a nul byte"});
    for (const bool recorded : {false, true}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (recorded ? ", kill_at_exit group" : ""));
            Command cmd = c.cmd;
            if (recorded) cmd.process_group().kill_at_exit();
            try {
                cmd.stdout_to(Stdio::pipe).spawn();
                ADD_FAILURE() << "started";
            } catch (const Error& e) {
                EXPECT_EQ(e.chain(), c.message);
                EXPECT_EQ(dynamic_cast<const ralo_runtime::WorkingDirectoryError*>(&e) != nullptr,
                          c.in_working_directory);
            }
        }
    }
}

// The child sees default signal dispositions and an empty signal mask even
// when the engine's host ignores SIGPIPE (as Python does) or blocks signals.
TEST(Process, SignalsResetInChild) {
    auto* old_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    Child child = Command("cat").arg("/proc/self/status").stdout_to(Stdio::pipe).spawn();
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGPIPE, old_pipe);

    auto out = child.take_stdout();
    const std::string status = block_on(out->read_to_end());
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // Signals 1 to 31 (SIGPIPE among them) must not be ignored; the C
    // library itself may leave its own real-time signals ignored.
    const auto ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << status;
    const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status;
    EXPECT_TRUE(block_on(child.wait()).success());
}

// Descriptors of the engine (even one opened without close-on-exec by the
// host) do not leak into children.
TEST(Process, OnlyStandardStreamsReachTheChild) {
    const int raw = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    const int leaked = ::fcntl(raw, F_DUPFD, 100);
    ::close(raw);
    const Output o = run_sync(sh("ls /proc/$$/fd; exit 0").stdout_to(Stdio::pipe).stdin_to(Stdio::null));
    ::close(leaked);
    std::istringstream lines(o.out);
    std::vector<std::string> fds;
    for (std::string l; std::getline(lines, l);) fds.push_back(l);
    for (const auto& fd : fds) EXPECT_LT(std::stoi(fd), 3) << o.out;
}

TEST(Process, StdinPipeAndChunksAsTheyArrive) {
    block_on([]() -> Task<void> {
        Child child = Command("cat").stdin_to(Stdio::pipe).stdout_to(Stdio::pipe).spawn();
        auto in = child.take_stdin();
        auto out = child.take_stdout();
        co_await in->write_all("first\n");
        // The chunk arrives while the child is still running.
        EXPECT_EQ(co_await out->read_chunk(), "first\n");

        // A read that loses a race consumes nothing.
        CancellationToken token;
        token.cancel();
        EXPECT_FALSE((co_await ralo_runtime::race(token, out->read_chunk())).has_value());
        // Nor does one whose token fires while it waits.
        CancellationToken later;
        auto cancel_later = [later] { later.cancel(); };
        co_await ralo_runtime::testing::once_suspended(cancel_later);
        EXPECT_FALSE((co_await ralo_runtime::race(later, out->read_chunk())).has_value());
        co_await in->write_all("second");
        in->close();
        EXPECT_EQ(co_await out->read_to_end(), "second");
        EXPECT_TRUE((co_await child.wait()).success());
    }());
}

// Writing to a child that has gone gives EPIPE, never a SIGPIPE that would
// end the engine's process (the test binary keeps the default disposition).
TEST(Process, WritingToAGoneChildIsAnError) {
    const std::string message = block_on([]() -> Task<std::string> {
        Child child = Command("true").stdin_to(Stdio::pipe).spawn();
        auto in = child.take_stdin();
        co_await child.wait();
        try {
            co_await in->write_all(std::string(1 << 20, 'x'));
        } catch (const Error& e) {
            co_return e.chain();
        }
        co_return "no error";
    }());
    EXPECT_EQ(message, "Broken pipe (os error 32)");
}

// A background grandchild that holds the output pipe dies with its group.
TEST(Process, KillReachesTheWholeGroup) {
    pid_t grandchild = 0;
    const auto status = block_on([](pid_t* gc) -> Task<ExitStatus> {
        Child child = sh("sleep 1000 & echo $!; wait").process_group().stdout_to(Stdio::pipe).spawn();
        auto out = child.take_stdout();
        std::string first;
        while (first.find('\n') == std::string::npos) {
            std::string chunk = co_await out->read_chunk();
            if (chunk.empty()) break;
            first += chunk;
        }
        *gc = static_cast<pid_t>(std::stol(first));
        child.kill();
        // End of file: the grandchild, which held the pipe too, is gone.
        EXPECT_EQ(co_await out->read_to_end(), "");
        co_return co_await child.wait();
    }(&grandchild));
    EXPECT_EQ(status.signal, SIGKILL);
    ASSERT_GT(grandchild, 0);
    // Dead: gone, or a zombie waiting for whoever adopted it.
    EXPECT_TRUE(eventually([&] {
        const std::string s = proc_state(grandchild);
        return s.empty() || s == "Z" || s == "X";
    })) << proc_state(grandchild);
}

// A shell that started background jobs and exited: its exit is collected,
// yet killing through the handle still reaches the jobs left in its group,
// and dropping the handle then leaves no zombie behind.
TEST(Process, KillReachesTheGroupAfterTheLeaderExited) {
    std::vector<pid_t> jobs;
    pid_t leader = 0;
    block_on([](std::vector<pid_t>* js, pid_t* ld) -> Task<void> {
        Child child = sh("sleep 1000 >/dev/null 2>&1 & a=$!; sleep 1000 >/dev/null 2>&1 & echo $a $!; exit 0")
                          .process_group()
                          .stdout_to(Stdio::pipe)
                          .spawn();
        *ld = child.id();
        std::istringstream line(co_await child.take_stdout()->read_to_end());
        for (pid_t pid; line >> pid;) js->push_back(pid);
        EXPECT_EQ((co_await child.wait()).code, 0);
        EXPECT_TRUE(child.try_wait().has_value());
        child.kill();
    }(&jobs, &leader));
    ASSERT_EQ(jobs.size(), 2u);
    for (pid_t job : jobs) {
        const bool dead = eventually([&] {
            const std::string s = proc_state(job);
            return s.empty() || s == "Z" || s == "X";
        });
        EXPECT_TRUE(dead) << "job " << job << " state " << proc_state(job);
        if (!dead) ::kill(-leader, SIGKILL);  // leave nothing running behind a failure
    }
    EXPECT_TRUE(eventually([&] { return proc_state(leader).empty(); })) << proc_state(leader);
}

// What a kill-at-exit command moved out of its group and parentage (a
// daemon's `setsid` and double fork) is still found by the engine's mark at
// the end; a process of another engine, or with a look-alike entry, is not.
TEST(Process, MarkedProcessesEndWithTheEngine) {
    const auto start = [](Command cmd) {
        return block_on([](Command c) -> Task<pid_t> {
            Child child = c.stdout_to(Stdio::pipe).spawn();
            const std::string out = co_await child.take_stdout()->read_to_end();
            co_await child.wait();
            co_return static_cast<pid_t>(std::atoi(out.c_str()));
        }(std::move(cmd)));
    };
    const std::string daemon = "(setsid sh -c 'echo $$; exec sleep 1000 >/dev/null' </dev/null 2>/dev/null &)";
    const std::string& mark = ralo_runtime::detail::process_mark();
    const std::string name = mark.substr(0, mark.find('='));
    const pid_t ours = start(sh(daemon).process_group().kill_at_exit());
    const pid_t others = start(sh(daemon).env("RALO_PROCESS_TREE_" + std::string(32, '0'), "1"));
    const pid_t look_alike = start(sh(daemon).env(name + "0", "1").env("OTHER", mark));
    ASSERT_GT(ours, 0);
    ASSERT_GT(others, 0);
    ASSERT_GT(look_alike, 0);

    ralo_runtime::detail::kill_marked_processes();
    const auto gone = [](pid_t pid) {
        const std::string s = proc_state(pid);
        return s.empty() || s == "Z" || s == "X";
    };
    EXPECT_TRUE(eventually([&] { return gone(ours); })) << proc_state(ours);
    EXPECT_FALSE(gone(others));
    EXPECT_FALSE(gone(look_alike));
    for (pid_t pid : {ours, others, look_alike}) ::kill(pid, SIGKILL);
}

// A command that starts a background job in its group, one that leaves
// with `setsid`, and one that job control moves to a group of its own,
// prints their pids and ends.
const char* const kScattered =
    "sleep 1000 >/dev/null 2>&1 </dev/null & echo $!; "
    "(setsid sh -c 'echo $$; exec sleep 1000 >/dev/null 2>&1' </dev/null &); "
    "set -m; sleep 1000 >/dev/null 2>&1 </dev/null & echo $!";

// Starts `cmd`, reads the pids it prints and waits for its end: its tree
// and the pids.
std::pair<ralo_runtime::ProcessTree, std::vector<pid_t>> start_scattered(Command cmd) {
    return block_on([](Command c) -> Task<std::pair<ralo_runtime::ProcessTree, std::vector<pid_t>>> {
        Child child = c.stdout_to(Stdio::pipe).spawn();
        std::istringstream out(co_await child.take_stdout()->read_to_end());
        std::vector<pid_t> pids;
        for (pid_t pid; out >> pid;) pids.push_back(pid);
        co_await child.wait();
        co_return std::pair{child.tree(), pids};
    }(std::move(cmd)));
}

bool ended(pid_t pid) {
    const std::string s = proc_state(pid);
    return s.empty() || s == "Z" || s == "X";
}

// Ending a tree reaches everything its commands started, wherever it went,
// also after the commands ended, and nothing else: not another command's
// processes, not an entry that names another tree. A tree that commands
// were put in holds what each of them started.
TEST(Process, AnEndedTreeTakesWhatLeftTheGroupAndNothingElse) {
    const ralo_runtime::ProcessTree owner;
    const auto bash = [] {
        Command c("bash");
        c.arg("-c").arg(kScattered).process_group().kill_at_exit();
        return c;
    };
    const auto first = start_scattered(bash().in_tree(owner));
    const auto second = start_scattered(bash().in_tree(owner));
    const auto other = start_scattered(bash());
    // An entry of the engine's mark whose value only looks like the first
    // tree's.
    const std::string name = ralo_runtime::detail::process_mark_name();
    const std::string id = std::to_string(first.first.id());
    const auto look_alike = start_scattered(sh(kScattered).env(name, "1:" + id + "0:1" + id + ":" + id + "1"));
    const std::vector<const std::vector<pid_t>*> all{&first.second, &second.second, &other.second,
                                                     &look_alike.second};
    for (const auto* pids : all) ASSERT_EQ(pids->size(), 3u);
    for (const auto* pids : all)
        for (pid_t pid : *pids) ASSERT_FALSE(ended(pid)) << pid;

    first.first.kill();
    for (pid_t pid : first.second) EXPECT_TRUE(eventually([&] { return ended(pid); })) << proc_state(pid);
    // The signal went out before kill() returned: what is still here now
    // was never sent one.
    for (const auto* pids : {&second.second, &other.second, &look_alike.second})
        for (pid_t pid : *pids) EXPECT_FALSE(ended(pid)) << pid;

    block_on(owner.end());
    for (pid_t pid : second.second) EXPECT_TRUE(eventually([&] { return ended(pid); })) << proc_state(pid);
    for (const auto* pids : {&other.second, &look_alike.second})
        for (pid_t pid : *pids) EXPECT_FALSE(ended(pid)) << pid;
    for (const auto* pids : all)
        for (pid_t pid : *pids) ::kill(pid, SIGKILL);
}

// A child dropped while it runs, with kill-on-drop, takes what it moved out
// of its group with it.
TEST(Process, DroppingARunningChildEndsItsTree) {
    std::vector<pid_t> pids;
    block_on([](std::vector<pid_t>* out) -> Task<void> {
        Child child = Command("bash")
                          .arg("-c")
                          .arg(std::string(kScattered) + "; exec sleep 1000")
                          .process_group()
                          .kill_on_drop()
                          .kill_at_exit()
                          .stdout_to(Stdio::pipe)
                          .spawn();
        auto reader = *child.take_stdout();
        std::string text;
        for (;;) {
            std::istringstream lines(text);
            out->clear();
            for (pid_t pid; lines >> pid;) out->push_back(pid);
            if (out->size() >= 3 && text.ends_with('\n')) break;
            const std::string chunk = co_await reader.read_chunk();
            if (chunk.empty()) break;
            text += chunk;
        }
        out->push_back(child.id());
    }(&pids));
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) {
        const bool dead = eventually([&] { return ended(pid); });
        EXPECT_TRUE(dead) << pid << " " << proc_state(pid);
        if (!dead) ::kill(pid, SIGKILL);
    }
}

// A child that closed its pipes but keeps running holds up neither an abort
// nor a deadline.
TEST(Process, WaitEndsOnCancelOrDeadlineWhileChildLingers) {
    block_on([]() -> Task<void> {
        Child child = sh("exec >&- 2>&-; exec sleep 1000")
                          .process_group()
                          .stdout_to(Stdio::pipe)
                          .stderr_to(Stdio::pipe)
                          .spawn();
        EXPECT_EQ(co_await child.take_stdout()->read_to_end(), "");
        EXPECT_EQ(co_await child.take_stderr()->read_to_end(), "");

        const auto deadline = std::chrono::steady_clock::now() + 30ms;
        EXPECT_FALSE((co_await child.wait(CancellationToken(), deadline)).has_value());

        CancellationToken token;
        auto cancel_while_waiting = [token] { token.cancel(); };
        co_await ralo_runtime::testing::once_suspended(cancel_while_waiting);
        EXPECT_FALSE((co_await child.wait(token)).has_value());
        EXPECT_FALSE(child.try_wait().has_value());  // still running

        child.kill();
        const auto status = co_await child.wait(CancellationToken(), std::chrono::steady_clock::now() + 60s);
        EXPECT_TRUE(status.has_value());
        if (status) {
            EXPECT_EQ(status->signal, SIGKILL);
        }
    }());
}

// A dropped child is reaped in the background: killed first with
// kill-on-drop, else whenever it ends on its own.
TEST(Process, DroppedChildrenAreReaped) {
    pid_t killed = 0, finished = 0, grandchild = 0;
    {
        Child child = sh("sleep 1000 & echo $!; wait").process_group().kill_on_drop().stdout_to(Stdio::pipe).spawn();
        killed = child.id();
        auto out = child.take_stdout();
        const std::string line = block_on([](ralo_runtime::PipeReader r) -> Task<std::string> {
            std::string s;
            while (s.find('\n') == std::string::npos) {
                std::string chunk = co_await r.read_chunk();
                if (chunk.empty()) break;
                s += chunk;
            }
            co_return s;
        }(std::move(*out)));
        grandchild = static_cast<pid_t>(std::stol(line));
    }
    {
        Child child = sh("exit 0").spawn();
        finished = child.id();
    }
    // Reaped: no longer in /proc at all (not even as a zombie).
    EXPECT_TRUE(eventually([&] { return proc_state(killed).empty(); })) << proc_state(killed);
    EXPECT_TRUE(eventually([&] { return proc_state(finished).empty(); })) << proc_state(finished);
    EXPECT_TRUE(eventually([&] {
        const std::string s = proc_state(grandchild);
        return s.empty() || s == "Z" || s == "X";
    })) << proc_state(grandchild);
}

}  // namespace

namespace racing_fork {

// A daemon of the tree, out of the command's group, that forks and ends at
// the moment a pass has read the list of processes and looks through it:
// the pass sees it gone and never lists its child.
std::string dir;
std::atomic<bool> armed{false};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void let_it_fork() {
    if (!armed.exchange(false)) return;
    // Opening the FIFO for writing waits for the daemon to read it.
    {
        std::ofstream go(dir + "/go");
        go << "x\n";
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string daemon = read_file(dir + "/daemon");
        const std::string child = read_file(dir + "/child");
        if (!child.empty() && !daemon.empty()) {
            const std::string state = proc_state(std::atoi(daemon.c_str()));
            if (state.empty() || state == "Z") return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace racing_fork

TEST(Process, APassRacingADaemonsForkStillEndsWhatItForked) {
    ralo_runtime::testing::on_processes_listed(racing_fork::let_it_fork);
    for (int run = 0; run < 5; ++run) {
        const stdfs::path d = stdfs::temp_directory_path() / ("ralo-racing-fork-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(run));
        stdfs::remove_all(d);
        stdfs::create_directories(d);
        racing_fork::dir = d.string();
        ASSERT_EQ(::mkfifo((d / "go").c_str(), 0600), 0);
        const std::string daemon =
            "setsid sh -c 'echo $$ > " + (d / "daemon").string() + "; read x < " + (d / "go").string() +
            "; sh -c \"echo \\$\\$ > " + (d / "child").string() +
            "; exec sleep 1000\" </dev/null >/dev/null 2>&1 & exit 0' </dev/null >/dev/null 2>&1 &";
        ralo_runtime::ProcessTree tree;
        Child started = sh(daemon).process_group().kill_at_exit().in_tree(tree).spawn();
        block_on(started.wait());
        ASSERT_TRUE(eventually([&] { return !racing_fork::read_file((d / "daemon").string()).empty(); }));
        racing_fork::armed = true;
        tree.kill();
        const pid_t child = std::atoi(racing_fork::read_file((d / "child").string()).c_str());
        ASSERT_GT(child, 0) << "run " << run;
        const bool ended = eventually([&] {
            const std::string s = proc_state(child);
            return s.empty() || s == "Z";
        });
        EXPECT_TRUE(ended) << "run " << run << ": " << proc_state(child);
        if (!ended) ::kill(child, SIGKILL);
        stdfs::remove_all(d);
    }
    ralo_runtime::testing::on_processes_listed(nullptr);
}
