/*
 * Checks how a server entry becomes a live connection: environment and home references are
 * expanded, HTTP headers and the bearer token are chosen, and connect reports what goes wrong.
 * AsWritten works in the opposite direction and puts references back into error texts, so that
 * expanded secrets do not reach the user. The tests set process-wide environment variables and do
 * not remove them, so each test sets or unsets the names it relies on before it expands anything.
 */
#include "ralo_mcp/connect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"

namespace mcp_connect_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp;

// Reads the entry without validating it, so incomplete ones such as {} or a url of just u can be
// used.
config::ServerEntry connect_entry(const char* json) { return config::ServerEntry::read(rj::Node(rj::parse(json))); }

// Gives the outermost message of the error that f throws, or a marker if it returns normally. The
// marker lets a caller demand just some failure by comparing for inequality.
std::string connect_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ralo_runtime::Error& e) {
        return e.message();
    }
    return "<none>";
}

TEST(McpExpand, EnvironmentReferences) {
    ::setenv("RALO_MCP_A", "/opt/app", 1);
    ::setenv("RALO_MCP_B", "b", 1);
    ::setenv("RALO_MCP_REF", "${RALO_MCP_A}", 1);
    ::unsetenv("RALO_MCP_MISSING");
    struct Case {
        const char* in;
        const char* out;
    };
    // An unset variable and an empty name both expand to nothing, while an unclosed reference
    // stays as it is. Only the form with braces counts. Expansion is done once: a value that
    // itself looks like a reference is not expanded again.
    static constexpr Case kCases[] = {
        {"${RALO_MCP_A}/server.js", "/opt/app/server.js"},
        {"${RALO_MCP_MISSING}x", "x"},
        {"a${", "a${"},
        {"a${RALO_MCP_A", "a${RALO_MCP_A"},
        {"${RALO_MCP_A}${RALO_MCP_B}", "/opt/appb"},
        {"$HOME", "$HOME"},
        {"${}", ""},
        {"${RALO_MCP_REF}", "${RALO_MCP_A}"},
    };
    for (const auto& c : kCases) EXPECT_EQ(manager::expand_env(c.in), c.out) << c.in;
}

