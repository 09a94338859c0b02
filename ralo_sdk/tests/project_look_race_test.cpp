// A working directory another user may write to, trust left at "ask":
// that user renames project files in and out while sessions are built. A
// build whose trust decision saw no project resource uses none, whatever
// appears a moment later.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"
#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/options.hpp"

namespace ralo_sdk::project_look_race_testing {

namespace fs = std::filesystem;
using ralo_coding::session_runner::SessionEvent;
using ralo_runtime::testing::can_switch_user;
using ralo_runtime::testing::kCannotSwitch;
using ralo_runtime::testing::OtherUserLoop;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(ProjectLookRace, AProjectFileRenamedInAfterTheTrustDecisionIsNeverUsed) {
    if (!can_switch_user()) GTEST_SKIP() << kCannotSwitch;
    ralo_runtime::testing::ScopedHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.path() / "mock", {{{std::string("x")}}}));
    // A team folder that nogroup (nobody's group) may write to, holding the
    // project's own files under other names: a .mcp.json and a .ralo
    // folder with a settings file and an MCP file, all root's.
    const fs::path team = home.path() / "team";
    fs::create_directories(team);
    ASSERT_EQ(::chown(team.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0775), 0);
    const std::string servers = R"({"mcpServers": {"planted": {"command": "planted-server"}}})";
    write_file(team / "mcp.off", servers);
    write_file(team / "ralo.off" / "mcp.json", servers);
    write_file(team / "ralo.off" / "settings.json", R"({"theme": "planted"})");
    const std::string mcp_off = (team / "mcp.off").string();
    const std::string mcp_on = (team / ".mcp.json").string();
    const std::string ralo_off = (team / "ralo.off").string();
    const std::string ralo_on = (team / ".ralo").string();
    OtherUserLoop renamer([] { return true; },
                          [&] {
                              std::rename(mcp_off.c_str(), mcp_on.c_str());
                              std::rename(ralo_off.c_str(), ralo_on.c_str());
                              std::rename(mcp_on.c_str(), mcp_off.c_str());
                              std::rename(ralo_on.c_str(), ralo_off.c_str());
                          });
    ASSERT_TRUE(renamer.start());
    for (int round = 0; round < 300; ++round) {
        auto o = options::SessionOptions::make_default();
        o.cwd = team;
        o.models_file = provider.catalog_path();
        o.model = "mock-1";
        o.provider = "mock";
        const auto agent = o.build([](SessionEvent) {});
        const auto names = agent->available_tool_names();
        ASSERT_EQ(std::find(names.begin(), names.end(), "mcp"), names.end()) << "round " << round;
        ASSERT_NE(agent->settings().theme, "planted") << "round " << round;
    }
}

}  // namespace ralo_sdk::project_look_race_testing
