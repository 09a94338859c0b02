// The ledger through which engine processes share one spill budget: each
// sees what the others reserve, the reservation of a process that is gone
// (killed included) stops counting, and the ledger's folder is used only
// when it is the user's own.

#include "ralo_agent/tools/spill_ledger.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/self_process.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace spill_ledger_test {

namespace stdfs = std::filesystem;
using ralo_agent::tools::spill_budget::Ledger;
using ralo_agent::tools::spill_budget::Share;
using ralo_agent::tools::spill_budget::Shares;

constexpr const char* kPeerVariable = "RALO_TEST_LEDGER_PEER";

Shares others_of(Ledger& ledger) {
    auto step = ledger.step();
    EXPECT_TRUE(step);
    return step ? step->others() : Shares{};
}

void publish(Ledger& ledger, const Shares& mine) {
    auto step = ledger.step();
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->publish(mine));
}

std::vector<std::string> reservations(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().extension() == ".held") names.push_back(e.path().filename().string());
    return names;
}

// Another process of this test program that registers in the ledger at
// `dir`, reserves, says so on its output and then waits for its input to
// close (which never happens here: it is killed).
struct Peer {
    pid_t pid = -1;
    int to = -1;    // its input
    int from = -1;  // its output

    static Peer start(const stdfs::path& dir) {
        int in[2], out[2];
        Peer p;
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return p;
        p.pid = ralo_runtime::testing::start_self({std::string(kPeerVariable) + "=" + dir.string()}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        p.to = in[1];
        p.from = out[0];
        return p;
    }
    // Whether it wrote the line `want` (after the test program's own lines)
    // before its output ended.
    bool said(std::string_view want) const {
        std::string line;
        char c;
        while (::read(from, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == want) return true;
            line.clear();
        }
        return false;
    }
    void kill_and_reap() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(to);
        ::close(from);
    }
};