// Texts others wrote from the expanded settings get each value back as the
// reference it came from, whatever field held it.
TEST(McpExpand, AsWrittenPutsEveryExpandedValueBack) {
    ::setenv("RALO_MCP_SECRET", "sk-live-0123456789", 1);
    ::setenv("RALO_MCP_LONGER", "sk-live-0123456789-and-more", 1);
    ::setenv("RALO_MCP_HOST", "tenant-42.localhost", 1);
    ::setenv("RALO_MCP_SHORT", "1234567", 1);
    ::unsetenv("RALO_MCP_UNSET");
    struct Case {
        const char* name;
        const char* entry;
        const char* text;   // what the system, the HTTP library or the server said
        const char* shown;  // what the message says
    };
    // In the overlapping row the longer value begins with the shorter, so replacing the shorter
    // first would leave its reference followed by -and-more. Values that came from no reference
    // are hidden only in credential fields, which is why the literal command stays readable. For
    // an Authorization header both the whole value and the token after Bearer are hidden, and a
    // token is also found in its JSON-escaped and percent-encoded forms.
    static constexpr Case kCases[] = {
        {"command", R"({"command": "/opt/${RALO_MCP_SECRET}/srv"})", "cannot run /opt/sk-live-0123456789/srv",
         "cannot run /opt/${RALO_MCP_SECRET}/srv"},
        {"args", R"({"command": "srv", "args": ["--key=${RALO_MCP_SECRET}"]})", "bad key sk-live-0123456789",
         "bad key ${RALO_MCP_SECRET}"},
        {"env", R"({"command": "srv", "env": {"KEY": "${RALO_MCP_SECRET}"}})", "KEY=sk-live-0123456789 refused",
         "KEY=${RALO_MCP_SECRET} refused"},
        {"cwd", R"({"command": "srv", "cwd": "/srv/${RALO_MCP_SECRET}"})", "in /srv/sk-live-0123456789",
         "in /srv/${RALO_MCP_SECRET}"},
        {"url host", R"({"url": "http://${RALO_MCP_HOST}:1/mcp"})",
         "Failed to connect to tenant-42.localhost port 1 after 0 ms: Couldn't connect to server",
         "Failed to connect to ${RALO_MCP_HOST} port 1 after 0 ms: Couldn't connect to server"},
        {"header", R"({"url": "http://h/", "headers": {"X-Key": "k ${RALO_MCP_SECRET}"}})",
         "you sent sk-live-0123456789", "you sent ${RALO_MCP_SECRET}"},
        {"bearer token", R"({"url": "http://h/", "bearerToken": "${RALO_MCP_SECRET}"})",
         "Bearer sk-live-0123456789 is expired", "Bearer ${RALO_MCP_SECRET} is expired"},
        {"bearer token variable", R"({"url": "http://h/", "bearerTokenEnv": "RALO_MCP_SECRET"})",
         "Bearer sk-live-0123456789 is expired", "Bearer ${RALO_MCP_SECRET} is expired"},
        // Where one value holds another, the longer is the one that was sent.
        {"overlapping values", R"({"command": "srv", "args": ["${RALO_MCP_SECRET}", "${RALO_MCP_LONGER}"]})",
         "sk-live-0123456789-and-more, then sk-live-0123456789",
         "${RALO_MCP_LONGER}, then ${RALO_MCP_SECRET}"},
        {"every occurrence", R"({"command": "srv", "args": ["${RALO_MCP_SECRET}"]})",
         "sk-live-0123456789sk-live-0123456789", "${RALO_MCP_SECRET}${RALO_MCP_SECRET}"},
        // Too short to tell from ordinary text, and nothing to put back.
        {"short value", R"({"command": "srv", "args": ["${RALO_MCP_SHORT}"]})", "port 1234567", "port 1234567"},
        {"unset variable", R"({"command": "srv", "args": ["${RALO_MCP_UNSET}"]})", "no key", "no key"},
        {"no reference", R"({"command": "sk-live-0123456789"})", "sk-live-0123456789", "sk-live-0123456789"},
        // Credentials written out are hidden, the server's other words kept.
        {"literal header", R"({"url": "http://h/", "headers": {"X-Api-Key": "lit-key-12345678"}})",
         "key lit-key-12345678 unknown", "key [redacted] unknown"},
        {"literal authorization", R"({"url": "http://h/", "headers": {"Authorization": "Bearer lit-tok-12345678"}})",
         "token lit-tok-12345678 expired; sent Bearer lit-tok-12345678", "token [redacted] expired; sent [redacted]"},
        {"literal bearer token, escaped", R"({"url": "http://h/", "bearerToken": "lit/tok+12345678"})",
         R"({"error":"lit\/tok\u002b12345678"} or lit%2Ftok%2B12345678)", R"({"error":"[redacted]"} or [redacted])"},
        {"client secret", R"({"url": "http://h/", "oauth": {"clientId": "c", "clientSecret": "cs-12345678"}})",
         "client_secret=cs-12345678 refused", "client_secret=[redacted] refused"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const manager::AsWritten shown(connect_entry(c.entry));
        EXPECT_EQ(shown.text(c.text), c.shown);
        // The same text is put in the outer message and in its cause, so the comparison fails if
        // only one level of the chain is rewritten.
        const ralo_runtime::Error chain("outer " + std::string(c.text), ralo_runtime::Error(c.text));
        EXPECT_EQ(shown.error(chain).chain(), "outer " + std::string(c.shown) + ": " + c.shown);
    }
    // Built without an entry, it knows no values and returns the text unchanged.
    EXPECT_EQ(manager::AsWritten().text("sk-live-0123456789"), "sk-live-0123456789");
}

TEST(McpExpand, HomeOnlyAsFirstComponent) {
    const char* home = std::getenv("HOME");
    // The expected paths are built from HOME, so without it there is nothing to compare with.
    if (!home || !*home) GTEST_SKIP() << "no HOME";
    const std::filesystem::path h(home);
    EXPECT_EQ(manager::expand_home("~/work"), h / "work");
    EXPECT_EQ(manager::expand_home("~"), h);
    // Another user's home is not looked up: a tilde counts only when it is the entire first
    // component.
    EXPECT_EQ(manager::expand_home("~bob/x"), "~bob/x");
    EXPECT_EQ(manager::expand_home("a/~/x"), "a/~/x");
}

TEST(McpHttpSettings, HeadersAndBearerToken) {
    ::setenv("RALO_MCP_TOKEN", "tok", 1);
    ::setenv("RALO_MCP_LF", "a\nb", 1);
    ::unsetenv("RALO_MCP_UNSET");
    const auto settings = manager::http_transport_config(
        connect_entry(R"({"url": "https://x", "headers": {"X-Key": "a", "x-key": "b", "Other": "${RALO_MCP_TOKEN}"}})"),
        "https://x");
    // X-Key and x-key differ only in case and so are one header, which leaves two of the three,
    // with the value b kept. Other comes first although it is written last.
    ASSERT_EQ(settings.headers.size(), 2u);
    EXPECT_EQ(settings.headers[0].name, "Other");
    EXPECT_EQ(settings.headers[0].value, "tok");
    EXPECT_EQ(settings.headers[1].value, "b");
    EXPECT_FALSE(settings.bearer_token);

    struct Case {
        const char* entry;
        const char* token;  // "<none>" for no token, "!" + message for an error
    };
    // Asking for bearer without a usable token is an error, also when bearerTokenEnv names an
    // unset variable, whereas a bearerToken that expands to nothing gives an empty token. An auth
    // of false does not drop a given token. OAuth does, whether asked for by auth or just by an
    // oauth block, unless auth says bearer. Header values are checked after expansion, so a
    // newline from a variable is refused.
    static constexpr Case kCases[] = {
        {R"({"url": "u", "auth": "bearer"})", "!MCP bearer token is not configured"},
        {R"({"url": "u", "auth": "bearer", "bearerTokenEnv": "RALO_MCP_UNSET"})", "!MCP bearer token is not configured"},
        {R"({"url": "u", "auth": "bearer", "bearerTokenEnv": "RALO_MCP_TOKEN"})", "tok"},
        {R"({"url": "u", "bearerToken": "${RALO_MCP_UNSET}"})", ""},
        {R"({"url": "u", "auth": false, "bearerToken": "lit"})", "lit"},
        {R"({"url": "u", "auth": "oauth", "bearerToken": "lit"})", "<none>"},
        {R"({"url": "u", "oauth": {}, "bearerToken": "lit"})", "<none>"},
        {R"({"url": "u", "auth": "bearer", "oauth": {}, "bearerToken": "lit"})", "lit"},
        {R"({"url": "u"})", "<none>"},
        {R"({"url": "u", "headers": {"bad name": "v"}})", "!invalid HTTP header name"},
        {R"({"url": "u", "headers": {"k": "${RALO_MCP_LF}"}})", "!failed to parse header value"},
    };
    for (const auto& c : kCases) {
        std::string got;
        try {
            const auto s = manager::http_transport_config(connect_entry(c.entry), "u");
            got = s.bearer_token ? *s.bearer_token : "<none>";
        } catch (const ralo_runtime::Error& e) {
            // The prefix keeps an error apart from a token that happens to have the same text.
            got = "!" + e.message();
        }
        EXPECT_EQ(got, c.token) << c.entry;
    }
    // An auth of false does not switch off an oauth block, but an explicit bearer does.
    EXPECT_TRUE(manager::uses_oauth(connect_entry(R"({"url": "u", "auth": false, "oauth": {}})")));
    EXPECT_FALSE(manager::uses_oauth(connect_entry(R"({"url": "u", "auth": "bearer", "oauth": {}})")));
}

TEST(McpConnect, MissingUrlAndUnstartableCommand) {
    // An entry with neither command nor url is taken for an HTTP server, so the missing URL is
    // what gets reported.
    EXPECT_EQ(connect_failure([] {
                  ralo_runtime::block_on(manager::connect(std::nullopt, "x", connect_entry("{}")));
              }),
              "MCP URL is missing");
    try {
        ralo_runtime::block_on(manager::connect(std::nullopt, "x", connect_entry(R"({"command": "/nonexistent/srv"})")));
        FAIL();
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "start MCP server `x`");
        // On Linux, error 2 is ENOENT. The outer message names the server, and the system's reason
        // must remain in the chain.
        EXPECT_NE(e.chain().find("os error 2"), std::string::npos) << e.chain();
    }
    // A child that exits before answering fails the handshake and is reaped.
    EXPECT_NE(connect_failure([] {
                  ralo_runtime::block_on(manager::connect(std::nullopt, "x", connect_entry(R"({"command": "/bin/true"})")));
              }),
              "<none>");
}

}  // namespace
}  // namespace mcp_connect_test
