// Spill files of every shell command of the process (the bash tool's and the
// direct shell command's) share one budget: together they leave at least
// half of the temporary folder free, however many commands spill at once or
// one after the other, every result says when its file was cut, and a spill
// file that is removed gives its room back. Engine processes that share the
// temporary folder share the budget as well.

#include "sdk_test_support.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/tests/support/private_mounts.hpp"
#include "ralo_runtime/tests/support/scoped_tmpdir.hpp"
#include "ralo_runtime/tests/support/self_process.hpp"
#include "ralo_runtime/tests/support/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ralo_sdk::spill_budget_testing {

namespace stdfs = std::filesystem;
using namespace ralo_sdk::test_support;
using Json = ralo_runtime::json::Value;
using ralo_runtime::testing::ScopedTmpdir;
using ralo_runtime::testing::SmallDisk;

// A FIFO the test holds open both ways, so that neither a command's open nor
// the test's waits for the other side.
class Fifo {
public:
    explicit Fifo(stdfs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path_.string());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo() { ::close(fd_); }

    std::string quoted() const { return "'" + path_.string() + "'"; }
    void put_line() const { EXPECT_EQ(::write(fd_, "\n", 1), 1); }
    // Waits for `lines` lines; false when they did not come within a bound
    // that only a broken command reaches.
    bool take_lines(int lines) const {
        while (lines > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1) return false;
            char c;
            if (::read(fd_, &c, 1) == 1 && c == '\n') --lines;
        }
        return true;
    }

private:
    stdfs::path path_;
    int fd_ = -1;
};

// The spill files in the temporary folder `tmp` and the bytes they hold.
struct Spilled {
    std::vector<stdfs::path> files;
    std::uint64_t bytes = 0;
};

Spilled spilled_in(const stdfs::path& tmp) {
    Spilled s;
    for (const char* dir : {"ralo-bash", "ralo-sdk-bash"}) {
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(tmp / dir, ec)) {
            s.files.push_back(e.path());
            s.bytes += e.file_size();
        }
    }
    return s;
}

// What a result says of its spill file: the notice after the kept output.
std::string tool_notice(const ralo_agent::tool::ToolResult& r) {
    const std::string& text = r.content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text;
    return text.substr(text.rfind("\n\n[") + 2);
}
std::string direct_notice(const Json& response) {
    const std::string text = response["data"]["output"].get<std::string>();
    return text.substr(text.rfind("\n\n[") + 2);
}

ralo_runtime::Task<Json> direct(std::shared_ptr<session::Session> s, std::string command) {
    Json cmd = Json::object({{"type", "bash"}, {"command", std::move(command)}});
    // Passed, not left to its default: g++ 12 destroys an aggregate default
    // argument twice when the call is inside a co_await expression.
    session::AskedCommand asked;
    co_return (co_await s->execute(protocol::Command::read(cmd), {}, std::move(asked))).to_json();
}

// Whether a notice says the file was cut by the room spill files may take.
bool cut_for_room(const std::string& notice) {
    return notice.find("would have filled the temporary folder") != std::string::npos;
}

TEST(SpillBudget, CommandsTogetherLeaveHalfTheTemporaryFolderFree) {
    ralo_runtime::testing::in_private_mounts([] {
        // Made before the small folder becomes the temporary one.
        MockBed bed;
        auto s = bed.session();
        const auto cwd = bed.provider.directory() / "work";
        stdfs::create_directories(cwd);
        const ralo_agent::tools::bash::BashTool tool(cwd, "bash", std::nullopt);
        const ralo_runtime::TempDir gates = ralo_runtime::TempDir::create("ralo-spill-gates-");

        const SmallDisk small(4 << 20);
        if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why;
        const ScopedTmpdir folder(small.path());
        const std::uint64_t free_before = small.free_bytes();
        // About 6.9 MB of lines, more than the whole folder.
        const std::string output = "seq 1 1000000";
        // Each spill file may hold its last page partly empty.
        const auto expect_half_free = [&](const char* when) {
            const Spilled now = spilled_in(small.path());
            EXPECT_LE(now.bytes, free_before / 2) << when;
            EXPECT_GE(small.free_bytes() + 4096 * now.files.size(), free_before / 2) << when;
        };

        // Two commands at once, one of each kind: both start, wait until
        // both run, and then print together.
        const Fifo ready(gates.path() / "ready"), go_tool(gates.path() / "go-tool"),
            go_direct(gates.path() / "go-direct");
        const auto held = [&](const Fifo& go) {
            return "echo > " + ready.quoted() + "; read -r _ < " + go.quoted() + "; " + output;
        };
        auto tool_call = ralo_runtime::spawn(
            tool.execute("id", Json::object({{"command", held(go_tool)}}), ralo_runtime::CancellationToken(), nullptr));
        auto direct_call = ralo_runtime::spawn(direct(s, held(go_direct)));
        ASSERT_TRUE(ready.take_lines(2)) << "the commands never started";
        go_tool.put_line();
        go_direct.put_line();
        const auto tool_result = ralo_runtime::block_on(tool_call.join());
        const auto direct_result = ralo_runtime::block_on(direct_call.join());
        EXPECT_TRUE(cut_for_room(tool_notice(tool_result))) << tool_notice(tool_result);
        EXPECT_TRUE(cut_for_room(direct_notice(direct_result))) << direct_notice(direct_result);
        expect_half_free("two at once");

        // Several after them, the files of the first still there: the
        // folder stays half free, and each result says its file was cut.
        for (int i = 0; i < 4; ++i) {
            if (i % 2 == 0) {
                const auto r = ralo_runtime::block_on(
                    tool.execute("id", Json::object({{"command", output}}), ralo_runtime::CancellationToken(), nullptr));
                EXPECT_TRUE(cut_for_room(tool_notice(r))) << tool_notice(r);
            } else {
                const auto r = ralo_runtime::block_on(direct(s, output));
                EXPECT_TRUE(cut_for_room(direct_notice(r))) << direct_notice(r);
            }
            expect_half_free("in a row");
        }

        // Removed files give their room back to the next one.
        for (const auto& f : spilled_in(small.path()).files) stdfs::remove(f);
        const auto r = ralo_runtime::block_on(direct(s, output));
        ASSERT_TRUE(r["data"]["fullOutputPath"].is_string()) << direct_notice(r);
        EXPECT_GE(stdfs::file_size(r["data"]["fullOutputPath"].get<std::string>()), free_before / 4);
        expect_half_free("after the removal");
    });
}

