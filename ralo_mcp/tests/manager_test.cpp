/*
 * Drives a server manager through its tool interface, using real child processes, and checks
 * result text, JSON details, error reasons and how many servers were started. A test turns a JSON
 * map of servers into a manager, wraps that in an McpTool and runs JSON actions on it, blocking
 * until they finish. The fake server leaves files in the temporary root, and the tests read them
 * to learn its starts, its pids and how many hanging calls have reached it. Tests with calls in
 * flight run them on threads and wait for such a file, or for the server lock's queue, before they
 * cancel or shut down.
 */
#include "ralo_mcp/tests/reason.hpp"
#include "ralo_mcp/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_mcp_server.hpp"
#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

namespace mcp_manager_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp;
using ralo_mcp::testing::TempDirs;
using ralo_runtime::block_on;
using ralo_runtime::CancellationToken;

// The text is pasted in unescaped, so it must be a complete JSON object that maps server names to
// entries. The other fields of the result keep their defaults.
config::LoadedConfig loaded_from(const std::string& servers_json) {
    config::LoadedConfig loaded;
    loaded.config = config::read_config(rj::parse(R"({"mcpServers": )" + servers_json + "}"));
    return loaded;
}

// A manager over the fake stdio server; `extra` adds keys to its entry.
struct FakeSetup {
    // Must stay the first member: members are initialised in declaration order, and the two below
    // build their paths from it.
    TempDirs dirs;
    std::filesystem::path script = ralo_mcp::testing::write_fake_mcp_server(dirs.root.path());
    std::filesystem::path cache = dirs.home / ".ralo/agent/mcp-cache.json";

    // `extra` lands right after the closing bracket of "args", so it must bring its own leading
    // comma: `, "idleTimeout": 0` gives `{"command": ..., "args": [...], "idleTimeout": 0}`.
    std::string entry(const std::string& extra = "") const {
        return R"({"command": "/usr/bin/python3", "args": [")" + script.string() + "\"]" + extra + "}";
    }
    // Takes the whole server map, not one entry. Managers made from the same setup share the cache
    // file and the server script's directory, so one can read what another has cached, and server
    // starts add up across them.
    manager::McpManager manager(const std::string& servers_json) const {
        return manager::McpManager::with_paths(loaded_from(servers_json), cache, dirs.home / "oauth.json");
    }
};

// Blocks the calling thread until the action ends. Failures of the action come out as exceptions,
// while an error that a tool reports about itself comes back as a result with is_error set.
tool::ToolResult run_tool(const tool::McpTool& t, const std::string& args, CancellationToken token = {}) {
    return block_on(t.execute("id", rj::parse(args), token, {}));
}

// The marker at the end keeps an unexpected success from passing: it matches no expected reason
// and shows up in the failed comparison. Exceptions of other types are not caught and fail the
// test themselves.
std::string tool_error(const tool::McpTool& t, const std::string& args, CancellationToken token = {}) {
    try {
        run_tool(t, args, token);
    } catch (const ralo_runtime::Error& e) {
        return ralo_mcp::test_reason::reason_of(e);
    }
    return "<no error>";
}

// A missing block or one that is not text throws here, through at() or std::get, so a result of
// the wrong shape fails the test instead of reading as empty text.
std::string text_of(const tool::ToolResult& r, std::size_t i = 0) {
    return std::get<ralo_ai::types::ContentBlock::Text>(r.content.at(i).variant()).text;
}