// The peer's side: registers, reserves, tells, and then waits.
void act_as_peer(const char* dir) {
    auto ledger = Ledger::open(dir);
    if (!ledger) {
        std::printf("no ledger\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    {
        auto step = ledger->step();
        if (!step || !step->publish({{7, Share{100, 60}}})) std::_Exit(1);
    }
    std::printf("reserved\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
}

TEST(SpillLedger, SharesTextRoundTrip) {
    const Shares shares{{3, Share{10, 4}}, {70000, Share{1ull << 40, 0}}};
    EXPECT_EQ(ralo_agent::tools::spill_budget::read_shares(ralo_agent::tools::spill_budget::shares_text(shares)),
              shares);
    // What does not read as a reservation counts for nothing.
    EXPECT_EQ(ralo_agent::tools::spill_budget::read_shares("3 10 4\nx\n3 1\n3 1 2 3\n-1 2 3\n3 5 5"),
              (Shares{{3, Share{15, 9}}}));
}

TEST(SpillLedger, ProcessesSeeWhatTheOthersReserve) {
    const auto tmp = ralo_runtime::TempDir::create("ralo-ledger-");
    const stdfs::path dir = tmp.path() / "ledger";
    auto a = Ledger::open(dir);
    auto b = Ledger::open(dir);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    publish(*a, {{1, Share{10, 4}}});
    publish(*b, {{1, Share{5, 5}}, {2, Share{3, 0}}});
    EXPECT_EQ(others_of(*a), (Shares{{1, Share{5, 5}}, {2, Share{3, 0}}}));
    EXPECT_EQ(others_of(*b), (Shares{{1, Share{10, 4}}}));
    // A new figure replaces the old one.
    publish(*a, {{1, Share{1, 1}}});
    EXPECT_EQ(others_of(*b), (Shares{{1, Share{1, 1}}}));

    // A reservation someone removed is made again when next written.
    for (const auto& name : reservations(dir)) stdfs::remove(dir / name);
    publish(*a, {{1, Share{2, 2}}});
    EXPECT_EQ(others_of(*b), (Shares{{1, Share{2, 2}}}));

    // A ledger that ends takes its reservation with it.
    publish(*b, {{1, Share{3, 3}}});
    EXPECT_EQ(reservations(dir).size(), 2u);
    a.reset();
    EXPECT_EQ(others_of(*b), Shares{});
    EXPECT_EQ(reservations(dir).size(), 1u);
}

// A process killed while it holds a reservation leaves its file behind; the
// next step of another process finds its lock free, drops what it held and
// removes the file. A reservation file that no process holds (left by a
// crash) goes the same way.
TEST(SpillLedger, TheReservationOfAKilledProcessIsReleased) {
    if (const char* dir = std::getenv(kPeerVariable)) act_as_peer(dir);
    const auto tmp = ralo_runtime::TempDir::create("ralo-ledger-");
    const stdfs::path dir = tmp.path() / "ledger";
    auto mine = Ledger::open(dir);
    ASSERT_TRUE(mine);

    Peer peer = Peer::start(dir);
    ASSERT_GT(peer.pid, 0);
    ASSERT_TRUE(peer.said("reserved"));
    EXPECT_EQ(others_of(*mine), (Shares{{7, Share{100, 60}}}));
    EXPECT_EQ(others_of(*mine), (Shares{{7, Share{100, 60}}})) << "a live reservation stays";
    peer.kill_and_reap();
    EXPECT_EQ(reservations(dir).size(), 2u) << "the killed process could not remove its file";
    EXPECT_EQ(others_of(*mine), Shares{});
    EXPECT_EQ(reservations(dir).size(), 1u);

    {
        std::ofstream(dir / "left.held") << "7 50 50\n";
    }
    EXPECT_EQ(others_of(*mine), Shares{});
    EXPECT_FALSE(stdfs::exists(dir / "left.held"));
}

// A process stopped while it holds the ledger (a debugger, a terminal's stop)
// does not hold up the others' spill files for ever: a step gives up, and
// the next one after the lock is let go goes through.
TEST(SpillLedger, AStepGivesUpWhileTheLedgerIsHeldElsewhere) {
    const auto tmp = ralo_runtime::TempDir::create("ralo-ledger-");
    const stdfs::path dir = tmp.path() / "ledger";
    auto ledger = Ledger::open(dir);
    ASSERT_TRUE(ledger);
    const int held = ::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_FALSE(ledger->step());
    ::close(held);
    EXPECT_TRUE(ledger->step());
}

// The folder must be the user's own: made 0700 when missing, and refused
// when it is a link, open to others, not a folder, or another user's.
TEST(SpillLedger, TheFolderMustBeTheUsersOwn) {
    const auto tmp = ralo_runtime::TempDir::create("ralo-ledger-");
    const stdfs::path real = tmp.path() / "real";
    ASSERT_TRUE(Ledger::open(real));
    struct Case {
        const char* name;
        void (*plant)(const stdfs::path& at, const stdfs::path& real);
        bool root_only;
    } cases[] = {
        {"a link to the user's own folder",
         [](const stdfs::path& at, const stdfs::path& real) { stdfs::create_directory_symlink(real, at); }, false},
        {"a folder others may enter",
         [](const stdfs::path& at, const stdfs::path&) {
             stdfs::create_directory(at);
             ::chmod(at.c_str(), 0755);
         },
         false},
        {"a folder anyone may write to",
         [](const stdfs::path& at, const stdfs::path&) {
             stdfs::create_directory(at);
             ::chmod(at.c_str(), 01777);
         },
         false},
        {"a file", [](const stdfs::path& at, const stdfs::path&) { std::ofstream(at) << "x"; }, false},
        {"another user's folder",
         [](const stdfs::path& at, const stdfs::path&) {
             stdfs::create_directory(at);
             ::chmod(at.c_str(), 0700);
             EXPECT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.root_only && !ralo_runtime::testing::can_switch_user()) {
            std::cout << "not tried without root (giving a folder to another user): " << c.name << "\n";
            continue;
        }
        const stdfs::path at = tmp.path() / ("planted-" + std::to_string(n++));
        c.plant(at, real);
        EXPECT_FALSE(Ledger::open(at)) << c.name;
    }
}

}  // namespace spill_ledger_test