// Set in the copies of the test program that play the other engine
// processes: "{gates folder}:{number}".
constexpr const char* kPeerVariable = "RALO_TEST_SPILL_PEER";

// One engine process: a bash tool call that says it runs, waits at its gate
// and then prints more than the whole temporary folder holds; the notice of
// its result goes to the file "result-{number}" of the gates folder. Then it
// says it is done and lives on, as an engine process does, until let go.
void act_as_peer(const std::string& peer) {
    const auto colon = peer.rfind(':');
    const stdfs::path gates = peer.substr(0, colon);
    const std::string n = peer.substr(colon + 1);
    const ralo_agent::tools::bash::BashTool tool(gates, "bash", std::nullopt);
    const std::string command = "echo > '" + (gates / "ready").string() + "'; read -r _ < '" +
                                (gates / ("go-" + n)).string() + "'; seq 1 1000000";
    const auto r = ralo_runtime::block_on(
        tool.execute("id", Json::object({{"command", command}}), ralo_runtime::CancellationToken(), nullptr));
    std::ofstream(gates / ("result-" + n)) << tool_notice(r);
    std::ofstream(gates / "done") << "\n";
    std::string line;
    std::getline(std::ifstream(gates / ("leave-" + n)), line);
}

TEST(SpillBudget, ProcessesAtOnceTogetherLeaveHalfTheTemporaryFolderFree) {
    ralo_runtime::testing::in_private_mounts([] {
        if (const char* peer = std::getenv(kPeerVariable)) return act_as_peer(peer);
        const ralo_runtime::TempDir gates = ralo_runtime::TempDir::create("ralo-spill-gates-");
        const SmallDisk small(4 << 20);
        if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why;
        const ScopedTmpdir folder(small.path());

        // Two engine processes on the same temporary folder, each with a
        // command that fills it: both run before either prints.
        const Fifo ready(gates.path() / "ready");
        std::deque<Fifo> go, leave;
        std::vector<pid_t> peers;
        // Peers a failed assertion leaves waiting at a gate go with the test.
        struct Reaper {
            std::vector<pid_t>& peers;
            ~Reaper() {
                for (const pid_t pid : peers) {
                    ::kill(pid, SIGKILL);
                    ralo_runtime::testing::exit_code_of(pid);
                }
            }
        } reaper{peers};
        for (int n = 0; n < 2; ++n) {
            go.emplace_back(gates.path() / ("go-" + std::to_string(n)));
            leave.emplace_back(gates.path() / ("leave-" + std::to_string(n)));
            peers.push_back(ralo_runtime::testing::start_self(
                {std::string(kPeerVariable) + "=" + gates.path().string() + ":" + std::to_string(n)}));
            ASSERT_GT(peers.back(), 0);
        }
        const Fifo done(gates.path() / "done");
        ASSERT_TRUE(ready.take_lines(2)) << "the commands never started";
        // Measured once the processes run: what they take of the folder for
        // themselves (a sanitizer's files) is not the spill files' room.
        const std::uint64_t free_before = small.free_bytes();
        for (const auto& g : go) g.put_line();
        ASSERT_TRUE(done.take_lines(2)) << "the commands never ended";

        for (int n = 0; n < 2; ++n) {
            std::stringstream notice;
            notice << std::ifstream(gates.path() / ("result-" + std::to_string(n))).rdbuf();
            EXPECT_TRUE(cut_for_room(notice.str())) << n << ": " << notice.str();
        }
        const Spilled now = spilled_in(small.path());
        EXPECT_LE(now.bytes, free_before / 2);
        // The ledger and each file may hold a last page partly empty.
        EXPECT_GE(small.free_bytes() + 4096 * (now.files.size() + 4), free_before / 2);
        for (const auto& l : leave) l.put_line();
        for (const pid_t pid : peers) EXPECT_EQ(ralo_runtime::testing::exit_code_of(pid), 0);
        peers.clear();
    });
}

}  // namespace ralo_sdk::spill_budget_testing