TEST(McpManagerStdio, ListSearchDescribeAndCache) {
    FakeSetup f;
    // One tool is excluded and one server disabled, so the checks below can tell what is filtered
    // out from what is merely not loaded yet.
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "excludeTools": ["gamma"], "lifecycle": "persistent")") +
                             R"(, "off": {"command": "x", "disabled": true}})");
    const tool::McpTool t(m);
    // Nothing is started before an action needs the server.
    EXPECT_EQ(text_of(run_tool(t, R"({"action": "status"})")),
              rj::to_pretty(rj::parse(R"([{"name":"fake","state":"not-connected","tools":0,"resources":0,"prompts":0,"error":null},
                                          {"name":"off","state":"disabled","tools":0,"resources":0,"prompts":0,"error":null}])")));
    EXPECT_FALSE(std::filesystem::exists(f.cache));

    // An empty server name counts as none given, so the list covers the enabled servers. Naming
    // "off" is an error further down, but here it is left out without one.
    const auto listed = run_tool(t, R"({"action": "list", "server": ""})");
    std::vector<std::string> names;
    for (const auto& tool : listed.details) names.push_back(tool["name"].get<std::string>());
    // "gamma" is absent because of excludeTools.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "hang", "kinds"}));
    // The missing title appears as null rather than being dropped, so the set of keys stays the
    // same for a reader of the details.
    EXPECT_EQ(rj::to_compact(listed.details[1]),
              R"({"server":"fake","name":"beta","title":null,"description":"Second","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}})");
    EXPECT_TRUE(std::filesystem::exists(f.cache));
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);

    // Status does not narrow its answer to the named server: "off" is asked for, yet element 0 is
    // still "fake".
    const auto status = run_tool(t, R"({"action": "status", "server": "off"})").details;
    EXPECT_EQ(status[0]["state"], "connected");
    // Counts the tools left after the exclusion, the same four as in the list above.
    EXPECT_EQ(status[0]["tools"], 4);

    // Search and describe answer from the cache; exact names come first.
    const auto found = run_tool(t, R"({"action": "search", "query": "FIRST"})").details;
    // The name "alpha" does not contain the query, so the hit comes from another field, and upper
    // or lower case does not matter.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["name"], "alpha");
    // A query of blanks is treated as empty and matches all four tools.
    const auto all = run_tool(t, R"({"action": "search", "query": "   "})").details;
    EXPECT_EQ(all.size(), 4u);
    // The words are matched separately and all of them are needed. "fake" is the server of all
    // four tools, but only "beta" also has "Second" in its description, so one hit remains.
    EXPECT_EQ(run_tool(t, R"({"action": "search", "query": "fake second"})").details.size(), 1u);
    EXPECT_EQ(run_tool(t, R"({"action": "describe", "server": "fake", "name": "kinds"})").details["name"], "kinds");
    // An excluded tool gets the same answer as one that does not exist.
    EXPECT_EQ(tool_error(t, R"({"action": "describe", "server": "fake", "name": "gamma"})"),
              "MCP tool `fake/gamma` was not found");
    EXPECT_EQ(tool_error(t, R"({"action": "list", "server": "off"})"), "MCP server `off` is disabled");
    // Server names are case-sensitive, unlike search queries.
    EXPECT_EQ(tool_error(t, R"({"action": "list", "server": "Fake"})"), "MCP server `Fake` is not configured");
    // Still the single start from the list: neither the lookups nor the rejected actions launched
    // another process.
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);

    // A new manager over the same cache file answers search without starting
    // the server, as long as the entry is unchanged.
    const tool::McpTool again(f.manager(R"({"fake": )" + f.entry(R"(, "excludeTools": ["gamma"], "lifecycle": "persistent")") + "}"));
    EXPECT_EQ(run_tool(again, R"({"action": "search", "query": "beta"})").details.size(), 1u);
    // "cached" is distinct from "connected": the tools are known from the file, but this manager
    // has no session with the server.
    EXPECT_EQ(run_tool(again, R"({"action": "status"})").details[0]["state"], "cached");
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);
}

