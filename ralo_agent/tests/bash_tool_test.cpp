// The bash tool with real shells: outcomes and their texts, time-outs and
// aborts that kill the whole process group (children that ignore SIGTERM
// and fork included), long output cut to its tail with a private spill file,
// progress updates and start failures.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/pidfd_status.hpp"
#include "ralo_runtime/tests/support/proc_state.hpp"
#include "ralo_runtime/tests/support/scoped_tmpdir.hpp"
#include "ralo_runtime/tests/support/small_disk.hpp"

namespace bash_tool_test {

namespace stdfs = std::filesystem;
using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;
using ralo_agent::tools::bash::BashTool;
using ralo_runtime::testing::ScopedTmpdir;
using ralo_runtime::testing::SmallDisk;

struct BashOutcome {
    std::optional<ToolResult> result;
    std::string error;

    std::string text() const {
        if (!result) return {};
        return result->content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text;
    }
};

BashOutcome run_bash(const BashTool& tool, Json args, ralo_runtime::CancellationToken token = {},
                     ralo_agent::tool::ToolUpdateFn updates = nullptr) {
    BashOutcome o;
    try {
        o.result = ralo_runtime::block_on(tool.execute("id", std::move(args), token, updates));
    } catch (const ralo_runtime::Error& e) {
        o.error = e.chain();
    }
    return o;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (bounded) until `pid` is gone; a zombie child of someone else's
// counts as gone once it is no longer running.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) return true;
        const char state = ralo_test::process_state(pid);
        if (state == '\0' || state == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t read_pid(const stdfs::path& file, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(file);
        pid_t pid = 0;
        if (f >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

class BashToolTest : public ::testing::Test {
protected:
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-bash-tool-");
    BashTool tool = BashTool::make(dir.path());
};

TEST_F(BashToolTest, OutcomesAndTexts) {
    stdfs::create_directory(dir.path() / "sub");
    struct Case {
        Json args;
        std::string text;   // success text
        std::string error;  // or failure
    } cases[] = {
        {{{"command", "echo hi"}}, "hi\n", ""},
        {{{"command", "true"}}, "(no output)", ""},
        {Json::object(), "(no output)", ""},
        {{{"command", "exit 3"}}, "", "Command exited with code 3"},
        {{{"command", "echo out; exit 1"}}, "", "out\n\n\nCommand exited with code 1"},
        {{{"command", "echo err >&2"}}, "err\n", ""},
        {{{"command", "pwd"}, {"cwd", "sub"}}, (dir.path() / "sub").string() + "\n", ""},
        {{{"command", "pwd"}, {"cwd", 5}}, dir.path().string() + "\n", ""},
        {{{"command", "printf 'a\\377b'"}}, "a\xEF\xBF\xBD" "b", ""},
        {{{"command", "true"}, {"timeout", 0}}, "", "Invalid timeout: must be a finite number of seconds"},
        {{{"command", "true"}, {"timeout", -5}}, "", "Invalid timeout: must be a finite number of seconds"},
        {{{"command", "echo ok"}, {"timeout", "soon"}}, "ok\n", ""},
        {{{"command", "echo ok"}, {"timeout", 1e300}}, "ok\n", ""},
    };
    for (const auto& c : cases) {
        const auto o = run_bash(tool, c.args);
        EXPECT_EQ(o.text(), c.text) << c.args.dump();
        EXPECT_EQ(o.error, c.error) << c.args.dump();
        if (o.result) {
            EXPECT_TRUE(o.result->details.is_null());
        }
    }
    const auto missing = run_bash(tool, {{"command", "true"}, {"cwd", "nope"}});
    EXPECT_TRUE(missing.error.starts_with("Could not start shell bash: No such file or directory (os error 2). "
                                          "Install Bash or set shellPath"))
        << missing.error;
    // Faults of the input are named as such, not blamed on the shell.
    using namespace std::string_literals;
    EXPECT_EQ(run_bash(tool, {{"command", "true"}, {"cwd", "sub\0x"s}}).error, "Invalid cwd: it contains a NUL character");
    const std::string too_long = run_bash(tool, {{"command", "true #" + std::string(200000, 'x')}}).error;
    EXPECT_TRUE(too_long.starts_with("Command too long to run (200006 bytes): Argument list too long (os error 7)."))
        << too_long;
    const BashTool odd(dir.path(), "/no/such/shell", std::nullopt);
    EXPECT_TRUE(run_bash(odd, {{"command", "true"}}).error.starts_with("Could not start shell /no/such/shell: "));
    const BashTool prefixed(dir.path(), "sh", "X=from-prefix");
    EXPECT_EQ(run_bash(prefixed, {{"command", "echo $X"}}).text(), "from-prefix\n");
}

// With (almost) no descriptor left in the process, the start fails naming
// that, not a missing shell; with descriptors back, commands run.
TEST_F(BashToolTest, NoDescriptorLeftIsNamedAsSuch) {
    ASSERT_EQ(run_bash(tool, {{"command", "echo warm"}}).text(), "warm\n");
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    for (const int free : {0, 3}) {
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
        const auto starved = run_bash(tool, {{"command", "true"}});
        for (const int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_TRUE(starved.error.starts_with("Could not start shell bash: too many open files in this process"))
            << free << ": " << starved.error;
        EXPECT_EQ(starved.error.find("Install Bash"), std::string::npos) << starved.error;
    }
    EXPECT_EQ(run_bash(tool, {{"command", "echo after"}}).text(), "after\n");
}

// A command that a signal ends, which the tool did not send, failed: the
// result names the signal and keeps the output, whether the shell itself or
// the program that replaced it was killed.
TEST_F(BashToolTest, ASignalTheToolDidNotSendIsAFailure) {
    struct Case {
        std::string command;
        std::string error;
    } cases[] = {
        {"kill -TERM $$", "Command terminated by signal SIGTERM"},
        {"echo before; kill -KILL $$", "before\n\n\nCommand terminated by signal SIGKILL"},
        {"python3 -c 'import os, signal; print(\"ran\", flush=True); os.kill(os.getpid(), signal.SIGSEGV)'",
         "ran\n\n\nCommand terminated by signal SIGSEGV"},
        {"sh -c 'kill -ABRT $$'", "Command terminated by signal SIGABRT"},
        {"kill -s RTMIN+3 $$", "Command terminated by signal " + std::to_string(SIGRTMIN + 3)},
    };
    for (const auto& c : cases) {
        const auto o = run_bash(tool, {{"command", c.command}});
        EXPECT_FALSE(o.result) << c.command;
        EXPECT_EQ(o.error, c.error) << c.command;
    }
}

// A host reaper that waits for any child takes the shell's exit before the
// tool looks: the failure is still reported as one. The shell's background
// job holds the output open until the reaper has taken the exit. Runs in a
// process of its own, which the reaper may empty.
TEST_F(BashToolTest, ExitTakenByAHostReaperStillFails) {
    if (!ralo_test::pidfd_keeps_exit_status()) GTEST_SKIP() << "the kernel keeps no exit status with a pidfd";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const stdfs::path fifo = dir.path() / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            std::thread reaper([&fifo] {
                int status = 0;
                while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
                }
                std::ofstream(fifo) << "go\n";
            });
            const auto o = run_bash(tool, {{"command", "{ read x < '" + fifo.string() + "'; } & exit 3"}});
            reaper.join();
            std::fprintf(stderr, "[%s]\n", o.error.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[Command exited with code 3\\]");
}

TEST_F(BashToolTest, TimeoutKillsTheGroupEvenWhenChildrenIgnoreTerm) {
    // The shell starts a child that ignores SIGTERM and forks a grandchild;
    // all of them hold the pipes open. The time-out kills the whole group.
    const auto pids = dir.path() / "pids";
    const std::string script = "trap '' TERM; (trap '' TERM; sleep 30 & echo $! > " + pids.string() +
                               "; wait) & echo started; wait";
    const auto o = run_bash(tool, {{"command", script}, {"timeout", 0.5}});
    EXPECT_EQ(o.error, "started\n\n\nCommand timed out after 0.5 seconds");
    const pid_t grandchild = read_pid(pids, std::chrono::seconds(5));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
}

TEST_F(BashToolTest, AbortKillsTheGroupAndReportsOutput) {
    const auto pids = dir.path() / "pids";
    ralo_runtime::CancellationToken token;
    std::atomic<bool> seen{false};
    ralo_agent::tool::ToolUpdateFn updates = [&](ToolResult r) {
        const auto* t = r.content.front().get_if<ralo_ai::types::ContentBlock::Text>();
        if (t && t->text.find("partial") != std::string::npos && !seen.exchange(true)) token.cancel();
    };
    const std::string script = "trap '' TERM; sleep 30 & echo $! > " + pids.string() + "; echo partial; wait";
    const auto o = run_bash(tool, {{"command", script}}, token, updates);
    EXPECT_EQ(o.error, "partial\n\n\nCommand aborted");
    const pid_t child = read_pid(pids, std::chrono::seconds(5));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(5)));

    // Already cancelled: the process starts and is killed at once.
    ralo_runtime::CancellationToken done;
    done.cancel();
    EXPECT_TRUE(run_bash(tool, {{"command", "sleep 30"}}, done).error.ends_with("Command aborted"));
}

// A time-out or an abort ends everything the call started, also what left
// its process group (a `setsid` job, a job that job control put in a group
// of its own); what a call that ended left running stays until the tool's
// owner ends the tool's processes.
TEST_F(BashToolTest, AStopEndsWhatLeftTheGroup) {
    const auto replace_all = [](std::string text, const std::string& what, const std::string& with) {
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
        return text;
    };
    // {P}: the file the started process records its pid in.
    const std::vector<std::pair<std::string, std::string>> started = {
        {"setsid", "setsid sh -c 'echo $$ > {P}.tmp && mv {P}.tmp {P}; exec sleep 30' >/dev/null 2>&1 &"},
        {"setsid -w", "setsid -w sh -c 'echo $$ > {P}.tmp && mv {P}.tmp {P}; exec sleep 30' >/dev/null 2>&1 &"},
        {"set -m", "set -m; sh -c 'echo $$ > {P}.tmp && mv {P}.tmp {P}; exec sleep 30' >/dev/null 2>&1 &"},
    };
    int n = 0;
    for (const auto& [name, start] : started) {
        for (const std::string stop : {"time-out", "abort", "none"}) {
            const auto pid_file = dir.path() / ("p" + std::to_string(n++));
            // Started, and its pid recorded, before the call says so.
            const std::string wait_for_pid = "while [ ! -s {P} ]; do sleep 0.01; done; echo started";
            const std::string hold = stop == "none" ? "" : "; sleep 30";
            const std::string script = replace_all(start + " " + wait_for_pid + hold, "{P}", pid_file.string());
            Json args = {{"command", script}};
            if (stop == "time-out") args["timeout"] = 1;
            ralo_runtime::CancellationToken token;
            ralo_agent::tool::ToolUpdateFn updates = [&token, stop](ToolResult r) {
                const auto* t = r.content.front().get_if<ralo_ai::types::ContentBlock::Text>();
                if (stop == "abort" && t && t->text.find("started") != std::string::npos) token.cancel();
            };
            const auto o = run_bash(tool, args, token, updates);
            const pid_t pid = read_pid(pid_file, std::chrono::seconds(5));
            ASSERT_GT(pid, 0) << name << " " << stop;
            if (stop == "none") {
                EXPECT_EQ(o.text(), "started\n") << o.error;
                EXPECT_TRUE(alive(pid) && ralo_test::process_state(pid) != 'Z') << name;
                tool.processes().kill();
            } else {
                EXPECT_TRUE(o.error.ends_with(stop == "abort" ? "Command aborted" : "Command timed out after 1 seconds"))
                    << o.error;
            }
            const bool ended = gone_within(pid, std::chrono::seconds(5));
            EXPECT_TRUE(ended) << name << " " << stop;
            if (!ended) ::kill(pid, SIGKILL);
        }
    }
}

// A job left in the background, held by a FIFO the test never opens: the
// call ends with its shell, its answer names the job when the job holds
// the output (and says nothing when the job sent it elsewhere), and the
// job runs on until the tool's processes are ended.
TEST_F(BashToolTest, ABackgroundJobDoesNotHoldTheCall) {
    const auto fifo = dir.path() / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Shape {
        const char* name;
        const char* start;  // {J}: the job
        bool holds_output;
    };
    const Shape shapes[] = {
        {"in the background", "{J} & echo started", true},
        {"nohup", "nohup {J} & echo started", true},
        {"setsid", "setsid {J} & echo started", true},
        {"output to a file", "{J} > log 2>&1 & echo started", false},
    };
    int n = 0;
    for (const Shape& shape : shapes) {
        const auto pid_file = dir.path() / ("job" + std::to_string(n++));
        const std::string job = "sh -c 'echo $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() + ".tmp " +
                                pid_file.string() + "; read x < " + fifo.string() + "'";
        std::string command = shape.start;
        command.replace(command.find("{J}"), 3, job);
        const auto o = run_bash(tool, {{"command", command}});
        const pid_t pid = read_pid(pid_file, std::chrono::seconds(5));
        ASSERT_GT(pid, 0) << shape.name;
        EXPECT_TRUE(alive(pid) && ralo_test::process_state(pid) != 'Z') << shape.name;
        if (shape.holds_output) {
            EXPECT_TRUE(o.text().starts_with("started\n\n\n[Background process " + std::to_string(pid) +
                                             " is still running and holds this command's output"))
                << shape.name << ": " << o.text() << o.error;
        } else {
            EXPECT_EQ(o.text(), "started\n") << shape.name << ": " << o.error;
        }
        tool.processes().kill();
        const bool ended = gone_within(pid, std::chrono::seconds(5));
        EXPECT_TRUE(ended) << shape.name;
        if (!ended) ::kill(pid, SIGKILL);
    }
}

TEST_F(BashToolTest, CancelFromAnotherThreadAtAnyMoment) {
    // Bounded: 24 calls, each cancelled from a foreign thread after a random
    // short delay. Every call ends, as a success or as an abort, and leaves
    // no process of its group behind.
    std::mt19937 rng(11);
    for (int i = 0; i < 24; ++i) {
        const auto pids = dir.path() / ("p" + std::to_string(i));
        ralo_runtime::CancellationToken token;
        const int delay_us = static_cast<int>(rng() % 40000);
        std::thread canceller([token, delay_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            token.cancel();
        });
        const auto o = run_bash(tool, {{"command", "sleep 5 & echo $! > " + pids.string() + "; sleep 0.02; echo x; wait"}},
                                token);
        canceller.join();
        EXPECT_TRUE(o.error.ends_with("Command aborted")) << o.error;
        // The group is dead once the call returned: the file is there now or
        // never will be.
        std::ifstream f(pids);
        pid_t bg = 0;
        if (f >> bg && bg > 0) {
            EXPECT_TRUE(gone_within(bg, std::chrono::seconds(5))) << i;
        }
    }
}

TEST_F(BashToolTest, ShellThatOutlivesItsPipesIsBoundedByTheDeadline) {
    // The shell closes both streams and keeps running: its end is raced
    // against the deadline too.
    const auto o = run_bash(tool, {{"command", "exec >/dev/null 2>&1; sleep 30"}, {"timeout", 0.3}});
    EXPECT_EQ(o.error, "Command timed out after 0.3 seconds");
}

std::string file_text(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(BashToolTest, LongOutputKeepsTheTailAndSpillsPrivately) {
    auto o = run_bash(tool, {{"command", "seq 1 3000"}});
    ASSERT_TRUE(o.result) << o.error;
    const auto& d = o.result->details;
    const std::string path = d["fullOutputPath"];
    EXPECT_TRUE(o.text().starts_with("1002\n1003\n"));
    EXPECT_TRUE(o.text().ends_with("3000\n\n\n[Showing lines 1002-3001 of 3001. Full output: " + path + "]"))
        << o.text().substr(o.text().size() - 200);
    EXPECT_EQ(d["truncation"]["truncatedBy"], "lines");
    std::string all;
    for (int i = 1; i <= 3000; ++i) all += std::to_string(i) + "\n";
    EXPECT_EQ(file_text(path), all);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(stdfs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // One line longer than the byte limit: its end, from a character
    // boundary, with the partial-line notice.
    o = run_bash(tool, {{"command", "head -c 60000 /dev/zero | tr '\\0' x"}});
    EXPECT_TRUE(o.text().starts_with(std::string(51200, 'x') + "\n\n[Showing last 50.0KB of line 1 (line is 58.6KB). "));
    // Output past a batch goes to the spill file as it comes; the file still
    // holds every byte and the counts cover the whole output.
    o = run_bash(tool, {{"command", "seq 1 300000"}});
    ASSERT_TRUE(o.result) << o.error;
    const std::string long_path = o.result->details["fullOutputPath"];
    EXPECT_TRUE(o.text().ends_with("300000\n\n\n[Showing lines 298002-300001 of 300001. Full output: " + long_path + "]"))
        << o.text().substr(o.text().size() - 100);
    all.clear();
    for (int i = 1; i <= 300000; ++i) all += std::to_string(i) + "\n";
    EXPECT_EQ(file_text(long_path).size(), all.size());
    EXPECT_TRUE(file_text(long_path) == all);
    EXPECT_EQ(o.result->details["truncation"]["totalBytes"], all.size());
    stdfs::remove(long_path);
    o = run_bash(tool, {{"command", "printf '\\303'; head -c 2000000 /dev/zero | tr '\\0' x; printf '\\377'"}});
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_NE(o.text().find("\xEF\xBF\xBD\n\n[Showing last 50.0KB of line 1 (line is 1.9MB). "), std::string::npos)
        << o.text().substr(o.text().size() - 100);
    EXPECT_EQ(o.result->details["truncation"]["totalBytes"], 2000006u);
    const std::string x_path = o.result->details["fullOutputPath"];
    const std::string x_text = file_text(x_path);
    EXPECT_EQ(x_text.size(), 2000002u);
    EXPECT_TRUE(x_text == "\xC3" + std::string(2000000, 'x') + "\xFF");
    stdfs::remove(x_path);
    // A failing command names the spill file in its text and has no details.
    o = run_bash(tool, {{"command", "seq 1 3000; exit 2"}});
    EXPECT_TRUE(o.error.ends_with("]\n\nCommand exited with code 2"));
    EXPECT_NE(o.error.find("Full output: "), std::string::npos);
}

TEST_F(BashToolTest, SpillNeverReusesAName) {
    const auto [a, fd_a] = ralo_agent::tools::bash::open_spill();
    const auto [b, fd_b] = ralo_agent::tools::bash::open_spill();
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    ::close(fd_a);
    ::close(fd_b);
    EXPECT_NE(a, b);
    stdfs::remove(a);
    stdfs::remove(b);
}

// What a long output leaves behind when its spill file cannot hold it all:
// the notice says how much of it the file has and why, the file holds that
// start of the output, and the details say the same.
void expect_partial_spill(const BashOutcome& o, const std::string& why) {
    ASSERT_TRUE(o.result) << o.error;
    const auto& d = o.result->details;
    ASSERT_TRUE(d.contains("fullOutputPath")) << d.dump();
    const std::string path = d["fullOutputPath"];
    const std::string saved = file_text(path);
    ASSERT_FALSE(saved.empty());
    std::string all;
    for (int i = 1; all.size() < saved.size(); ++i) all += std::to_string(i) + "\n";
    EXPECT_TRUE(all.compare(0, saved.size(), saved) == 0);
    EXPECT_EQ(d["fullOutputIncomplete"], why);
    const std::string tail = o.text().substr(o.text().rfind("\n\n[") + 2);
    EXPECT_TRUE(tail.starts_with("[Showing lines 1998002-2000001 of 2000001. Full output not saved whole: its first "))
        << tail;
    EXPECT_TRUE(tail.ends_with(" are in " + path + " (" + why + ")]")) << tail;
    stdfs::remove(path);
}

TEST_F(BashToolTest, SpillFileStopsBeforeTheTemporaryFolderFills) {
    // A small file system of its own for the temporary folder.
    const SmallDisk small(4 << 20);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why;
    const ScopedTmpdir folder(small.path());
    const std::uint64_t before = small.free_bytes();
    // About 15 MB of lines into a 4 MB folder.
    const auto o = run_bash(tool, {{"command", "seq 1 2000000"}});
    EXPECT_GE(small.free_bytes() + 64 * 1024, before / 2);
    expect_partial_spill(o, "the rest would have filled the temporary folder");
}

TEST_F(BashToolTest, SpillFileThatCannotBeWrittenSaysSo) {
    // Writes past 3 MB fail (EFBIG; the signal that would end the process
    // is ignored meanwhile): the file stops there and the result says so.
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 3 << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto o = run_bash(tool, {{"command", "seq 1 2000000"}});
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        expect_partial_spill(o, "writing failed: File too large (os error 27)");
    }
    // No spill file can be made at all: the result says so instead of
    // naming a file that is not there.
    const stdfs::path blocked = dir.path() / "blocked";
    stdfs::create_directory(blocked);
    std::ofstream(blocked / "ralo-bash") << "a file, not a folder";
    std::ofstream(blocked / ("ralo-bash-" + std::to_string(::geteuid()))) << "a file, not a folder";
    const ScopedTmpdir folder(blocked);
    const auto o = run_bash(tool, {{"command", "seq 1 3000"}});
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_TRUE(o.text().ends_with(
        "[Showing lines 1002-3001 of 3001. Full output not saved: no spill file could be made in the temporary "
        "folder]"))
        << o.text().substr(o.text().size() - 200);
    EXPECT_FALSE(o.result->details.contains("fullOutputPath"));
}

TEST(BashOutputBuffer, SpillFileStopsAtItsCap) {
    namespace bo = ralo_agent::tools::bash_output;
    std::string all;
    for (int i = 1; all.size() < 5 * bo::kBatch; ++i) all += std::to_string(i) + "\n";
    constexpr std::uint64_t kCap = 3 * bo::kBatch + 12345;
    const auto run = [&all](std::uint64_t cap) {
        bo::OutputBuffer out(cap);
        for (std::size_t at = 0; at < all.size(); at += 65536) {
            out.append(std::string_view(all).substr(at, 65536));
            if (out.batch_ready()) out.spill_batch();
        }
        const auto cut = out.cut(2000, 51200);
        EXPECT_EQ(cut.totalBytes, all.size());
        return out.save();
    };
    const bo::Spill capped = run(kCap);
    EXPECT_EQ(capped.saved, kCap);
    EXPECT_EQ(capped.incomplete, "spill files stop at 3.0MB");
    EXPECT_TRUE(file_text(capped.path) == all.substr(0, kCap));
    stdfs::remove(capped.path);
    const bo::Spill whole = run(bo::kMaxSpillBytes);
    EXPECT_EQ(whole.saved, all.size());
    EXPECT_EQ(whole.incomplete, "");
    EXPECT_TRUE(file_text(whole.path) == all);
    stdfs::remove(whole.path);
}

// A FIFO a script reads one line from: the script waits at that read until
// the test opens the gate. The test holds it open both ways, so neither
// side's open waits for the other.
class Gate {
public:
    explicit Gate(stdfs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path_.string());
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { ::close(fd_); }

    // The shell command that waits for the gate.
    std::string wait() const { return "read -r _ < '" + path_.string() + "'"; }
    void open() const { EXPECT_EQ(::write(fd_, "\n", 1), 1); }

private:
    stdfs::path path_;
    int fd_ = -1;
};

TEST_F(BashToolTest, ProgressUpdatesCarryTheTail) {
    std::mutex mu;
    std::condition_variable updated;
    std::vector<std::string> seen;
    ralo_agent::tool::ToolUpdateFn updates = [&](ToolResult r) {
        {
            std::lock_guard l(mu);
            seen.push_back(r.content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text);
        }
        updated.notify_all();
        EXPECT_TRUE(r.details.is_null());
    };
    // The first update carries what came before it alone: the script prints
    // the rest once that update is in (or, with none coming, after a bounded
    // wait), however slowly a loaded machine gets to the first read.
    const Gate rest(dir.path() / "rest");
    std::thread release_rest([&] {
        std::unique_lock l(mu);
        updated.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty(); });
        rest.open();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto o = run_bash(
        tool, {{"command", "echo 1; " + rest.wait() + "; for i in 2 3 4 5; do echo $i; sleep 0.05; done"}}, {}, updates);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    release_rest.join();
    EXPECT_EQ(o.text(), "1\n2\n3\n4\n5\n");
    {
        std::lock_guard l(mu);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), "1\n");
        // At most one update per 100 ms, however slowly a loaded machine
        // runs the loop's sleeps.
        EXPECT_LE(seen.size(), 1u + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)));
        seen.clear();
    }

    // The read that meets the end of standard output completes a read too:
    // with standard error still open, an update is due after it. The script
    // closes its standard output once the first update is in and ends once
    // the second is (or, with none coming, after a bounded wait).
    const Gate close_output(dir.path() / "close-output"), end(dir.path() / "end");
    std::thread releaser([&] {
        std::unique_lock l(mu);
        updated.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty(); });
        l.unlock();
        // Past the update interval, so that the next completed read is due
        // an update of its own.
        std::this_thread::sleep_for(2 * std::chrono::milliseconds(100));
        close_output.open();
        l.lock();
        updated.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= 2; });
        end.open();
    });
    const auto closed = run_bash(
        tool, {{"command", "printf a; " + close_output.wait() + "; exec 1>&-; " + end.wait()}}, {}, updates);
    releaser.join();
    EXPECT_EQ(closed.text(), "a");
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a"}));
}

TEST(BashToolText, DescriptionAndSecondsText) {
    const BashTool pw("/w", "/usr/bin/pwsh", std::nullopt);
    EXPECT_NE(pw.description().find("using /usr/bin/pwsh in the current working directory. Use PowerShell 7 syntax."),
              std::string::npos);
    const BashTool plain = BashTool::make("/w");
    EXPECT_EQ(plain.description(),
              "Execute shell commands using bash in the current working directory. Use POSIX shell syntax. Returns "
              "stdout and stderr. Output is truncated to last 2000 lines or 50KB (whichever is hit first). If "
              "truncated, full output is saved to a temp file. Optionally provide a timeout in seconds.");
    using ralo_agent::tools::bash::seconds_text;
    const std::pair<double, const char*> cases[] = {
        {30, "30"}, {2.5, "2.5"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {1e20, "100000000000000000000"}, {1.25e-5, "0.0000125"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(seconds_text(d), want);
}

}  // namespace bash_tool_test
