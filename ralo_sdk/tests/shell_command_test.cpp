#include "sdk_test_support.hpp"

#include "ralo_sdk/shell_command.hpp"

#include "ralo_runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ralo_sdk::shell_command_testing {

using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using Json = ralo_runtime::json::Value;
using namespace std::chrono_literals;

std::shared_ptr<Session> shell_session(const MockBed& bed, std::optional<std::string> shell_path = std::nullopt,
                                       std::optional<std::string> prefix = std::nullopt) {
    auto options = mock_options(bed.provider);
    ralo_coding::settings::Settings settings;
    settings.shell_path = std::move(shell_path);
    settings.shell_command_prefix = std::move(prefix);
    options.settings = settings;
    return Session::create(options);
}

Json shell_bash(Session& s, const std::string& command) {
    Json cmd = Json::object({{"type", "bash"}, {"command", command}});
    return ralo_runtime::block_on(s.execute(protocol::Command::read(cmd))).to_json();
}

std::string shell_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether `pid` still runs (a zombie no longer does).
bool shell_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ShellCommand, OutputExitCodesAndEvents) {
    MockBed bed;
    auto s = shell_session(bed);
    static constexpr struct {
        std::string_view command;
        std::string_view data;
    } kCases[] = {
        {"echo hi", R"({"output":"hi\n","exitCode":0,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        {"echo err >&2; exit 3",
         R"({"output":"err\n","exitCode":3,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        {"printf 'a\\377b'",
         "{\"output\":\"a\xef\xbf\xbd" R"(b","exitCode":0,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
        {"kill -9 $$", R"({"output":"","exitCode":null,"cancelled":false,"truncated":false,"fullOutputPath":null})"},
    };
    for (const auto& c : kCases) {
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
        EXPECT_EQ(deltas, r["data"]["output"].get<std::string>());
    }
    // Every command is stored, with the same output as its response.
    const auto messages = s->messages();
    ASSERT_EQ(messages.size(), std::size(kCases));
    const auto* first = messages[0].get_if<ralo_agent::message::AgentMessage::BashExecution>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, "echo hi");
    EXPECT_EQ(first->output, "hi\n");
    EXPECT_EQ(first->exit_code, 0);
}

TEST(ShellCommand, TruncationAndSpillFile) {
    MockBed bed;
    auto s = shell_session(bed);
    const auto exact = shell_bash(*s, "head -c 65536 /dev/zero | tr '\\0' a")["data"];
    EXPECT_EQ(exact["truncated"], false);
    EXPECT_EQ(exact["output"].get<std::string>().size(), 65536u);

    const auto over = shell_bash(*s, "printf b; head -c 65536 /dev/zero | tr '\\0' a")["data"];
    ASSERT_EQ(over["truncated"], true);
    const auto path = over["fullOutputPath"].get<std::string>();
    EXPECT_EQ(over["output"], std::string(65536, 'a') + "\n\n[output truncated. Full output: " + path + "]");
    EXPECT_EQ(shell_read_file(path), "b" + std::string(65536, 'a'));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::path(path).extension(), ".log");

    // The cut falls inside "é": the tail starts after it.
    const auto cut = shell_bash(*s, "printf '\\303\\251'; head -c 65535 /dev/zero | tr '\\0' a")["data"];
    EXPECT_EQ(cut["output"].get<std::string>().substr(0, 65536), std::string(65535, 'a') + "\n");

    // Megabytes of output: the whole of it in the spill file, the answer
    // only its tail.
    const auto huge = shell_bash(*s, "head -c 5000000 /dev/zero | tr '\\0' z; printf end")["data"];
    ASSERT_EQ(huge["truncated"], true);
    const auto huge_file = shell_read_file(huge["fullOutputPath"].get<std::string>());
    EXPECT_EQ(huge_file.size(), 5000003u);
    EXPECT_EQ(huge_file.substr(huge_file.size() - 3), "end");
    const auto text = huge["output"].get<std::string>();
    EXPECT_EQ(text.substr(0, 65536), std::string(65533, 'z') + "end");
}