TEST(McpManagerStdio, CallsResourcesAndPrompts) {
    FakeSetup f;
    ::setenv("RALO_MCP_TEST_VALUE", "from-env", 1);
    // The variable is set before the manager is built, so it is there whenever the entry is
    // expanded. `${RALO_MCP_TEST_VALUE}!` must reach the server as `from-env!`, which shows that
    // text around the reference is kept.
    const auto m = f.manager(R"({"fake": )" +
                             f.entry(R"(, "env": {"FAKE_VALUE": "${RALO_MCP_TEST_VALUE}!"}, "cwd": ")" +
                                     f.dirs.cwd.string() + R"(", "lifecycle": "persistent")") +
                             "}");
    const tool::McpTool t(m);
    const auto plain = run_tool(t, R"({"action": "call", "server": "fake", "name": "echo", "arguments": {"a": [1]}})");
    // A reply without content blocks gets a placeholder sentence, so the caller does not see an
    // empty result. The data itself is in the details.
    EXPECT_EQ(text_of(plain), "MCP tool completed with no content.");
    EXPECT_FALSE(plain.is_error);
    const auto& structured = plain.details["structuredContent"];
    EXPECT_EQ(rj::to_compact(structured["args"]), R"({"a":[1]})");
    EXPECT_EQ(structured["env"], "from-env!");
    EXPECT_EQ(structured["cwd"], f.dirs.cwd.string());
    // The expected text reuses the structured part checked above, so this comparison is about the
    // fields around it: their order, and "meta" being present as null.
    EXPECT_EQ(rj::to_compact(plain.details), R"({"action":"call","server":"fake","name":"echo","isError":false,"structuredContent":)" +
                                                 rj::to_compact(structured) + R"(,"meta":null})");
    // Null arguments reach the server as an empty object.
    EXPECT_EQ(rj::to_compact(run_tool(t, R"({"action": "call", "server": "fake", "name": "echo", "arguments": null})")
                                 .details["structuredContent"]["args"]),
              "{}");

    // The "arguments" key may also be left out. The server flags this reply as an error, yet it
    // comes back as a result with its content intact, not as an exception.
    const auto kinds = run_tool(t, R"({"action": "call", "server": "fake", "name": "kinds"})");
    EXPECT_TRUE(kinds.is_error);
    EXPECT_EQ(kinds.details["isError"], true);
    ASSERT_EQ(kinds.content.size(), 5u);
    EXPECT_EQ(text_of(kinds, 0), "t");
    const auto& image = std::get<ralo_ai::types::ContentBlock::Image>(kinds.content[1].variant());
    EXPECT_EQ(image.data, "QUJD");
    // Audio is replaced by a text note. The size in it is the length of the base64 text, not of
    // the decoded sound.
    EXPECT_EQ(text_of(kinds, 2), "[MCP audio content: audio/wav; 16 base64 bytes]");
    // An embedded resource is kept as pretty-printed JSON, with its annotations.
    EXPECT_EQ(text_of(kinds, 3), rj::to_pretty(rj::parse(
                                     R"({"resource":{"uri":"file:///r","text":"body"},"annotations":{"audience":["user"]}})")));
    EXPECT_EQ(text_of(kinds, 4), "MCP resource: link (file:///l)");

    // An error reply at the protocol level does throw, unlike the flagged result above.
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "fake", "name": "missing"})"),
              "MCP error -32602: Unknown tool: missing");
    // Only an object, null or an absent key is accepted as arguments. A string is refused here and
    // an array in the prompt case below, each with its own wording.
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "fake", "name": "echo", "arguments": "x"})"),
              "MCP tool arguments must be a JSON object");
    EXPECT_EQ(tool_error(t, R"({"action": "get_prompt", "server": "fake", "name": "p", "arguments": [1]})"),
              "MCP prompt arguments must be a JSON object");

    EXPECT_EQ(rj::to_compact(run_tool(t, R"({"action": "resources", "server": "fake"})").details),
              R"([{"server":"fake","uri":"file:///a","name":"a","description":null,"mimeType":"text/plain"}])");
    // A prompt that declares no arguments shows null. Declared ones pass through as they are, so
    // "required" appears on "depth" but is not filled in for "file".
    EXPECT_EQ(rj::to_compact(run_tool(t, R"({"action": "prompts", "server": "fake"})").details),
              R"([{"server":"fake","name":"plain","title":null,"description":null,"arguments":null},)"
              R"({"server":"fake","name":"review","title":"Review","description":null,"arguments":[{"name":"file"},{"name":"depth","required":false}]}])");
    EXPECT_EQ(rj::to_compact(run_tool(t, R"({"action": "read_resource", "server": "fake", "uri": "file:///a"})").details),
              R"({"contents":[{"uri":"file:///a","mimeType":"text/plain","text":"hello"}]})");
    // The first message carries the prompt's arguments as JSON text inside a string, which is why
    // its quotes are escaped twice over in the details.
    EXPECT_EQ(rj::to_compact(run_tool(t, R"({"action": "get_prompt", "server": "fake", "name": "review", "arguments": {"file": "x"}})").details),
              R"({"description":"d","messages":[{"role":"user","content":{"type":"text","text":"{\"file\": \"x\"}"}},)"
              R"({"role":"assistant","content":{"type":"image","data":"AAAA","mimeType":"image/png"}}]})");

    // Prompts and resources listed without tools: the status counts them.
    const auto status = run_tool(t, R"({"action": "status"})").details[0];
    // The tool count is 0 although tools were called: calling does not load the tool list. One
    // resource and two prompts come from the two listings above.
    EXPECT_EQ(rj::to_compact(status), R"({"name":"fake","state":"connected","tools":0,"resources":1,"prompts":2,"error":null})");
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);
}

