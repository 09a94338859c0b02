/*
 * Runs real shell commands through a session and checks the answer, the events streamed meanwhile
 * and the message stored afterwards. The tests follow output from the command into a bounded tail
 * and, once it outgrows that tail, into a spill file, including what the notice says when that
 * file is partial or cannot be made. Others end a command early, by abort_bash, by dropping its
 * task or by withdrawing the caller's Take, and check which of these leave a stored message.
 * Commands that must be interrupted are spawned as tasks, because the plain helper blocks until
 * the answer is there.
 */
#include "sdk_test_support.hpp"

#include "ralo_sdk/shell_command.hpp"

#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/proc_state.hpp"
#include "ralo_runtime/tests/support/scoped_tmpdir.hpp"
#include "ralo_runtime/tests/support/small_disk.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ralo_sdk::shell_command_testing {

using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using Json = ralo_runtime::json::Value;
using namespace std::chrono_literals;
using ralo_runtime::testing::ScopedTmpdir;
using ralo_runtime::testing::SmallDisk;

// Gives a session on the bed's mock provider whose settings differ from the defaults only in the
// shell path and the command prefix. An argument left out stays nullopt in the settings.
std::shared_ptr<Session> shell_session(const MockBed& bed, std::optional<std::string> shell_path = std::nullopt,
                                       std::optional<std::string> prefix = std::nullopt) {
    auto options = mock_options(bed.provider);
    ralo_coding::settings::Settings settings;
    settings.shell_path = std::move(shell_path);
    settings.shell_command_prefix = std::move(prefix);
    options.settings = settings;
    return Session::create(options);
}

// Sends the command as protocol JSON without an id and blocks until it has ended, so it cannot
// serve a test that cancels midway. It returns the whole response; the result itself is under
// "data".
Json shell_bash(Session& s, const std::string& command) {
    Json cmd = Json::object({{"type", "bash"}, {"command", command}});
    return ralo_runtime::block_on(s.execute(protocol::Command::read(cmd))).to_json();
}

// A file that cannot be opened reads as an empty string, not as an error, so a caller that needs
// the file to exist must check for that.
std::string shell_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether `pid` still runs (a zombie no longer does).
bool shell_alive(long pid) {
    const char state = ralo_test::process_state(static_cast<pid_t>(pid));
    return state != '\0' && state != 'Z';
}

TEST(ShellCommand, OutputExitCodesAndEvents) {
    MockBed bed;
    auto s = shell_session(bed);
    static constexpr struct {
        std::string_view command;
        // The exact compact JSON, so key order and explicit nulls are checked too. The byte \377
        // is not valid UTF-8 and must arrive as the replacement character, EF BF BD.
        std::string_view data;
    } kCases[] = {
        {"echo hi", R"({"output":"hi\n","exitCode":0,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        {"echo err >&2; exit 3",
         R"({"output":"err\n","exitCode":3,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        {"printf 'a\\377b'",
         "{\"output\":\"a\xef\xbf\xbd" R"(b","exitCode":0,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        // A signal the command did not get from here is named in its output.
        {"kill -9 $$",
         R"({"output":"Command terminated by signal SIGKILL","exitCode":null,"cancelled":false,"truncated":false,)"
         R"("fullOutputPath":null})"},
        {"echo ran; exec python3 -c 'import os, signal; os.kill(os.getpid(), signal.SIGSEGV)'",
         R"({"output":"ran\n\n\nCommand terminated by signal SIGSEGV","exitCode":null,"cancelled":false,)"
         R"("truncated":false,"fullOutputPath":null})"},
    };
    for (const auto& c : kCases) {
        // Subscribing anew for each command keeps the deltas of the previous one out of the sum
        // below.
        auto events = s->events();
        const auto r = shell_bash(*s, std::string(c.command));
        EXPECT_EQ(r["success"], true) << c.command;
        EXPECT_FALSE(r.contains("id"));
        EXPECT_EQ(ralo_runtime::json::to_compact(r["data"]), c.data) << c.command;
        std::string deltas;
        for (const auto& e : drain_events(events)) {
            ASSERT_EQ(e["type"], "bash_execution_update");
            EXPECT_FALSE(e.contains("id"));
            deltas += e["delta"].get<std::string>();
        }
        // The deltas add up to the final output, the signal notice included, so a client that only
        // listens to events sees the same text.
        EXPECT_EQ(deltas, r["data"]["output"].get<std::string>());
    }
    // Every command is stored, with the same output as its response.
    const auto messages = s->messages();
    // One message for each case, in the order run; a command that failed or was killed by a signal
    // is stored as well.
    ASSERT_EQ(messages.size(), std::size(kCases));
    const auto* first = messages[0].get_if<ralo_agent::message::AgentMessage::BashExecution>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, "echo hi");
    EXPECT_EQ(first->output, "hi\n");
    EXPECT_EQ(first->exit_code, 0);
}

