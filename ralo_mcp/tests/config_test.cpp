/*
 * Checks the way from MCP config files to validated server entries: which paths are read, how
 * comments are stripped, how files merge, and how each entry is read and judged. The load tests
 * write files below temporary home and working directories and run load_with_paths on them, while
 * the later tests call strip_comments, deep_merge, ServerEntry::read and validate directly.
 * Reading settles types and defaults, and validation afterwards settles the name, the transport,
 * the URL and the authentication. Much of the weight lies on the error texts, which must name the
 * file, server and key at fault without quoting the value.
 */
#include "ralo_mcp/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mcp_test_support.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace mcp_config_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp::config;
using ralo_mcp::testing::TempDirs;
using ralo_mcp::testing::write_text_file;

// This is the fourth of the six paths and project_file gives the sixth, so where both set a value,
// the project file's one wins.
std::filesystem::path global_file(const TempDirs& d) { return d.home / ".ralo/agent/mcp.json"; }
std::filesystem::path project_file(const TempDirs& d) { return d.cwd / ".ralo/mcp.json"; }

// The outermost message and the whole chain of a failed load.
struct Failure {
    std::string message;
    // Holds the outermost message followed by those of its causes, so a reason deeper down can be
    // searched for here.
    std::string chain;
};

// Loads and turns the outcome into text. An exception of another type than ralo_runtime::Error is
// not caught and fails the calling test.
Failure load_failure(const TempDirs& d, bool include_project = true) {
    try {
        load_with_paths(ConfigPaths::for_home(d.home, d.cwd), include_project);
    } catch (const ralo_runtime::Error& e) {
        return {e.message(), e.chain()};
    }
    // A load that succeeds gives a marker that matches no expected message, so the comparison in
    // the caller fails and prints it.
    return {"<loaded>", ""};
}

TEST(McpConfigPaths, SixPathsInReadingOrder) {
    const auto p = ConfigPaths::for_home("/h", "/w");
    const char* expected[] = {"/h/.config/mcp/mcp.json", "/h/.agents/mcp.json", "/h/.agents/mcp/mcp.json",
                              "/h/.ralo/agent/mcp.json", "/w/.mcp.json",        "/w/.ralo/mcp.json"};
    // The order is the precedence: a later file overrides an earlier one, so moving a path changes
    // which setting wins. The four paths below home come before the two below the working
    // directory.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.files[i], expected[i]);
}

TEST(McpConfigLoad, NoFilesGivesNothing) {
    TempDirs d;
    const auto loaded = load_with_paths(ConfigPaths::for_home(d.home, d.cwd), true);
    EXPECT_TRUE(loaded.config.servers.empty());
    EXPECT_TRUE(loaded.config.other.empty());
    EXPECT_TRUE(loaded.sources.empty());
}

TEST(McpConfigLoad, ProjectFilesSkippedUnlessAllowed) {
    TempDirs d;
    // The text cannot be parsed, so a load that succeeds shows the project file was left out
    // entirely, not just dropped after parsing.
    write_text_file(d.cwd / ".mcp.json", "{ broken");
    EXPECT_NO_THROW(load_with_paths(ConfigPaths::for_home(d.home, d.cwd), false));
    EXPECT_EQ(load_failure(d).message, "parse MCP config " + (d.cwd / ".mcp.json").string());
}