TEST(McpManagerStdio, TimeoutAndCancellationKeepTheConnection) {
    FakeSetup f;
    // The short limit makes the hanging call fail after 300 ms. This call also leaves the first
    // mark in the "hung" file, which the wait below counts on.
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "requestTimeoutMs": 300, "lifecycle": "persistent")") + "}");
    const tool::McpTool t(m);
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "fake", "name": "hang"})"), "MCP tool call timed out after 300 ms");

    // A second manager without the short timeout, so that the cancel and not the clock ends its
    // call. It starts its own server in the same root.
    const auto m2 = f.manager(R"({"fake": )" + f.entry(R"(, "lifecycle": "persistent")") + "}");
    const tool::McpTool t2(m2);
    // Connected first: a cancel that lands while connecting ends the connect
    // too, and this case is about a request on a live connection.
    run_tool(t2, R"({"action": "call", "server": "fake", "name": "echo"})");
    // The thread gets a copy of the token. Copies share their state, so cancelling that one also
    // ends the call that was given this one.
    CancellationToken token;
    // Cancelled once the call has reached the server (its second "hang").
    std::thread canceller([&f, token] {
        const auto hung = f.dirs.root.path() / "hung";
        // Each hanging call adds one character to the file, and the timed-out call has written the
        // first, so size 2 means the second call has arrived. The wait gives up after about 10 s
        // and cancels anyway, so the test cannot block here for good.
        for (int i = 0; i < 1000 && ralo_mcp::testing::read_text_file(hung).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token.cancel();
    });
    EXPECT_EQ(tool_error(t2, R"({"action": "call", "server": "fake", "name": "hang"})", token), "MCP tool call cancelled");
    canceller.join();
    EXPECT_EQ(ralo_mcp::testing::read_text_file(f.dirs.root.path() / "hung"), "xx");
    // The connection survives and answers the next request.
    EXPECT_EQ(text_of(run_tool(t, R"({"action": "call", "server": "fake", "name": "echo"})")),
              "MCP tool completed with no content.");
    EXPECT_EQ(run_tool(t2, R"({"action": "status"})").details[0]["state"], "connected");
    // Two managers, one start each: neither the timeout nor the cancel led to a reconnect.
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 2u);
}

TEST(McpManagerStdio, IdleZeroReconnectsAndFailuresAreRemembered) {
    FakeSetup f;
    // With an idle timeout of 0 a connection is already too old at its next use, even for a
    // persistent server. The two calls below therefore cost two starts.
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "idleTimeout": 0, "lifecycle": "persistent")") +
                             R"(, "broken": {"command": "/nonexistent/mcp-server"}})");
    const tool::McpTool t(m);
    run_tool(t, R"({"action": "call", "server": "fake", "name": "echo"})");
    run_tool(t, R"({"action": "call", "server": "fake", "name": "echo"})");
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 2u);

    // The reason compared here is only the outer message. The underlying system error shows up in
    // the list output further down.
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "broken", "name": "x"})"), "start MCP server `broken`");
    const auto status = run_tool(t, R"({"action": "status"})").details;
    // Servers are reported in name order, so "broken" comes first although it was configured
    // second.
    EXPECT_EQ(status[0]["name"], "broken");
    EXPECT_EQ(status[0]["state"], "failed");
    EXPECT_EQ(status[0]["error"], "start MCP server `broken`");
    // "list" of every server answers with the tools of those that work and
    // names the one that failed, with why.
    const auto listed = run_tool(t, R"({"action": "list"})");
    EXPECT_FALSE(listed.is_error);
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(listed.details.empty());
    for (const auto& tool : listed.details) EXPECT_EQ(tool["server"], "fake");
    // Block 0 holds the tools and block 1 the note on failures. The details contain tools only, so
    // a caller that needs the failures has to read the content.
    ASSERT_EQ(listed.content.size(), 2u);
    EXPECT_EQ(std::get<ralo_ai::types::ContentBlock::Text>(listed.content[1].variant()).text,
              "These MCP servers failed and their tools are not listed:\n"
              "- `broken`: start MCP server `broken`: No such file or directory (os error 2)");
}