TEST(ShellCommand, TruncationAndSpillFile) {
    const ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-sdk-spill-");
    // Points the temporary folder at tmp for this test, so the spill files are made there.
    const ScopedTmpdir folder(tmp.path());
    MockBed bed;
    auto s = shell_session(bed);
    // 65536 bytes is the longest output that comes back whole. The next command prints one byte
    // more, 65537, and the tail then loses exactly the leading b.
    const auto exact = shell_bash(*s, "head -c 65536 /dev/zero | tr '\\0' a")["data"];
    EXPECT_EQ(exact["truncated"], false);
    EXPECT_EQ(exact["output"].get<std::string>().size(), 65536u);

    const auto over = shell_bash(*s, "printf b; head -c 65536 /dev/zero | tr '\\0' a")["data"];
    ASSERT_EQ(over["truncated"], true);
    const auto path = over["fullOutputPath"].get<std::string>();
    EXPECT_EQ(over["output"], std::string(65536, 'a') + "\n\n[output truncated. Full output: " + path + "]");
    // The file has the b that the tail lost: it holds the output from its first byte, not just
    // from where truncation began.
    EXPECT_EQ(shell_read_file(path), "b" + std::string(65536, 'a'));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Output may hold private data, so the file is for its owner only, and so is the folder around
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::path(path).extension(), ".log");

    // The cut falls inside "é": the tail starts after it.
    const auto cut = shell_bash(*s, "printf '\\303\\251'; head -c 65535 /dev/zero | tr '\\0' a")["data"];
    // 2 + 65535 bytes is one over the limit, so a plain cut would start the tail at \251, the
    // second byte of the character. That byte is dropped too, which leaves 65535 letters, and
    // position 65536 is already the first newline before the notice.
    EXPECT_EQ(cut["output"].get<std::string>().substr(0, 65536), std::string(65535, 'a') + "\n");

    // Megabytes of output: the whole of it in the spill file, the answer
    // only its tail.
    const auto huge = shell_bash(*s, "head -c 5000000 /dev/zero | tr '\\0' z; printf end")["data"];
    ASSERT_EQ(huge["truncated"], true);
    const auto huge_file = shell_read_file(huge["fullOutputPath"].get<std::string>());
    EXPECT_EQ(huge_file.size(), 5000003u);
    EXPECT_EQ(huge_file.substr(huge_file.size() - 3), "end");
    const auto text = huge["output"].get<std::string>();
    // The tail is cut from the end: 65533 z and the 3 letters of "end" make 65536.
    EXPECT_EQ(text.substr(0, 65536), std::string(65533, 'z') + "end");
}

TEST(ShellCommand, CaptureKeepsABoundedTail) {
    shell::OutputCapture capture;
    const std::string chunk(8192, 'x');
    for (int i = 0; i < 1000; ++i) {
        capture.add(chunk);
        // The buffer may grow to about twice the limit between cuts, but not with the total, which
        // passes 8 million bytes here.
        ASSERT_LE(capture.bytes().size(), 2 * (shell::kOutputLimit + 16));
    }
    capture.add("\xc3");  // half a character at the very end
    capture.finish();
    // The total counts bytes as they came in, so the half character counts as 1. In the text it
    // becomes the 3 bytes of the replacement character, and the limit holds for the text: 65533 +
    // 3 = 65536.
    EXPECT_EQ(capture.total(), 8192u * 1000 + 1);
    const auto text = capture.text();
    EXPECT_EQ(text.substr(0, 65536), std::string(65533, 'x') + "\xef\xbf\xbd");
}

