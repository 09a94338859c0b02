/*
 * Checks when a built session offers the `mcp` tool. One test writes a global `mcp.json` under a
 * temporary home, builds sessions from fresh options and looks for the tool's name among those
 * available. The cases run in order and share that file: first it is absent, then it holds one
 * enabled and one disabled server, and finally it is broken. Servers given in the options are laid
 * over the file's servers by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/options.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

namespace ralo_sdk::compose_mcp_testing {

using ralo_coding::session_runner::SessionEvent;

// HOME points at a fresh directory for the length of one test.
struct ComposeMcpHome : ralo_runtime::testing::ScopedHome {
    // Replaces the whole file on each call. The stream is a temporary, so the text is written and
    // the file closed before the next build reads it.
    void write_global_mcp(const std::string& text) const {
        const auto path = dir.path() / ".ralo/agent/mcp.json";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

bool has_tool(const std::shared_ptr<ralo_coding::session_runner::AgentSession>& agent, const std::string& name) {
    const auto names = agent->available_tool_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ComposeMcp, ToolFollowsTheEnabledServers) {
    ComposeMcpHome home;
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", {{{std::string("x")}}}));
    // Gives every case new options, so an exclusion or server set for one doesn't leak into the
    // next.
    const auto options_for = [&] {
        auto o = options::SessionOptions::make_default();
        o.cwd = home.dir.path() / "w";
        o.models_file = provider.catalog_path();
        o.model = "mock-1";
        o.provider = "mock";
        o.settings = ralo_coding::settings::Settings{};
        return o;
    };
    // No server: no mcp tool, even when asked for.
    auto o = options_for();
    o.tools = std::vector<std::string>{"read", "mcp"};
    EXPECT_FALSE(has_tool(o.build([](SessionEvent) {}), "mcp"));

    home.write_global_mcp(R"({"mcpServers": {"docs": {"command": "docs-server"}, "off": {"url": "https://x", "disabled": true}}})");
    o = options_for();
    auto agent = o.build([](SessionEvent) {});
    EXPECT_TRUE(has_tool(agent, "mcp"));
    // The tool comes last in the list, after the other tools.
    EXPECT_EQ(agent->available_tool_names().back(), "mcp");

    o = options_for();
    o.exclude_tools = {"mcp"};
    EXPECT_FALSE(has_tool(o.build([](SessionEvent) {}), "mcp"));

    // An option server replaces a configured one and is validated first.
    o = options_for();
    // Reading an entry with both `command` and `url` succeeds; the error comes from the build, so
    // only that call sits in the `try`.
    o.mcp_servers.emplace("docs", ralo_mcp::config::ServerEntry::read(ralo_runtime::json::Node(
                                      ralo_runtime::json::parse(R"({"command": "a", "url": "https://x"})"))));
    try {
        o.build([](SessionEvent) {});
        FAIL() << "an invalid option server was accepted";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "MCP server `docs` must use either command or url, not both");
    }
    o = options_for();
    // Under the same name, this disabled entry hides the enabled `docs` of the file. As `off` is
    // disabled too, no server is left and the tool goes away.
    o.mcp_servers.emplace("docs", ralo_mcp::config::ServerEntry::read(ralo_runtime::json::Node(
                                      ralo_runtime::json::parse(R"({"command": "a", "disabled": true})"))));
    EXPECT_FALSE(has_tool(o.build([](SessionEvent) {}), "mcp"));

    // A broken file fails the session, unless it has no tools.
    home.write_global_mcp("{ broken");
    o = options_for();
    EXPECT_THROW(o.build([](SessionEvent) {}), ralo_runtime::Error);
    o = options_for();
    // With tools off, the same broken file no longer stops the build.
    o.no_tools = true;
    EXPECT_NO_THROW(o.build([](SessionEvent) {}));
}

}  // namespace ralo_sdk::compose_mcp_testing