TEST(McpManagerStdio, SilentServerFailsToConnect) {
    FakeSetup f;
    // The raw string needs its own delimiter because the script ends in `)"`, which would close a
    // plain one.
    const auto m = f.manager(R"J({"mute": {"command": "/usr/bin/python3", "args": ["-c", "import time; time.sleep(60)"],
                                           "requestTimeoutMs": 300}})J");
    // The floor is a minimum time for connecting that overrides a shorter request timeout. At zero
    // the entry's 300 ms apply, and the error below names that number.
    m.set_connect_floor_for_testing(std::chrono::milliseconds(0));
    const tool::McpTool t(m);
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "mute", "name": "x"})"),
              "MCP server `mute` did not finish connecting within 300 ms");
    EXPECT_EQ(run_tool(t, R"({"action": "status"})").details[0]["state"], "failed");
}

TEST(McpManagerStdio, ParallelCallsConnectOnce) {
    FakeSetup f;
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "lifecycle": "persistent")") + "}");
    const auto t = std::make_shared<tool::McpTool>(m);
    // Both tasks are spawned before either is joined, so they can overlap on the first connect.
    // Joining the first one earlier would test two calls in a row instead.
    auto first = ralo_runtime::spawn(t->execute("a", rj::parse(R"({"action": "call", "server": "fake", "name": "echo"})"), {}, {}));
    auto second = ralo_runtime::spawn(t->execute("b", rj::parse(R"({"action": "call", "server": "fake", "name": "echo"})"), {}, {}));
    block_on(first.join());
    block_on(second.join());
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);
}

TEST(McpManagerStdio, IdleTimerClosesConnection) {
    FakeSetup f;
    // No "lifecycle" here, unlike in the other tests with the fake server: the connection has to
    // be closed by the timer itself, without a further call to the server.
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "idleTimeout": 0)") + "}");
    const tool::McpTool t(m);
    run_tool(t, R"({"action": "call", "server": "fake", "name": "echo"})");
    // The timer of that call closes the connection; status sees it closed.
    std::string state;
    // Polls for up to about 20 s and stops as soon as the state changes. Status does not connect,
    // so asking repeatedly cannot bring the server back.
    for (int i = 0; i < 1000 && state != "not-connected"; ++i) {
        state = run_tool(t, R"({"action": "status"})").details[0]["state"].get<std::string>();
        if (state != "not-connected") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state, "not-connected");
}

TEST(McpManagerBasics, NamesTimeoutsAndMissingCache) {
    TempDirs d;
    const auto m = manager::McpManager::with_paths(
        loaded_from(R"({"b": {"command": "x", "requestTimeoutMs": 0}, "a": {"command": "x", "requestTimeoutMs": 1},
                        "c": {"command": "x", "disabled": true}})"),
        d.home / "cache.json", std::nullopt);
    // With no name given, the enabled servers come back sorted; the disabled "c" is left out.
    EXPECT_EQ(m.server_names(std::nullopt), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.timeout("a"), std::chrono::milliseconds(1));
    // A configured timeout of 0 means the default of 60 s, not an immediate timeout.
    EXPECT_EQ(m.timeout("b"), std::chrono::milliseconds(60000));
    // A disabled server still has a runtime. It is refused only when an action wants to use it, as
    // checked below, whereas an unknown name already throws here.
    EXPECT_NO_THROW(m.runtime("c"));
    EXPECT_THROW(m.runtime("A"), ralo_runtime::Error);
    // Building a manager and asking it for names and timeouts writes no cache file.
    EXPECT_FALSE(std::filesystem::exists(d.home / "cache.json"));
    const tool::McpTool t(m);
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "c", "name": "x"})"), "MCP server `c` is disabled");
    // A "server" that is not a string means every enabled server: neither
    // starts, and both are named with why.
    const auto both = tool_error(t, R"({"action": "search", "query": "x", "server": 5})");
    // rfind with position 0 is a starts-with test. Only the fixed part is compared, because the
    // cause that follows it is not the same in every run.
    EXPECT_EQ(both.rfind("every MCP server failed: MCP server `a`: start MCP server `a`: ", 0), 0u) << both;
    EXPECT_NE(both.find("; MCP server `b`: start MCP server `b`: "), std::string::npos) << both;
}