TEST(McpConfigLoad, LaterFilesMergeKeyByKey) {
    TempDirs d;
    write_text_file(global_file(d),
                    R"({"mcpServers": {"x": {"command": "a", "env": {"A": "1"}, "args": ["1", "2"]}, "b": {"url": "https://b.example"}},
                        "version": 3})");
    write_text_file(project_file(d), R"({"mcpServers": {"x": {"env": {"B": "2"}, "args": ["3"], "disabled": true}}})");
    const auto loaded = load_with_paths(ConfigPaths::for_home(d.home, d.cwd), true);
    const auto& x = loaded.config.servers.at("x");
    EXPECT_EQ(x.command, "a");
    // Objects are joined key by key, so env ends up with A from the first file and B from the
    // second. Arrays are replaced as a whole: args goes from two items to just the 3 of the later
    // file.
    EXPECT_EQ(x.env, (StringMap{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(x.args, std::vector<std::string>{"3"});
    EXPECT_TRUE(x.disabled);
    const auto& sources = loaded.sources.at("x");
    // A server has one source for each file that mentions it, in reading order. Here both files
    // name x.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].label, "RALO global");
    EXPECT_FALSE(sources[0].project);
    EXPECT_EQ(sources[1].label, "project RALO MCP");
    EXPECT_TRUE(sources[1].project);
    // Servers are ordered by name and not by their place in the file: x is written first, yet b
    // leads.
    EXPECT_EQ(loaded.config.servers.begin()->first, "b");
    // Top-level keys besides mcpServers are kept in other with their JSON value.
    EXPECT_EQ(rj::to_compact(loaded.config.other.at("version")), "3");
}

TEST(McpConfigLoad, CommandAndUrlAcrossFiles) {
    TempDirs d;
    write_text_file(global_file(d), R"({"mcpServers": {"x": {"command": "a"}}})");
    write_text_file(project_file(d), R"({"mcpServers": {"x": {"url": "https://x.example/mcp"}}})");
    const auto both = load_failure(d);
    // Each file is valid alone, and only the merged entry has both a command and a url. That is
    // why the message lists both paths, in reading order.
    EXPECT_EQ(both.message, "invalid MCP config " + global_file(d).string() + ", " + project_file(d).string() +
                                ": server `x`");
    EXPECT_NE(both.chain.find("MCP server `x` must use either command or url, not both"), std::string::npos)
        << both.chain;
    // A null in a later file cancels the earlier value: the merge puts null over the command a,
    // and the reader takes a null command as absent. This is how a project switches a global
    // server to a url.
    write_text_file(project_file(d), R"({"mcpServers": {"x": {"url": "https://x.example/mcp", "command": null}}})");
    const auto loaded = load_with_paths(ConfigPaths::for_home(d.home, d.cwd), true);
    EXPECT_FALSE(loaded.config.servers.at("x").command);
    EXPECT_EQ(loaded.config.servers.at("x").url, "https://x.example/mcp");
}

// A refused file or value names the file and, within it, the server and
// the key that gave it; the reason follows in the chain.
TEST(McpConfigLoad, FailuresNameTheirFileServerAndKey) {
    struct Case {
        const char* global;
        const char* project;
        const char* message;  // "{g}" and "{p}" stand for the global and the project file's path
        const char* reason;   // a part of the chain after the message
    };
    // An empty reason is found in any chain, so those rows check the message alone. Bytes that are
    // not UTF-8 fail in the read step, while a byte order mark, a trailing comma or a file with
    // nothing but a comment fails in the parse step. With b and a both lacking a command, a is
    // reported, since servers are checked in name order. Being disabled does not spare a server
    // from validation.
    static constexpr Case kCases[] = {
        {R"({"mcpServers": {"x": {"command": "a"}}})", R"({"mcpServers": {"x": null}})",
         "invalid MCP config {p}: server `x`", "expected struct ServerEntry"},
        {R"({"mcpServers": {"x": {"command": "a"}}})", "null", "invalid MCP config {p}", "expected struct McpConfig"},
        {R"({"mcpServers": []})", nullptr, "invalid MCP config {g}: key `mcpServers`", "expected a map"},
        {R"({"mcpServers": {"x": {"command": "a", "requestTimeoutMs": "30000"}}})", nullptr,
         "invalid MCP config {g}: server `x`, key `requestTimeoutMs`", "invalid type: a string, expected u64"},
        // The file whose value the merge kept is named, not the first.
        {R"({"mcpServers": {"x": {"command": "a", "args": ["b"]}}})", R"({"mcpServers": {"x": {"args": "b"}}})",
         "invalid MCP config {p}: server `x`, key `args`", "expected a sequence"},
        {R"({"mcpServers": {"x": {"command": "a", "args": 5}, "y": {"command": "b"}}})", R"({"mcpServers": {"y": {}}})",
         "invalid MCP config {g}: server `x`, key `args`", "expected a sequence"},
        {"", nullptr, "parse MCP config {g}", ""},
        {"// only a comment\n", nullptr, "parse MCP config {g}", ""},
        {"\xEF\xBB\xBF{}", nullptr, "parse MCP config {g}", ""},
        {R"({"mcpServers": {"x": {"command": "a",}}})", nullptr, "parse MCP config {g}", ""},
        {"{\"a\": \"\xFF\"}", nullptr, "read {g}", ""},
        {R"({"mcpServers": {"b": {}, "a": {}}})", nullptr, "invalid MCP config {g}: server `a`",
         "MCP server `a` must define command or url"},
        {R"({"mcpServers": {"bad name": {"command": "a"}}})", nullptr, "invalid MCP config {g}: server `bad name`",
         "MCP server name must use letters, numbers, dot, underscore, or hyphen"},
        {R"({"mcpServers": {"x": {"command": "a", "url": "https://x", "disabled": true}}})", nullptr,
         "invalid MCP config {g}: server `x`", "MCP server `x` must use either command or url, not both"},
    };
    for (const auto& c : kCases) {
        // Fresh directories for each case keep a project file of one row from being merged into
        // the next.
        TempDirs d;
        write_text_file(global_file(d), c.global);
        // A null pointer means that no project file exists, unlike the row whose text is null,
        // where the file exists and holds that JSON value.
        if (c.project) write_text_file(project_file(d), c.project);
        std::string expected = c.message;
        for (const auto& [mark, path] : {std::pair{"{g}", global_file(d)}, std::pair{"{p}", project_file(d)}}) {
            // Both marks are three characters long, which is the length replaced. Only the first
            // hit of each is filled in, so a message may use each mark once.
            if (const auto at = expected.find(mark); at != std::string::npos) expected.replace(at, 3, path.string());
        }
        const auto failure = load_failure(d);
        EXPECT_EQ(failure.message, expected) << c.global;
        EXPECT_NE(failure.chain.find(c.reason), std::string::npos) << failure.chain;
    }
}

TEST(McpConfigLoad, DirectoryCannotBeRead) {
    TempDirs d;
    // Creates a directory where the file should be, so the path exists but has no text to read.
    std::filesystem::create_directories(global_file(d));
    const auto f = load_failure(d);
    EXPECT_EQ(f.message, "read " + global_file(d).string());
    // On Linux, error 21 is EISDIR: the system's own reason stays in the chain below the message
    // with the path.
    EXPECT_NE(f.chain.find("os error 21"), std::string::npos) << f.chain;
}

TEST(McpConfigLoad, ReaderCausesDoNotQuoteStrings) {
    TempDirs d;
    // The headers value has the wrong type and holds a credential, so the error has to describe it
    // without showing it.
    write_text_file(global_file(d), R"({"mcpServers": {"x": {"url": "https://x", "headers": "Bearer sk-secret"}}})");
    const auto f = load_failure(d);
    EXPECT_EQ(f.message, "invalid MCP config " + global_file(d).string() + ": server `x`, key `headers`");
    EXPECT_EQ(f.chain.find("sk-secret"), std::string::npos) << f.chain;
    // The expected type must still be named, or hiding the value would leave the user with no
    // hint.
    EXPECT_NE(f.chain.find("a map"), std::string::npos) << f.chain;
}

TEST(McpConfigLoad, EmptyServersAndNullTopLevel) {
    TempDirs d;
    write_text_file(d.home / ".agents/mcp.json", R"({"mcpServers": {"x": {"command": "a"}}})");
    write_text_file(global_file(d), R"({"mcpServers": {}})");
    // An empty mcpServers object merges as an object and adds nothing, so x from the earlier file
    // stays.
    EXPECT_EQ(load_with_paths(ConfigPaths::for_home(d.home, d.cwd), true).config.servers.size(), 1u);
    // A non-object file replaces what came before; a later object starts over.
    write_text_file(global_file(d), "[]");
    write_text_file(project_file(d), R"({"mcpServers": {"y": {"command": "b"}}})");
    // The array wipes out x, and the project file then starts from nothing, which leaves y alone.
    const auto loaded = load_with_paths(ConfigPaths::for_home(d.home, d.cwd), true);
    EXPECT_EQ(loaded.config.servers.size(), 1u);
    EXPECT_TRUE(loaded.config.servers.count("y"));
    // Sources are not cut back when a server is wiped out, so a name found there need not exist in
    // config.servers.
    EXPECT_TRUE(loaded.sources.count("x"));
}

TEST(McpConfigComments, StrippedOutsideStrings) {
    struct Case {
        const char* in;
        const char* out;
    };
    static constexpr Case kCases[] = {
        {"{\"a\": 1 // note\n}", "{\"a\": 1 \n}"},
        {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
        {"{\"a\": /* one\ntwo */ 1}", "{\"a\": \n 1}"},
        {"{\"a\": \"q\\\"//\"}", "{\"a\": \"q\\\"//\"}"},
        {"1 // to the end", "1 "},
        {"1 /* unterminated", "1 "},
        {"/*/ still comment */x", "x"},
        {"/**/x", "x"},
        {"/* \"quote */x", "x"},
        {"a/b/", "a/b/"},
    };
    for (const auto& c : kCases) EXPECT_EQ(strip_comments(c.in), c.out) << c.in;
}

TEST(McpConfigMerge, ObjectsMergeOtherValuesReplace) {
    rj::Value base = rj::parse(R"({"a": {"x": 1, "y": [1, 2]}, "b": {"z": 1}, "c": 1})");
    // Inside a, x stays 1, y is replaced by [3] and w is added. The null is stored over b and does
    // not remove the key. Existing keys keep their place and new ones go to the end, as d shows.
    deep_merge(base, rj::parse(R"({"a": {"y": [3], "w": 2}, "b": null, "d": {}})"));
    EXPECT_EQ(rj::to_compact(base), R"({"a":{"x":1,"y":[3],"w":2},"b":null,"c":1,"d":{}})");
}

TEST(McpServerEntry, ReadsEveryKey) {
    // Covers the less usual spellings as well: grantType and auth as one-key objects, a null url,
    // and type, which is no known key.
    const rj::Value v = rj::parse(R"({
        "command": "srv", "args": ["-a"], "env": {"Z": "1", "A": "2"}, "cwd": "~/w",
        "headers": {"X-K": "v"}, "lifecycle": "persistent", "idleTimeout": 0, "requestTimeoutMs": 2500,
        "includeTools": ["t"], "excludeTools": ["u"], "disabled": false, "type": "stdio", "url": null,
        "oauth": {"grantType": {"client_credentials": null}, "clientId": "c", "authorizationParams": {"p": "q"},
                  "skipIssuerMetadataValidation": true, "extraKey": [1]},
        "auth": {"bearer": null}})");
    const auto e = ServerEntry::read(rj::Node(v));
    EXPECT_EQ(e.command, "srv");
    EXPECT_EQ(e.args, std::vector<std::string>{"-a"});
    // The variables are ordered by name, so A comes first although Z is written first.
    EXPECT_EQ(e.env.begin()->first, "A");
    EXPECT_EQ(e.cwd, "~/w");
    EXPECT_FALSE(e.url);
    EXPECT_EQ(e.headers.at("X-K"), "v");
    // Zero is a value of its own and must not be read as an absent timeout.
    EXPECT_EQ(e.idle_timeout, 0u);
    EXPECT_EQ(e.request_timeout_ms, 2500u);
    ASSERT_TRUE(e.auth);
    // The setting holds either a mode or a boolean, and std::get throws if it is the boolean. Both
    // "bearer" and {"bearer": null} read as the mode.
    EXPECT_EQ(std::get<AuthMode>(*e.auth), AuthMode::Bearer);
    ASSERT_TRUE(e.oauth);
    EXPECT_EQ(e.oauth->grant_type, OAuthGrantType::ClientCredentials);
    EXPECT_TRUE(e.oauth->skip_issuer_metadata_validation);
    EXPECT_EQ(rj::to_compact(e.oauth->extra.at("extraKey")), "[1]");
    // Keys the reader does not know are kept with their JSON value, for the entry as well as for
    // its oauth part.
    EXPECT_EQ(rj::to_compact(e.extra.at("type")), "\"stdio\"");
}

TEST(McpServerEntry, RefusedForms) {
    struct Case {
        const char* entry;
        const char* cause;  // a part of the reader's message
    };
    // Null is not accepted everywhere: command and url take it as absent, while args refuses it.
    // Timeouts must be written as unsigned integers, so 1.0 is refused although its value is
    // whole. A grantType object must have exactly one key, which rules out both none and two.
    static constexpr Case kCases[] = {
        {"[]", "struct ServerEntry"},
        {R"({"oauth": 5})", "struct OAuthConfig"},
        {R"({"command": 5})", "expected a string"},
        {R"({"args": null})", "a sequence"},
        {R"({"args": [1]})", "a string"},
        {R"({"env": []})", "a map"},
        {R"({"headers": {"a": 1}})", "a string"},
        {R"({"disabled": "yes"})", "a boolean"},
        {R"({"idleTimeout": -1})", "u64"},
        {R"({"requestTimeoutMs": "5000"})", "u64"},
        {R"({"idleTimeout": 1.0})", "u64"},
        {R"({"auth": "basic"})", "data did not match any variant of untagged enum AuthSetting"},
        {R"({"auth": {"oauth": 1}})", "data did not match any variant of untagged enum AuthSetting"},
        {R"({"oauth": {"grantType": "password"}})", "unknown variant `password`"},
        {R"({"oauth": {"grantType": {}}})", "map with a single key"},
        {R"({"oauth": {"grantType": {"a": null, "b": null}}})", "map with a single key"},
        {R"({"oauth": {"grantType": null}})", "string or map"},
        {R"({"oauth": {"grantType": 1}})", "string or map"},
    };
    for (const auto& c : kCases) {
        const rj::Value v = rj::parse(c.entry);
        try {
            ServerEntry::read(rj::Node(v));
            // Reached only if the read did not throw. It records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << c.entry << " was read";
        } catch (const ralo_runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << c.entry << ": " << e.what();
        }
    }
}

TEST(McpServerEntry, Validation) {
    struct Case {
        const char* name;
        const char* entry;
        const char* error;  // empty: valid
    };
    // A text such as localhost:8080 parses with localhost as its scheme and gets the scheme error,
    // while docs.example has no scheme and is no URL at all. A blank command counts as missing
    // when alone, also with the wide space U+3000, yet next to a url it still counts as a second
    // transport. The ${MCP_URL} row needs that variable not to hold a valid URL. Names are limited
    // to ASCII, so an accented letter is refused.
    static constexpr Case kCases[] = {
        {"docs", R"({"url": "https://docs.example/mcp"})", ""},
        {"docs", R"({"url": "HTTPS://docs.example/mcp"})", ""},
        {"docs", R"({"url": "ws://docs.example/mcp"})", "MCP server `docs` URL must use http or https"},
        {"docs", R"({"url": "localhost:8080"})", "MCP server `docs` URL must use http or https"},
        {"docs", R"({"url": "docs.example"})", "MCP server `docs` has an invalid URL"},
        {"docs", R"({"url": "${MCP_URL}"})", "MCP server `docs` has an invalid URL"},
        {"docs", R"({})", "MCP server `docs` must define command or url"},
        {"docs", R"({"command": "  "})", "MCP server `docs` must define command or url"},
        {"docs", "{\"command\": \"\xE3\x80\x80\"}", "MCP server `docs` must define command or url"},
        {"docs", R"({"command": "${CMD}"})", ""},
        {"docs", R"({"command": " ", "url": "https://x"})", "MCP server `docs` must use either command or url, not both"},
        {"docs", R"({"url": "https://x", "auth": false})", ""},
        {"docs", R"({"command": "a", "auth": false})", "MCP server `docs` can use HTTP authentication only with url"},
        {"docs", R"({"command": "a", "bearerTokenEnv": "T"})",
         "MCP server `docs` can use HTTP authentication only with url"},
        {"docs", R"({"command": "a", "auth": true})",
         "MCP server `docs` uses invalid auth value true. Use false to disable auth"},
        {"docs", R"({"url": "https://x", "auth": true})",
         "MCP server `docs` uses invalid auth value true. Use false to disable auth"},
        {"docs", R"({"url": "https://x", "auth": "oauth"})", ""},
        {"docs", R"({"url": "https://x", "oauth": {"grantType": "client_credentials", "clientId": "c", "clientSecret": ""}})",
         "MCP server `docs` client_credentials needs clientId and clientSecret"},
        {"docs", R"({"url": "https://x", "oauth": {}})", ""},
        {"docs", R"({"url": "https://x", "type": "sse"})", ""},
        {"a.B_9-z", R"({"command": "a"})", ""},
        {"", R"({"command": "a"})", "MCP server name must use letters, numbers, dot, underscore, or hyphen"},
        {"a b", R"({"command": "a"})", "MCP server name must use letters, numbers, dot, underscore, or hyphen"},
        {"a/b", R"({"command": "a"})", "MCP server name must use letters, numbers, dot, underscore, or hyphen"},
        {"\xC3\xA9", R"({"command": "a"})", "MCP server name must use letters, numbers, dot, underscore, or hyphen"},
    };
    for (const auto& c : kCases) {
        // Reading happens outside the try block, since each row must be readable and only validate
        // may refuse it.
        const auto e = ServerEntry::read(rj::Node(rj::parse(c.entry)));
        std::string got;
        try {
            e.validate(c.name);
        } catch (const ralo_runtime::Error& err) {
            got = err.message();
        }
        EXPECT_EQ(got, c.error) << c.name << " " << c.entry;
    }
}

// A URL is judged as a connection sends it: with its environment references
// expanded, so a URL kept in a variable is a valid one.
TEST(McpServerEntry, UrlIsJudgedWithItsReferencesExpanded) {
    ::setenv("RALO_TEST_MCP_URL", "https://docs.example/mcp", 1);
    ::setenv("RALO_TEST_MCP_ORIGIN", "http://127.0.0.1:8080", 1);
    ::setenv("RALO_TEST_MCP_WS", "ws://docs.example/mcp", 1);
    ::unsetenv("RALO_TEST_MCP_UNSET");
    struct Case {
        const char* url;
        const char* error;  // empty: valid
    };
    // An unset variable expands to nothing, which leaves an empty URL and so the invalid URL error
    // rather than the scheme error. The second row shows that a reference may be just a part of
    // the URL.
    static constexpr Case kCases[] = {
        {"${RALO_TEST_MCP_URL}", ""},
        {"${RALO_TEST_MCP_ORIGIN}/mcp", ""},
        {"${RALO_TEST_MCP_WS}", "MCP server `docs` URL must use http or https"},
        {"${RALO_TEST_MCP_UNSET}", "MCP server `docs` has an invalid URL"},
    };
    for (const auto& c : kCases) {
        rj::Value v = rj::Value::object();
        v["url"] = c.url;
        std::string got;
        try {
            // Validation throws on the first problem and returns normally otherwise, so got stays
            // empty for a valid URL.
            ServerEntry::read(rj::Node(v)).validate("docs");
        } catch (const ralo_runtime::Error& err) {
            got = err.message();
        }
        EXPECT_EQ(got, c.error) << c.url;
    }
    ::unsetenv("RALO_TEST_MCP_URL");
    ::unsetenv("RALO_TEST_MCP_ORIGIN");
    ::unsetenv("RALO_TEST_MCP_WS");
}

}  // namespace
}  // namespace mcp_config_test