TEST(ShellCommand, CaptureKeepsABoundedTail) {
    shell::OutputCapture capture;
    const std::string chunk(8192, 'x');
    for (int i = 0; i < 1000; ++i) {
        capture.add(chunk);
        ASSERT_LE(capture.bytes().size(), 2 * (shell::kOutputLimit + 16));
    }
    capture.add("\xc3");  // half a character at the very end
    capture.finish();
    EXPECT_EQ(capture.total(), 8192u * 1000 + 1);
    const auto text = capture.text();
    EXPECT_EQ(text.substr(0, 65536), std::string(65533, 'x') + "\xef\xbf\xbd");
}

TEST(ShellCommand, AbortKillsTheGroupAndStopsOnce) {
    MockBed bed;
    auto s = shell_session(bed);
    auto events = s->events();
    Json cmd = Json::object({{"type", "bash"}, {"command", "sleep 30 & echo $!; wait"}});
    auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
    // The first output tells the background sleep's pid.
    auto first = ralo_runtime::block_on(ralo_runtime::with_timeout(20s, events.next()));
    ASSERT_TRUE(first && first->index() == 0);
    const long sleeper = std::stol(std::get<0>(*first)["delta"].get<std::string>());
    EXPECT_TRUE(shell_alive(sleeper));

    EXPECT_EQ(run_command_text(*s, R"({"type":"abort_bash"})"), R"({"type":"response","command":"abort_bash","success":true})");
    const auto r = ralo_runtime::block_on(running.join()).to_json();
    EXPECT_EQ(r["data"]["cancelled"], true);
    EXPECT_TRUE(r["data"]["exitCode"].is_null());
    EXPECT_EQ(r["data"]["output"], std::to_string(sleeper) + "\n");
    // SIGKILL lands asynchronously; wait (bounded) for the sleeper to go.
    for (int i = 0; i < 200 && shell_alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_alive(sleeper));
    // Nothing left to cancel.
    EXPECT_EQ(run_command_text(*s, R"({"type":"abort_bash"})"), R"({"type":"response","command":"abort_bash","success":true})");
    const auto stored = s->messages();
    ASSERT_EQ(stored.size(), 1u);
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
    running.abort();
    // A command given up on gets no answer.
    EXPECT_THROW(ralo_runtime::block_on(running.join()), ralo_runtime::JoinError);
    // The kill is sent as the task's frame goes; wait (bounded) for it to land.
    for (int i = 0; i < 200 && shell_alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_alive(sleeper));
    EXPECT_TRUE(s->messages().empty());
}

// A quick command given up on, or aborted through abort_bash, from another
// thread at shifting moments: it ends with its output, as cancelled, or
// without an answer, and the session runs the next command as usual.
TEST(ShellCommand, CancelFromAnotherThreadRacesCompletion) {
    MockBed bed;
    auto s = shell_session(bed);
    Json cmd = Json::object({{"type", "bash"}, {"command", "echo hi"}});
    for (int round = 0; round < 16; ++round) {
        const bool drop = round % 2 == 0;
        auto running = ralo_runtime::spawn(s->execute(protocol::Command::read(cmd)));
        std::thread canceller([&s, &running, drop, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
            if (drop) running.abort();
            else run_command_text(*s, R"({"type":"abort_bash"})");
        });
        std::optional<Json> answer;
        try {
            answer = ralo_runtime::block_on(running.join()).to_json();
        } catch (const ralo_runtime::JoinError&) {
            EXPECT_TRUE(drop) << "round " << round;
        }
        canceller.join();
        if (!answer) continue;
        const Json& data = (*answer)["data"];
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
    EXPECT_TRUE(missing->messages().empty());

    auto prefixed = shell_session(bed, "sh", "X=prefixed");
    const auto r = shell_bash(*prefixed, "echo $X");
    EXPECT_EQ(r["data"]["output"], "prefixed\n");
    const auto stored = prefixed->messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].get_if<ralo_agent::message::AgentMessage::BashExecution>()->command, "echo $X");
}

}  // namespace ralo_sdk::shell_command_testing