TEST(McpManagerStdio, OversizedReplyMarksTheServerFailed) {
    FakeSetup f;
    const tool::McpTool t(f.manager(R"({"fake": )" + f.entry(R"(, "lifecycle": "persistent")") + "}"));
    EXPECT_EQ(tool_error(t, R"({"action": "call", "server": "fake", "name": "flood"})"),
              "message from MCP server is too large");
    // The status says so at once, and the broken session's server is ended.
    const auto status = run_tool(t, R"({"action": "status"})").details[0];
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["error"], "message from MCP server is too large");
    // Pid 0 in the list belongs to the session that broke. It is checked before the next call,
    // which adds a second server.
    EXPECT_TRUE(ralo_mcp::testing::process_ends_within(ralo_mcp::testing::fake_server_pids(f.dirs.root.path()).at(0),
                                                       std::chrono::seconds(10)));
    // The next action connects afresh.
    EXPECT_EQ(text_of(run_tool(t, R"({"action": "call", "server": "fake", "name": "echo"})")),
              "MCP tool completed with no content.");
    // One start for the broken session and one for the fresh connection.
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 2u);
    EXPECT_EQ(run_tool(t, R"({"action": "status"})").details[0]["state"], "connected");
}

// The error of a call, or "<answered>"; bounded so that a call that ignores
// its cancel shows as "<still running>".
std::string call_outcome(const std::shared_ptr<tool::McpTool>& t, const std::string& args, CancellationToken token,
                         std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The coroutine takes its arguments by value, so they live in its own frame and do not depend
    // on the caller's variables while it is suspended.
    auto call = [](std::shared_ptr<tool::McpTool> t, std::string args, CancellationToken token) -> ralo_runtime::Task<std::string> {
        try {
            co_await t->execute("id", rj::parse(args), token, {});
            co_return "<answered>";
        } catch (const ralo_runtime::Error& e) {
            co_return ralo_mcp::test_reason::reason_of(e);
        }
    };
    // An empty result means the limit ran out, which is kept apart from an error thrown by the
    // call itself.
    auto bounded = block_on(ralo_runtime::with_timeout(limit, call(t, args, token)));
    return bounded ? *bounded : "<still running>";
}

// A server entry that reads the handshake's first request, then puts its
// pid into `pids` (whole, by a rename) and never answers; the default
// connect floor would keep an attempt going for two minutes.
std::string mute_entry(const std::string& pids) {
    // Two levels of escaping meet here: `\n` is decoded by the JSON parser into line breaks of the
    // script, while `\\n` leaves a `\n` for Python's own string. `pids` is inserted unescaped and
    // becomes sys.argv[1].
    return R"J({"command": "/usr/bin/python3", "args": ["-c",
        "import os, sys, time\nsys.stdin.readline()\nwith open(sys.argv[1] + '.tmp', 'w') as f: f.write('%d\\n' % os.getpid())\nos.rename(sys.argv[1] + '.tmp', sys.argv[1])\ntime.sleep(60)", ")J" +
           pids + R"J("]})J";
}

// Waits for about 10 s at most. ASSERT_TRUE needs a void function and returns only from this one,
// so after a timeout the calling test goes on with a failure recorded.
void wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(path));
}