// The lines "1\n2\n..." up to at least `bytes` bytes, as `seq` prints them.
std::string shell_counted_lines(std::size_t bytes) {
    // Lines are added whole, so the result can be longer than asked: 3 bytes asked gives "1\n2\n",
    // which is 4. Callers compare only the length they need.
    std::string all;
    for (int i = 1; all.size() < bytes; ++i) all += std::to_string(i) + "\n";
    return all;
}

// The answer of a command whose spill file stopped part way: the file holds
// the start of the output, and the notice says how much and why.
void expect_partial_spill(const std::string& output, const std::string& path, const std::string& why) {
    const std::string saved = shell_read_file(path);
    ASSERT_FALSE(saved.empty());
    // The file may stop in the middle of a line, so only its own length is compared with the
    // counted lines.
    EXPECT_TRUE(shell_counted_lines(saved.size()).compare(0, saved.size(), saved) == 0);
    // The notice follows the last blank line; the + 2 skips both newlines and starts at the
    // bracket. The size it names must be that of the file as found on disk.
    EXPECT_EQ(output.substr(output.rfind("\n\n[") + 2),
              "[output truncated. Full output not saved whole: its first " +
                  ralo_agent::tools::truncate::format_size(saved.size()) + " are in " + path + " (" + why + ")]");
}

TEST(ShellCommand, SpillFileStopsBeforeTheTemporaryFolderFills) {
    const SmallDisk small(4 << 20);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why;
    const ScopedTmpdir folder(small.path());
    MockBed bed;
    auto s = shell_session(bed);
    // Measured before the command runs, since the bound below is relative to what was free then.
    const std::uint64_t before = small.free_bytes();
    // About 15 MB of lines into a 4 MB folder.
    const auto r = shell_bash(*s, "seq 1 2000000")["data"];
    // Spilling may take about half of the free space, with 64 KiB of slack. With 4 MiB free, at
    // least 2 MiB less 64 KiB must remain.
    EXPECT_GE(small.free_bytes() + 64 * 1024, before / 2);
    ASSERT_EQ(r["truncated"], true);
    ASSERT_TRUE(r["fullOutputPath"].is_string()) << ralo_runtime::json::to_compact(r["fullOutputPath"]);
    expect_partial_spill(r["output"].get<std::string>(), r["fullOutputPath"].get<std::string>(),
                         "the rest would have filled the temporary folder");
    // The stored message names the same file.
    const auto stored = s->messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].get_if<ralo_agent::message::AgentMessage::BashExecution>()->full_output_path,
              r["fullOutputPath"].get<std::string>());
}