// Waits, bounded, until `count` calls wait in the queue of the server's lock.
void wait_for_queued(const manager::McpManager& m, const std::string& server, std::size_t count) {
    const auto& lock = m.runtime(server)->lock;
    for (int i = 0; i < 1000 && lock.waiting() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Compared for equality, so more waiting calls than expected fail as well as too few.
    EXPECT_EQ(lock.waiting(), count) << "calls queued for " << server;
}

TEST(McpManagerStdio, CancelEndsAConnectAndTheCallsQueuedBehindIt) {
    FakeSetup f;
    const std::string pids = (f.dirs.root.path() / "mute-pids").string();
    const auto m = f.manager(R"({"mute": )" + mute_entry(pids) + "}");
    const auto t = std::make_shared<tool::McpTool>(m);
    CancellationToken token;
    std::vector<std::thread> callers;
    // Sized before the threads start: each one writes only its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<std::string> outcomes(5);
    for (int i = 0; i < 5; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // the rest outlives them through the joins below.
        callers.emplace_back([&, i] { outcomes[i] = call_outcome(t, R"({"action": "call", "server": "mute", "name": "x"})", token); });
    }
    // The file appears only once the server has read the first request, so one call is known to be
    // in the middle of its handshake.
    wait_for_file(pids);
    // One call connects, the other four wait for their turn.
    wait_for_queued(m, "mute", 4);
    token.cancel();
    // The outcomes may be read only after the joins.
    for (auto& c : callers) c.join();
    for (const auto& o : outcomes) EXPECT_EQ(o, "MCP tool call cancelled");
    // A cancel is no failure of the server, and the half-started one is ended.
    const auto status = run_tool(*t, R"({"action": "status"})").details[0];
    EXPECT_EQ(status["state"], "not-connected");
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_TRUE(ralo_mcp::testing::process_ends_within(std::stoi(ralo_mcp::testing::read_text_file(pids)),
                                                       std::chrono::seconds(10)));
}

TEST(McpManagerStdio, CancelEndsAWaitForTheServersLock) {
    FakeSetup f;
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "lifecycle": "persistent")") + "}");
    const auto t = std::make_shared<tool::McpTool>(m);
    const std::string hang = R"({"action": "call", "server": "fake", "name": "hang"})";
    // Separate tokens, so that cancelling the waiting call leaves the one that holds the lock
    // running.
    CancellationToken first_token;
    std::string first;
    // The limit is longer than the default because this call must keep the lock throughout: the
    // two waits below may take about 10 s each and the second call another 10 s.
    std::thread holder([&] { first = call_outcome(t, hang, first_token, std::chrono::seconds(30)); });
    // The first call holds the server's lock from before it connects.
    wait_for_file(f.dirs.root.path() / "pids");
    CancellationToken second_token;
    std::string second;
    std::thread waiter([&] { second = call_outcome(t, R"({"action": "call", "server": "fake", "name": "echo"})", second_token); });
    // Cancelled while it waits in the lock's queue, not before it got there.
    wait_for_queued(m, "fake", 1);
    second_token.cancel();
    // Joined before the first call is cancelled. The second call can therefore only have ended by
    // leaving the queue, not by getting the lock.
    waiter.join();
    EXPECT_EQ(second, "MCP tool call cancelled");
    first_token.cancel();
    holder.join();
    EXPECT_EQ(first, "MCP tool call cancelled");
}

TEST(McpManagerStdio, ShutdownEndsRequestsAndServers) {
    FakeSetup f;
    const std::string pids = (f.dirs.root.path() / "mute-pids").string();
    const auto m = f.manager(R"({"fake": )" + f.entry(R"(, "lifecycle": "persistent")") + R"(, "mute": )" +
                             mute_entry(pids) + "}");
    const auto t = std::make_shared<tool::McpTool>(m);
    // Connects the fake server first, so the hanging call below runs on a live connection while
    // the mute server is still connecting.
    run_tool(*t, R"({"action": "call", "server": "fake", "name": "echo"})");
    // One call waits for its answer, one for its server's handshake.
    std::string hung, connecting;
    // Both calls get a fresh token that nobody cancels, so only the shutdown or the limit can end
    // them, and the outcome text tells which.
    std::thread caller([&] { hung = call_outcome(t, R"({"action": "call", "server": "fake", "name": "hang"})", {}); });
    std::thread connector([&] { connecting = call_outcome(t, R"({"action": "call", "server": "mute", "name": "x"})", {}); });
    // Both wait: the hung call has reached the server, and the mute server
    // has read the handshake's first request.
    wait_for_file(f.dirs.root.path() / "hung");
    wait_for_file(pids);
    // Has to end a request on an open session and a connect that is half done, each on another
    // thread.
    m.shutdown();
    caller.join();
    connector.join();
    EXPECT_EQ(hung, "MCP servers are shut down");
    EXPECT_EQ(connecting, "MCP servers are shut down");
    // Stopped from outside: no failure of the server's is recorded.
    EXPECT_EQ(run_tool(*t, R"({"action": "status", "server": "mute"})").details[1]["error"], nullptr);
    EXPECT_TRUE(ralo_mcp::testing::process_ends_within(std::stoi(ralo_mcp::testing::read_text_file(pids)),
                                                       std::chrono::seconds(10)));
    EXPECT_TRUE(ralo_mcp::testing::process_ends_within(ralo_mcp::testing::fake_server_pids(f.dirs.root.path()).at(0),
                                                       std::chrono::seconds(10)));
    // Shutdown is final: a later call is refused instead of starting the server again, and the
    // count below stays at 1.
    EXPECT_EQ(tool_error(*t, R"({"action": "call", "server": "fake", "name": "echo"})"), "MCP servers are shut down");
    EXPECT_EQ(ralo_mcp::testing::fake_server_starts(f.dirs.root.path()), 1u);
}

}  // namespace
}  // namespace mcp_manager_test