TEST(ShellCommand, SpillFileThatCannotBeWritten) {
    const ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-sdk-spill-");
    const ScopedTmpdir folder(tmp.path());
    const std::string all = shell_counted_lines(5 << 20);
    // Writes past 3 MB fail (EFBIG), in a child process so that the limit
    // binds nothing else: the file keeps what was written before.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never runs the test framework's or the
    // parent's cleanup. Ignoring SIGXFSZ matters because its default action would kill the child
    // at the limit, where the test needs the write to fail with EFBIG.
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {};
        ::getrlimit(RLIMIT_FSIZE, &small);
        // Only the soft limit is lowered; the hard one stays as getrlimit gave it.
        small.rlim_cur = 3 << 20;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        shell::OutputCapture capture;
        for (std::size_t at = 0; at < all.size(); at += 8192) capture.add(std::string_view(all).substr(at, 8192));
        capture.finish();
        // A path cannot contain a NUL byte, so the first one separates the path from the text.
        // Without a spill file the report starts with the NUL, and the parent reads an empty path.
        const std::string report = capture.spill_path().value_or("") + '\0' + capture.text();
        try {
            ralo_runtime::write_all(pipe_fds[1], report);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[65536];
    // Reads to end of file, which comes only because the parent has closed its own write end. It
    // must also come before waitpid: the report is longer than 65536 bytes, the usual capacity of
    // a Linux pipe, so an unread child would block in its write and never exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 2 means the limit could not be set, 3 that the report could not be written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string path = report.substr(0, report.find('\0'));
    ASSERT_FALSE(path.empty());
    expect_partial_spill(report.substr(path.size() + 1), path, "writing failed: File too large (os error 27)");
    // The file ends exactly at the limit, 3145728 bytes: what was written before the failure is
    // kept.
    EXPECT_EQ(shell_read_file(path).size(), 3u << 20);

    // No spill file can be made at all: the tail alone, with no path.
    const ralo_runtime::TempDir blocked = ralo_runtime::TempDir::create("ralo-sdk-blocked-");
    // Plain files take both folder names, with and without the effective user id, so a directory
    // of either name cannot be made.
    std::ofstream(blocked.path() / "ralo-sdk-bash") << "a file, not a folder";
    std::ofstream(blocked.path() / ("ralo-sdk-bash-" + std::to_string(::geteuid()))) << "a file, not a folder";
    const ScopedTmpdir blocked_folder(blocked.path());
    MockBed bed;
    auto s = shell_session(bed);
    // The numbers 1 to 20000 with their newlines are 108894 bytes, well over the limit, so a spill
    // file is wanted.
    const auto r = shell_bash(*s, "seq 1 20000")["data"];
    EXPECT_EQ(r["truncated"], true);
    EXPECT_TRUE(r["fullOutputPath"].is_null());
    EXPECT_TRUE(r["output"].get<std::string>().ends_with(
        "20000\n\n\n[output truncated. Full output not saved: no spill file could be made in the temporary folder]"))
        << r["output"].get<std::string>().substr(r["output"].get<std::string>().size() - 120);
}

TEST(ShellCommand, AbortKillsTheGroupAndStopsOnce) {
    MockBed bed;
    auto s = shell_session(bed);
    auto events = s->events();
    // The shell prints the pid of its background sleep and then waits, so the command is still
    // running when the abort arrives.
    Json cmd = Json::object({{"type", "bash"}, {"command", "sleep 30 & echo $!; wait"}});
    auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
    // The first output tells the background sleep's pid.
    auto first = ralo_runtime::block_on(ralo_runtime::with_timeout(20s, events.next()));
    ASSERT_TRUE(first && first->index() == 0);
    // The first delta is the pid and a newline; stol stops at the newline.
    const long sleeper = std::stol(std::get<0>(*first)["delta"].get<std::string>());
    EXPECT_TRUE(shell_alive(sleeper));

    EXPECT_EQ(run_command_text(*s, R"({"type":"abort_bash"})"), R"({"type":"response","command":"abort_bash","success":true})");
    const auto r = ralo_runtime::block_on(running.join()).to_json();
    EXPECT_EQ(r["data"]["cancelled"], true);
    EXPECT_TRUE(r["data"]["exitCode"].is_null());
    // What was printed before the abort is kept, and no signal notice is added, since the kill
    // came from the session itself.
    EXPECT_EQ(r["data"]["output"], std::to_string(sleeper) + "\n");
    // SIGKILL lands asynchronously; wait (bounded) for the sleeper to go.
    for (int i = 0; i < 200 && shell_alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
    // The sleeper is a child of the shell, so its end shows that the kill reached the group and
    // not just the shell.
    EXPECT_FALSE(shell_alive(sleeper));
    // Nothing left to cancel.
    EXPECT_EQ(run_command_text(*s, R"({"type":"abort_bash"})"), R"({"type":"response","command":"abort_bash","success":true})");
    const auto stored = s->messages();
    ASSERT_EQ(stored.size(), 1u);
    // An aborted command is still stored, marked as cancelled, unlike one whose task is dropped.
    EXPECT_TRUE(stored[0].get_if<ralo_agent::message::AgentMessage::BashExecution>()->cancelled);
}

TEST(ShellCommand, DroppedCommandKillsItsGroup) {
    MockBed bed;
    auto s = shell_session(bed);
    auto events = s->events();
    Json cmd = Json::object({{"type", "bash"}, {"command", "sleep 30 & echo $!; wait"}});
    auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
    auto first = ralo_runtime::block_on(ralo_runtime::with_timeout(20s, events.next()));
    ASSERT_TRUE(first && first->index() == 0);
    const long sleeper = std::stol(std::get<0>(*first)["delta"].get<std::string>());
    // Drops the task itself instead of asking the session to cancel, so no code is left to build
    // an answer or store a message.
    running.abort();
    // A command given up on gets no answer.
    EXPECT_THROW(ralo_runtime::block_on(running.join()), ralo_runtime::JoinError);
    // The kill is sent as the task's frame goes; wait (bounded) for it to land.
    for (int i = 0; i < 200 && shell_alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_alive(sleeper));
    EXPECT_TRUE(s->messages().empty());
}

// The caller's decision (Take) is made where the result is stored: a caller
// who withdrew first, even while the command ran to its end (its token not
// cancelled yet), finds nothing stored; one who comes after the result was
// stored learns that it was taken.
TEST(ShellCommand, TheCallersDecisionIsMadeWhereTheResultIsStored) {
    for (const bool withdrawn_first : {true, false}) {
        SCOPED_TRACE(withdrawn_first);
        MockBed bed;
        auto s = shell_session(bed);
        ralo_runtime::Take take;
        if (withdrawn_first) {
            EXPECT_EQ(take.withdraw(), ralo_runtime::Take::Answer::Withdrawn);
        }
        // The command runs to its end in both rows, and its result is returned either way; only
        // the storing depends on the Take.
        const auto result = ralo_runtime::block_on(s->bash_with_id(std::nullopt, "echo ran", {}, take));
        EXPECT_EQ(result.output, "ran\n");
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(s->messages().size(), withdrawn_first ? 0u : 1u);
        if (!withdrawn_first) {
            EXPECT_EQ(take.withdraw(), ralo_runtime::Take::Answer::Taken);
        }
    }
}

// A quick command given up on, or aborted through abort_bash, from another
// thread at shifting moments: it ends with its output, as cancelled, or
// without an answer, and the session runs the next command as usual.
TEST(ShellCommand, CancelFromAnotherThreadRacesCompletion) {
    MockBed bed;
    auto s = shell_session(bed);
    Json cmd = Json::object({{"type", "bash"}, {"command", "echo hi"}});
    for (int round = 0; round < 16; ++round) {
        // Even rounds drop the task, odd ones send abort_bash.
        const bool drop = round % 2 == 0;
        auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
        std::thread canceller([&s, &running, drop, round] {
            // The delay grows from 0 to 3750 microseconds in steps of 250, to hit the command at
            // different stages from start to completion.
            std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
            if (drop) running.abort();
            else run_command_text(*s, R"({"type":"abort_bash"})");
        });
        std::optional<Json> answer;
        try {
            answer = ralo_runtime::block_on(running.join()).to_json();
        } catch (const ralo_runtime::JoinError&) {
            // Only a dropped task may end without an answer; abort_bash must still yield one.
            EXPECT_TRUE(drop) << "round " << round;
        }
        // The thread holds references to this round's task, so it has to finish before the round
        // ends.
        canceller.join();
        if (!answer) continue;
        const Json& data = (*answer)["data"];
        // An abort that comes too late changes nothing, so an answer not marked as cancelled must
        // have the full output.
        if (data["cancelled"] == true)
            EXPECT_TRUE(data["exitCode"].is_null()) << "round " << round;
        else
            EXPECT_EQ(data["output"], "hi\n") << "round " << round << ": " << ralo_runtime::json::to_compact(*answer);
    }
    EXPECT_EQ(shell_bash(*s, "echo after")["data"]["output"], "after\n");
}

TEST(ShellCommand, ShellSettings) {
    MockBed bed;
    auto missing = shell_session(bed, "/nonexistent/shell");
    EXPECT_EQ(run_command_text(*missing, R"({"type":"bash","command":"echo x"})"),
              R"({"type":"response","command":"bash","success":false,"error":"Could not start shell /nonexistent/shell. )"
              R"(Install Bash or set shellPath to an installed Bash, PowerShell, or cmd.exe executable.: )"
              R"x(No such file or directory (os error 2)"})x");
    // A shell that never started leaves no message behind, whereas a command that ran and failed
    // does.
    EXPECT_TRUE(missing->messages().empty());

    auto prefixed = shell_session(bed, "sh", "X=prefixed");
    const auto r = shell_bash(*prefixed, "echo $X");
    // The prefix has to run as a statement of its own. In "X=prefixed echo $X" the shell would
    // expand $X before the assignment and print an empty line.
    EXPECT_EQ(r["data"]["output"], "prefixed\n");
    const auto stored = prefixed->messages();
    ASSERT_EQ(stored.size(), 1u);
    // The stored command is the one the caller gave, without the prefix.
    EXPECT_EQ(stored[0].get_if<ralo_agent::message::AgentMessage::BashExecution>()->command, "echo $X");
}

}  // namespace ralo_sdk::shell_command_testing
