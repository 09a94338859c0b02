#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mcp_test_support.hpp"
#include "ralo_mcp/tests/reason.hpp"
#include "ralo_mcp/credential_store.hpp"
#include "ralo_mcp/manager.hpp"
#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "ralo_runtime/tests/support/private_mounts.hpp"

namespace mcp_http_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp;
using ralo_mcp::testing::TempDirs;
using ralo_test::LoopbackServer;
using ralo_test::RecordedRequest;
using ralo_test::Reply;

// An MCP endpoint at /mcp on a loopback server, with optional OAuth metadata.
// It keeps the sessions it started and answers 404 to a request in any other
// (forget() drops them all, as a restart does).
struct FakeHttpMcp {
    LoopbackServer server;
    // Whether the authorisation server's metadata names its issuer.
    bool metadata_has_issuer = true;
    // The protected-resource metadata: its "resource" member as JSON text
    // (none when empty; the server's URL when unset), its place (at the
    // server's path, or at the origin's root) and the authorisation server
    // it names (this server's "/auth" when unset). Under mu.
    std::optional<std::string> resource_json;
    bool resource_metadata_at_root = false;
    std::string authorization_server;
    // The token endpoint the authorisation server names ("/token" here when
    // unset). Under mu.
    std::string token_endpoint;
    std::atomic<int> token_requests{0};
    // The token endpoint refuses every refresh token.
    bool refresh_refused = false;
    // Refusals repeat what was sent: the token endpoint's the request's
    // form, the MCP endpoint's the authorization header (JSON-escaped).
    bool echo = false;
    // The lifetime of the tokens it hands out; each comes with a new
    // refresh token "rt-{n}".
    int token_lifetime = 3600;
    bool rotate_refresh_tokens = false;
    // Extra headers of the initialize answer.
    std::vector<std::pair<std::string, std::string>> initialize_headers;
    // The events of the tools/list answer, by request id; the usual answer
    // when unset.
    std::function<std::vector<std::string>(const std::string& id)> tools_list_events;
    // Sessions are forgotten as soon as they are started.
    std::atomic<bool> amnesic{false};
    // Initialize requests are held until the client lets go of them.
    std::atomic<bool> hold_initialize{false};

    mutable std::mutex mu;
    std::set<std::string> sessions;  // under mu
    int sessions_started = 0;        // under mu
    std::set<std::string> revoked;   // access tokens refused; under mu
    std::string poll_answer;         // the answer a resumed stream gives; under mu

    FakeHttpMcp() {
        server.set_handler([this](const RecordedRequest& r) { return answer(r); });
    }

    void forget() {
        std::lock_guard lock(mu);
        sessions.clear();
    }
    void revoke(const std::string& token) {
        std::lock_guard lock(mu);
        revoked.insert(token);
    }

    std::vector<RecordedRequest> mcp_posts() const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests()) {
            if (r.target == "/mcp" && r.method == "POST") out.push_back(r);
        }
        return out;
    }

    // The JSON-RPC methods posted, in order ("response" for the client's
    // answers to the server). A request whose body is still arriving is
    // left out: it is recorded as soon as its head is in.
    std::vector<std::string> posted_methods() const {
        std::vector<std::string> out;
        for (const auto& r : mcp_posts()) {
            if (!r.complete) continue;
            const auto msg = rj::parse(r.body);
            out.push_back(msg.contains("method") ? msg["method"].get<std::string>() : "response");
        }
        return out;
    }

    Reply token_answer(const RecordedRequest& r) {
        const int n = ++token_requests;
        if (r.body.find("&resource=" + form(server.url("/mcp"))) == std::string::npos) {
            return Reply::json(400, R"({"error": "invalid_target", "error_description": "resource is required"})");
        }
        if (refresh_refused && echo) {
            return Reply::json(400, R"({"error": "invalid_grant", "error_description": "refresh refused for )" +
                                        r.body + "\"}");
        }
        if (refresh_refused) {
            return Reply::json(400, R"({"error": "invalid_grant", "error_description": "refresh token expired"})");
        }
        const std::string refresh = rotate_refresh_tokens ? R"(, "refresh_token": "rt-)" + std::to_string(n) + "\"" : "";
        return Reply::json(200, R"({"access_token": "at-fresh", "token_type": "Bearer", "expires_in": )" +
                                    std::to_string(token_lifetime) + refresh + "}");
    }

    static std::string form(const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += c;
            } else {
                out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
            }
        }
        return out;
    }

    Reply resource_metadata() {
        std::lock_guard lock(mu);
        const std::string resource = resource_json.value_or("\"" + server.url("/mcp") + "\"");
        const std::string names = authorization_server.empty() ? server.url("/auth") : authorization_server;
        return Reply::json(200, "{" + (resource.empty() ? "" : R"("resource": )" + resource + ", ") +
                                    R"("authorization_servers": [")" + names + "\"]}");
    }

    // The metadata of the authorisation server at "/{name}" of whatever host
    // the request was sent to, so it names the issuer the client asked for.
    Reply server_metadata(const RecordedRequest& r, std::string_view name) {
        const std::string issuer = "http://" + r.header("host").value_or("") + "/" + std::string(name);
        std::lock_guard lock(mu);
        const std::string token = token_endpoint.empty() ? server.url("/token") : token_endpoint;
        return Reply::json(200, "{" + (metadata_has_issuer ? R"("issuer": ")" + issuer + "\", " : std::string()) +
                                    R"("token_endpoint": ")" + token + "\"}");
    }

    Reply answer(const RecordedRequest& r) {
        static constexpr std::string_view kServerMetadata = "/.well-known/oauth-authorization-server/";
        if (r.target == "/.well-known/oauth-protected-resource/mcp" && !resource_metadata_at_root) {
            return resource_metadata();
        }
        if (r.target == "/.well-known/oauth-protected-resource" && resource_metadata_at_root) {
            return resource_metadata();
        }
        if (r.target.starts_with(kServerMetadata)) {
            return server_metadata(r, std::string_view(r.target).substr(kServerMetadata.size()));
        }
        if (r.target == "/token") return token_answer(r);
        if (r.target != "/mcp") return Reply::text(404, "not found");
        if (r.method == "DELETE") return Reply::text(200, "");
        // Notifications are taken in any session.
        if (r.method == "POST" && !rj::parse(r.body).contains("id")) return Reply(202);
        {
            std::lock_guard lock(mu);
            const auto auth = r.header("authorization");
            if (auth && auth->size() > 7 && revoked.count(auth->substr(7)) && echo) {
                std::string escaped;
                for (const char c : *auth) escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                return Reply::json(401, R"({"error": "invalid_token", "error_description": "revoked: )" + escaped + "\"}");
            }
            if (auth && auth->size() > 7 && revoked.count(auth->substr(7))) {
                return Reply::json(401, R"({"error": "invalid_token", "error_description": "The access token was revoked"})");
            }
            const auto sid = r.header("mcp-session-id");
            if (sid && !sessions.count(*sid)) {
                return Reply::json(404, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})");
            }
        }
        if (r.method == "GET") {
            // Resuming a stream: what came after the event named.
            std::lock_guard lock(mu);
            if (r.header("last-event-id") != "p-1" || poll_answer.empty()) return Reply(405);
            return Reply::sse({"id: p-2\ndata: " + poll_answer});
        }
        const auto msg = rj::parse(r.body);
        if (!msg.contains("method")) {
            // The client's answer to a request of the server.
            server.release();
            return Reply(202);
        }
        const std::string method = msg["method"].get<std::string>();
        if (!msg.contains("id")) return Reply(202);
        const std::string id = rj::to_compact(msg["id"]);
        if (method == "initialize" && hold_initialize) return Reply(200).stall_before_head();
        if (method == "initialize") {
            auto reply = Reply::json(200, R"({"jsonrpc":"2.0","id":)" + id +
                                              R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})");
            bool session_id = false;
            for (const auto& [name, value] : initialize_headers) {
                reply.header(name, value);
                session_id = session_id || name == "mcp-session-id";
            }
            if (!session_id) {
                std::lock_guard lock(mu);
                const std::string sid = "sess-" + std::to_string(++sessions_started);
                if (!amnesic) sessions.insert(sid);
                reply.header("mcp-session-id", sid);
            }
            return reply;
        }
        if (method == "tools/list" && tools_list_events) return Reply::sse(tools_list_events(id));
        if (method == "tools/list") {
            return Reply::sse({R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})",
                               "data: {\"jsonrpc\":\"2.0\",\"id\":" + id +
                                   R"(,"result":{"tools":[{"name":"remote","inputSchema":{"type":"object"}}]}})"});
        }
        if (method == "prompts/list") {
            // An empty cursor ends the listing; a second page does not exist.
            if (msg.contains("params") && msg["params"].contains("cursor")) return error_reply(id, "no such page");
            return json_reply(id, R"({"prompts":[{"name":"p"}],"nextCursor":""})");
        }
        if (method == "prompts/get") {
            return json_reply(id, R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})");
        }
        const std::string answer_text = R"({"content":[{"type":"text","text":"done"}]})";
        if (method == "tools/call" && msg["params"]["name"] == "hang") return Reply(200).stall_before_head();
        if (method == "tools/call" && msg["params"]["name"] == "poll") {
            // Primed with an event id and a retry, then closed before the
            // answer, which a GET naming that id gets.
            {
                std::lock_guard lock(mu);
                poll_answer = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + answer_text + "}";
            }
            return Reply::sse({"id: p-1\nretry: 5\ndata:"});
        }
        if (method == "tools/call" && msg["params"]["name"] == "unresumable") {
            return Reply::sse({"data:"});
        }
        if (method == "tools/call" && msg["params"]["name"] == "pinged") {
            // The answer waits until the client has answered the ping.
            return Reply(200)
                .header("content-type", "text/event-stream")
                .chunked()
                .chunk(R"(data: {"jsonrpc":"2.0","id":"srv-9","method":"ping"})"
                       "\n\n")
                .stall()
                .chunk("data: " + std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":)" + answer_text +
                       "}\n\n");
        }
        if (method == "tools/call" && msg["params"]["name"] == "ok") return json_reply(id, answer_text);
        return error_reply(id, "nope");
    }

    static Reply json_reply(const std::string& id, const std::string& result) {
        return Reply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}");
    }
    static Reply error_reply(const std::string& id, const std::string& message) {
        return Reply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":")" + message +
                                    "\"}}");
    }
};

manager::McpManager http_manager(const TempDirs& d, const std::string& entry) {
    config::LoadedConfig loaded;
    loaded.config = config::read_config(rj::parse(R"({"mcpServers": {"web": )" + entry + "}}"));
    return manager::McpManager::with_paths(std::move(loaded), d.home / "cache.json", d.home / "mcp-oauth.json");
}

std::string run_error(const tool::McpTool& t, const char* args) {
    try {
        ralo_runtime::block_on(t.execute("id", rj::parse(args), {}, {}));
    } catch (const ralo_runtime::Error& e) {
        return ralo_mcp::test_reason::reason_of(e);
    }
    return "<none>";
}

TEST(McpHttp, BearerSessionAndEventStream) {
    TempDirs d;
    FakeHttpMcp fake;
    ::setenv("RALO_MCP_HTTP_TOKEN", "secret-token", 1);
    const tool::McpTool t(http_manager(
        d, R"({"url": ")" + fake.server.url("/mcp") +
               R"(", "bearerTokenEnv": "RALO_MCP_HTTP_TOKEN", "headers": {"X-Extra": "1"}, "lifecycle": "persistent"})"));
    const auto listed = ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
    ASSERT_EQ(listed.details.size(), 1u);
    EXPECT_EQ(listed.details[0]["name"], "remote");
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "x"})"), "MCP error -32601: nope");

    const auto posts = fake.mcp_posts();
    ASSERT_EQ(posts.size(), 4u);  // initialize, initialized, tools/list, tools/call
    for (const auto& p : posts) {
        EXPECT_EQ(p.header("authorization"), "Bearer secret-token");
        EXPECT_EQ(p.header("x-extra"), "1");
    }
    EXPECT_FALSE(posts[0].header("mcp-session-id"));
    EXPECT_EQ(posts[2].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(posts[2].header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(rj::parse(posts[0].body)["params"]["protocolVersion"], "2025-11-25");
}

TEST(McpHttp, CancelledCallLeavesTheSession) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "lifecycle": "persistent"})"));
    ralo_runtime::CancellationToken token;
    std::thread canceller([&] {
        fake.server.wait_until([&] {
            for (const auto& r : fake.server.requests()) {
                if (r.body.find("\"hang\"") != std::string::npos) return true;
            }
            return false;
        });
        token.cancel();
    });
    try {
        ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "call", "server": "web", "name": "hang"})"), token, {}));
        ADD_FAILURE() << "the call finished";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(ralo_mcp::test_reason::reason_of(e), "MCP tool call cancelled");
    }
    canceller.join();
    const auto cancelled = rj::parse(fake.mcp_posts().back().body);
    EXPECT_EQ(cancelled["method"], "notifications/cancelled");
    EXPECT_EQ(cancelled["params"]["reason"], "MCP tool call cancelled");
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "x"})"), "MCP error -32601: nope");
}

// Cancels from another thread at shifting moments: while the session is
// being set up, while a call stalls, or as a quick call completes. Each call
// ends either with its own answer or as cancelled, and the session keeps
// answering afterwards.
TEST(McpHttp, CancelFromAnotherThreadAtAnyMoment) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "lifecycle": "persistent"})"));
    for (int round = 0; round < 24; ++round) {
        const bool stall = round % 2 == 0;
        ralo_runtime::CancellationToken token;
        std::thread canceller([token, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(150 * round));
            token.cancel();
        });
        std::string outcome = "<answered>";
        try {
            ralo_runtime::block_on(t.execute(
                "id", rj::parse(stall ? R"({"action": "call", "server": "web", "name": "hang"})"
                                      : R"({"action": "call", "server": "web", "name": "x"})"),
                token, {}));
        } catch (const ralo_runtime::Error& e) {
            outcome = ralo_mcp::test_reason::reason_of(e);
        }
        canceller.join();
        if (stall)
            EXPECT_EQ(outcome, "MCP tool call cancelled") << "round " << round;
        else
            EXPECT_TRUE(outcome == "MCP tool call cancelled" || outcome == "MCP error -32601: nope")
                << "round " << round << ": " << outcome;
    }
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "x"})"), "MCP error -32601: nope");
}

// What the body of a failure says goes into the error, in a bounded piece.
TEST(McpHttp, ErrorStatusShowsWhatTheBodySays) {
    struct Case {
        int status;
        const char* content_type;
        std::string_view body;
        std::string_view error;
    };
    static constexpr Case kCases[] = {
        {500, "text/plain", "boom", "MCP server answered HTTP 500 Internal Server Error: boom"},
        {400, "application/json",
         R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: Unsupported protocol version: 2025-11-25 (supported versions: 2026-07-28)"}})j",
         "MCP server answered HTTP 400 Bad Request: Bad Request: Unsupported protocol version: 2025-11-25 (supported "
         "versions: 2026-07-28)"},
        {401, "application/json", R"({"error":"invalid_token","error_description":"no such token"})",
         "MCP server answered HTTP 401 Unauthorized: invalid_token: no such token"},
        {502, "text/html", "<html>\n  <body>  bad \t gateway</body>\n</html>\n",
         "MCP server answered HTTP 502 Bad Gateway: <html> <body> bad gateway</body> </html>"},
        {500, "text/plain", "", "MCP server answered HTTP 500 Internal Server Error"},
    };
    for (const auto& c : kCases) {
        TempDirs d;
        LoopbackServer server;
        server.set_handler([&](const RecordedRequest&) {
            return Reply::text(c.status, std::string(c.body), c.content_type);
        });
        const tool::McpTool t(http_manager(d, R"({"url": ")" + server.url("/mcp") + "\"}"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), c.error) << c.body;
    }
    // A long body: its first 300 bytes, cut where a character ends.
    TempDirs d;
    LoopbackServer server;
    server.set_handler([](const RecordedRequest&) {
        std::string body = "x";
        for (int i = 0; i < 50000; ++i) body += "\xE2\x82\xAC";
        return Reply::text(503, body);
    });
    const tool::McpTool t(http_manager(d, R"({"url": ")" + server.url("/mcp") + "\"}"));
    std::string expected = "MCP server answered HTTP 503 Service Unavailable: x";
    for (int i = 0; i < 99; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), expected + "…");
}

// A persistent connection to `fake` that has served one call, after which
// the server forgot its sessions.
tool::McpTool forgotten_session(const TempDirs& d, FakeHttpMcp& fake) {
    tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "lifecycle": "persistent"})"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    fake.forget();
    return t;
}

// A server that forgot the session (a restart) answers 404 to it: a new
// session is started and the request sent again, once.
TEST(McpHttp, ForgottenSessionIsRenewedOnce) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t = forgotten_session(d, fake);
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    const auto posts = fake.mcp_posts();
    const std::vector<std::string> expected = {"initialize", "notifications/initialized", "tools/call", "tools/call",
                                               "initialize", "notifications/initialized", "tools/call"};
    EXPECT_EQ(fake.posted_methods(), expected);
    ASSERT_EQ(posts.size(), expected.size());
    EXPECT_EQ(posts[3].header("mcp-session-id"), "sess-1");
    EXPECT_FALSE(posts[4].header("mcp-session-id"));
    EXPECT_FALSE(posts[4].header("mcp-protocol-version"));
    EXPECT_EQ(posts[6].header("mcp-session-id"), "sess-2");
    EXPECT_EQ(posts[6].header("mcp-protocol-version"), "2025-06-18");

    // A server that forgets the new session as well: a clear error, and the
    // next action starts afresh.
    fake.amnesic = true;
    fake.forget();
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"),
              "MCP server forgot its new session at once (MCP server answered HTTP 404 Not Found: Session not found)");
    fake.amnesic = false;
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    EXPECT_EQ(fake.posted_methods().at(fake.mcp_posts().size() - 3), "initialize");
}

// A call cancelled while its session is being renewed leaves no half-made
// session behind: the next call connects afresh.
TEST(McpHttp, CancelDuringSessionRenewal) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t = forgotten_session(d, fake);
    fake.hold_initialize = true;
    ralo_runtime::CancellationToken token;
    std::thread canceller([&] {
        fake.server.wait_until([&] {
            const auto methods = fake.posted_methods();
            return std::count(methods.begin(), methods.end(), "initialize") == 2;
        });
        token.cancel();
    });
    std::string outcome = "<answered>";
    try {
        ralo_runtime::block_on(
            t.execute("id", rj::parse(R"({"action": "call", "server": "web", "name": "ok"})"), token, {}));
    } catch (const ralo_runtime::Error& e) {
        outcome = ralo_mcp::test_reason::reason_of(e);
    }
    canceller.join();
    EXPECT_EQ(outcome, "MCP tool call cancelled");
    fake.hold_initialize = false;
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
}

// A handshake the server never answers ends at the server's own
// requestTimeoutMs, not at the floor that slow starters get, and says so;
// the server's next answer connects.
TEST(McpHttp, RequestTimeoutBoundsAStalledHandshake) {
    TempDirs d;
    FakeHttpMcp fake;
    fake.hold_initialize = true;
    const tool::McpTool t(
        http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "requestTimeoutMs": 150})"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"),
              "MCP server `web` did not finish connecting within 150 ms (its requestTimeoutMs)");
    fake.hold_initialize = false;
    fake.server.release();
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
}

// A server may end a call's event stream after a priming event; the answer
// then comes on a GET that names the last event id.
TEST(McpHttp, EventStreamClosedEarlyIsResumed) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + "\"}"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "poll"})"), "<none>");
    std::vector<RecordedRequest> gets;
    for (const auto& r : fake.server.requests()) {
        if (r.method == "GET") gets.push_back(r);
    }
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("last-event-id"), "p-1");
    EXPECT_EQ(gets[0].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(gets[0].header("accept"), "text/event-stream");
    // Without an event id there is nothing to resume.
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "unresumable"})"),
              "MCP server ended its event stream without a response");
}

// A ping the server sends inside a call's event stream is answered by a
// POST; the server holds its answer to the call until then.
TEST(McpHttp, ServerRequestInsideAStreamIsAnswered) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(
        http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "requestTimeoutMs": 30000})"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "pinged"})"), "<none>");
    const auto posts = fake.mcp_posts();
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(rj::to_compact(rj::parse(posts[3].body)), R"({"jsonrpc":"2.0","id":"srv-9","result":{}})");
    EXPECT_EQ(posts[3].header("mcp-session-id"), "sess-1");
}

// A request the client stops waiting for is cancelled at the server.
TEST(McpHttp, AbandonedRequestIsCancelledAtTheServer) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(
        http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "requestTimeoutMs": 300})"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "hang"})"),
              "MCP tool call timed out after 300 ms");
    const auto posts = fake.mcp_posts();
    ASSERT_EQ(posts.size(), 4u);
    const auto call = rj::parse(posts[2].body);
    const auto cancelled = rj::parse(posts[3].body);
    EXPECT_EQ(cancelled["method"], "notifications/cancelled");
    EXPECT_EQ(cancelled["params"]["requestId"], call["id"]);
    EXPECT_EQ(cancelled["params"]["reason"], "MCP tool call timed out after 300 ms");
    // An answered request is not cancelled.
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    EXPECT_EQ(fake.mcp_posts().size(), 5u);
}

// Prompt arguments are strings; a listing's empty cursor is its end.
TEST(McpHttp, PromptArgumentsAndEmptyCursor) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + "\"}"));
    EXPECT_EQ(run_error(t, R"({"action": "prompts", "server": "web"})"), "<none>");
    struct Case {
        const char* arguments;
        const char* sent;  // the arguments posted, or the error
    };
    static constexpr Case kCases[] = {
        {R"({"s": "x", "n": 3, "f": 1.5, "neg": -2, "b": true})", R"({"s":"x","n":"3","f":"1.5","neg":"-2","b":"true"})"},
        {R"({"o": {"a": 1}})", "MCP prompt argument `o` must be a string, a number or a boolean"},
        {R"({"s": "x", "a": [1]})", "MCP prompt argument `a` must be a string, a number or a boolean"},
        {R"({"z": null})", "MCP prompt argument `z` must be a string, a number or a boolean"},
    };
    for (const auto& c : kCases) {
        const auto before = fake.mcp_posts().size();
        const std::string error = run_error(
            t, (R"({"action": "get_prompt", "server": "web", "name": "p", "arguments": )" + std::string(c.arguments) + "}")
                   .c_str());
        const auto posts = fake.mcp_posts();
        if (error == "<none>") {
            ASSERT_GT(posts.size(), before) << c.arguments;
            EXPECT_EQ(rj::to_compact(rj::parse(posts.back().body)["params"]["arguments"]), c.sent);
        } else {
            EXPECT_EQ(error, c.sent);
            EXPECT_EQ(posts.size(), before) << c.arguments;
        }
    }
}

oauth::StoredCredentials stored(const std::string& client_id, const std::optional<std::string>& issuer,
                                bool expired = false) {
    oauth::StoredCredentials c;
    c.client_id = client_id;
    oauth::TokenResponse t;
    t.access_token = "at-stored";
    t.token_type = "bearer";
    t.refresh_token = "rt-stored";
    if (expired) {
        t.expires_in = 10;
        c.token_received_at = 1;
    }
    c.token_response = t;
    c.issuer = issuer;
    return c;
}

TEST(McpOAuth, StoredTokensAuthorise) {
    TempDirs d;
    FakeHttpMcp fake;
    const std::string url = fake.server.url("/mcp");
    const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
    store.save(stored("client", fake.server.url("/auth")));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth", "bearerToken": "ignored"})"));
    ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
    const auto posts = fake.mcp_posts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].header("authorization"), "Bearer at-stored");
}

TEST(McpOAuth, ExpiredTokenIsRefreshedAndSaved) {
    TempDirs d;
    FakeHttpMcp fake;
    const std::string url = fake.server.url("/mcp");
    const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
    store.save(stored("client", std::nullopt, true));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {}})"));
    ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
    EXPECT_EQ(fake.mcp_posts().at(0).header("authorization"), "Bearer at-fresh");
    EXPECT_EQ(fake.token_requests.load(), 1);
    const auto saved = store.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token_response->access_token, "at-fresh");
    EXPECT_EQ(saved->token_response->refresh_token, "rt-stored");
}

// The end of every "needs OAuth login" message: how tokens are provided.
std::string login_help(const TempDirs& d) {
    return ": store its OAuth tokens under `web` in " + (d.home / "mcp-oauth.json").string() +
           ", or configure a bearer token for it instead";
}

TEST(McpOAuth, LoginNeeded) {
    {
        // No entry, and an entry without tokens: nothing is requested.
        TempDirs d;
        const std::string login = "MCP server `web` needs OAuth login" + login_help(d);
        FakeHttpMcp fake;
        const std::string url = fake.server.url("/mcp");
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url)
            .save(oauth::StoredCredentials{"client", std::nullopt, {}, std::nullopt, std::nullopt});
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        EXPECT_TRUE(fake.server.requests().empty());
        // An entry saved for another URL is not used, and stays in the file.
        const oauth::FileCredentialStore elsewhere(d.home / "mcp-oauth.json", "web", url + "/");
        elsewhere.save(stored("client", std::nullopt));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        EXPECT_TRUE(fake.server.requests().empty());
        ASSERT_TRUE(elsewhere.load());
        EXPECT_EQ(elsewhere.load()->token_response->access_token, "at-stored");
    }
    struct Case {
        const char* client_id;
        bool kept;
    };
    static constexpr Case kCases[] = {
        {"https://client.example/meta.json", true},
        {"plain-client", false},
        {"http://client.example/meta.json", false},
        {"https://client.example/", false},
    };
    for (const auto& c : kCases) {
        TempDirs d;
        const std::string login = "MCP server `web` needs OAuth login" + login_help(d);
        FakeHttpMcp fake;
        const std::string url = fake.server.url("/mcp");
        const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
        store.save(stored(c.client_id, std::string("https://old-issuer.example")));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login) << c.client_id;
        const auto after = store.read();
        EXPECT_EQ(after.servers.count("web"), c.kept ? 1u : 0u) << c.client_id;
        if (c.kept) {
            const auto& kept = after.servers.at("web").credentials;
            EXPECT_FALSE(kept.token_response);
            EXPECT_TRUE(kept.granted_scopes.empty());
            EXPECT_EQ(kept.issuer, fake.server.url("/auth"));
        }
    }
}

// The refresh names the resource; a short-lived token is refreshed once per
// lifetime, not before every request; a refused refresh says what the token
// endpoint said and that a new login is needed.
TEST(McpOAuth, RefreshByTheRules) {
    {
        TempDirs d;
        FakeHttpMcp fake;
        fake.token_lifetime = 60;
        fake.rotate_refresh_tokens = true;
        const std::string url = fake.server.url("/mcp");
        const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
        store.save(stored("client", std::nullopt, true));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {}})"));
        EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
        EXPECT_EQ(fake.token_requests.load(), 1);
        for (const auto& p : fake.mcp_posts()) EXPECT_EQ(p.header("authorization"), "Bearer at-fresh");
        EXPECT_EQ(store.load()->token_response->refresh_token, "rt-1");
    }
    TempDirs d;
    FakeHttpMcp fake;
    fake.refresh_refused = true;
    const std::string url = fake.server.url("/mcp");
    oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt, true));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {}})"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"),
              "MCP server `web` needs OAuth login (OAuth token refresh failed with HTTP 400 Bad Request: "
              "invalid_grant: refresh token expired)" +
                  login_help(d));
    EXPECT_TRUE(fake.mcp_posts().empty());
}

// Servers that repeat the tokens they were sent get none of them into the
// failure, as sent, percent-encoded or escaped; the rest of their words
// stays, and the failure names the server.
TEST(McpOAuth, TokensRepeatedBackAreHidden) {
    {
        // The token endpoint repeats the refresh request.
        TempDirs d;
        FakeHttpMcp fake;
        fake.refresh_refused = true;
        fake.echo = true;
        const std::string url = fake.server.url("/mcp");
        auto credentials = stored("client", std::nullopt, true);
        credentials.token_response->refresh_token = "rt-canary/refresh+token";
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(credentials);
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {}})"));
        const std::string error = run_error(t, R"({"action": "list", "server": "web"})");
        EXPECT_NE(error.find("refresh refused for grant_type=refresh_token&refresh_token=[redacted]&client_id=client"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("canary"), std::string::npos) << error;
    }
    // A refreshed token refused too, the refusal spelling the header
    // with "\u00XX" escapes.
    TempDirs d;
    FakeHttpMcp fake;
    fake.echo = true;
    const std::string url = fake.server.url("/mcp");
    oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt));
    fake.revoke("at-stored");
    fake.revoke("at-fresh");
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
    try {
        ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "call", "server": "web", "name": "ok"})"), {}, {}));
        ADD_FAILURE() << "the call went through";
    } catch (const ralo_runtime::Error& e) {
        const std::string chain = e.chain();
        EXPECT_TRUE(chain.starts_with("MCP server `web`: MCP server answered HTTP 401 Unauthorized: invalid_token: "
                                      "revoked: Bearer [redacted]; MCP server `web` needs OAuth login"))
            << chain;
        EXPECT_EQ(chain.find("at-fresh"), std::string::npos) << chain;
        EXPECT_EQ(chain.find("\\u0061\\u0074"), std::string::npos) << chain;
    }
    EXPECT_EQ(fake.token_requests.load(), 1);
}

// A token the server refuses before its time is refreshed once and the
// request sent again.
TEST(McpOAuth, RefusedTokenIsRefreshedOnce) {
    TempDirs d;
    FakeHttpMcp fake;
    const std::string url = fake.server.url("/mcp");
    const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
    store.save(stored("client", std::nullopt));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth", "lifecycle": "persistent"})"));
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    fake.revoke("at-stored");
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"), "<none>");
    EXPECT_EQ(fake.token_requests.load(), 1);
    auto posts = fake.mcp_posts();
    ASSERT_EQ(posts.size(), 5u);
    EXPECT_EQ(posts[3].header("authorization"), "Bearer at-stored");
    EXPECT_EQ(posts[4].header("authorization"), "Bearer at-fresh");
    EXPECT_EQ(store.load()->token_response->access_token, "at-fresh");

    // The refreshed token refused as well: a new login is needed.
    fake.revoke("at-fresh");
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"),
              "MCP server answered HTTP 401 Unauthorized: invalid_token: The access token was revoked; MCP server "
              "`web` needs OAuth login (the server refused a freshly refreshed access token)" +
                  login_help(d));
    // No refresh to be had.
    fake.refresh_refused = true;
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "ok"})"),
              "MCP server `web` needs OAuth login (OAuth token refresh failed with HTTP 400 Bad Request: "
              "invalid_grant: refresh token expired)" +
                  login_help(d));

    // No refresh token stored at all.
    TempDirs d2;
    FakeHttpMcp fake2;
    const std::string url2 = fake2.server.url("/mcp");
    auto without_refresh = stored("client", std::nullopt);
    without_refresh.token_response->refresh_token.reset();
    oauth::FileCredentialStore(d2.home / "mcp-oauth.json", "web", url2).save(without_refresh);
    fake2.revoke("at-stored");
    const tool::McpTool t2(http_manager(d2, R"({"url": ")" + url2 + R"(", "auth": "oauth"})"));
    EXPECT_EQ(run_error(t2, R"({"action": "list"})"),
              "MCP server `web` needs OAuth login (the server refused the access token and no refresh token is "
              "stored)" +
                  login_help(d2));
    EXPECT_EQ(fake2.token_requests.load(), 0);
}

TEST(McpOAuth, MetadataWithoutIssuer) {
    for (const bool skip : {false, true}) {
        TempDirs d;
        FakeHttpMcp fake;
        fake.metadata_has_issuer = false;
        const std::string url = fake.server.url("/mcp");
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {"skipIssuerMetadataValidation": )" +
                                                  (skip ? "true" : "false") + "}}"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"),
                  skip ? "<none>" : "OAuth authorization server metadata has no issuer");
    }
}

// Whether any request of the fake carried the stored refresh token.
bool refresh_token_sent(const FakeHttpMcp& fake) {
    const auto requests = fake.server.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const RecordedRequest& r) { return r.body.find("rt-stored") != std::string::npos; });
}

// Lists the tools of the fake's MCP server with a stored OAuth login. With
// `expected` empty the refresh went ahead once; otherwise the list failed
// with `expected`, and no token request and no refresh token were sent.
void expect_list_with_stored_login(const TempDirs& d, FakeHttpMcp& fake, const std::string& expected,
                                   const char* name) {
    const std::string url = fake.server.url("/mcp");
    oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt, true));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
    const std::string error = run_error(t, R"({"action": "list"})");
    if (expected.empty()) {
        EXPECT_EQ(error, "<none>") << name;
        EXPECT_EQ(fake.token_requests.load(), 1) << name;
    } else {
        EXPECT_EQ(error, expected) << name;
        EXPECT_EQ(fake.token_requests.load(), 0) << name;
        EXPECT_FALSE(refresh_token_sent(fake)) << name;
    }
}

// The protected-resource metadata is used only when it describes the server
// it was fetched for; otherwise the stored refresh token goes nowhere.
TEST(McpOAuth, ResourceMetadataMustNameTheServer) {
    struct Case {
        const char* name;
        std::function<std::string(const FakeHttpMcp&)> resource_json;  // "" for no member
        bool at_root;
        std::string error;  // "" when the refresh goes ahead
    };
    const std::string other = "OAuth protected resource metadata names another resource than the server";
    const Case cases[] = {
        {"another host", [](const FakeHttpMcp&) { return R"("https://other.invalid/")"; }, false, other},
        {"no resource", [](const FakeHttpMcp&) { return ""; }, false,
         "OAuth protected resource metadata names no resource"},
        {"not a string", [](const FakeHttpMcp&) { return "[]"; }, false,
         "OAuth protected resource metadata names no resource"},
        {"another path", [](const FakeHttpMcp& f) { return "\"" + f.server.url("/other") + "\""; }, false, other},
        {"the origin, at the server's path", [](const FakeHttpMcp& f) { return "\"" + f.server.url() + "\""; },
         false, other},
        {"another path, at the root", [](const FakeHttpMcp& f) { return "\"" + f.server.url("/other") + "\""; },
         true, other},
        {"the server", [](const FakeHttpMcp& f) { return "\"" + f.server.url("/mcp") + "\""; }, false, ""},
        {"the server, other case and a trailing slash",
         [](const FakeHttpMcp& f) { return "\"HTTP://127.0.0.1:" + std::to_string(f.server.port()) + "/mcp/\""; },
         false, ""},
        {"the server, at the root", [](const FakeHttpMcp& f) { return "\"" + f.server.url("/mcp") + "\""; }, true, ""},
        {"the origin, at the root", [](const FakeHttpMcp& f) { return "\"" + f.server.url("/") + "\""; }, true, ""},
    };
    for (const auto& c : cases) {
        TempDirs d;
        FakeHttpMcp fake;
        fake.resource_json = c.resource_json(fake);
        fake.resource_metadata_at_root = c.at_root;
        expect_list_with_stored_login(d, fake, c.error, c.name);
        if (!c.error.empty()) {
            EXPECT_TRUE(fake.mcp_posts().empty()) << c.name;
        }
    }
}

// Undoes the test's host redirects when it ends.
struct HostRedirects {
    ~HostRedirects() { ralo_runtime::testing::reset_http_overrides(); }
};

// An authorisation server or token endpoint off this machine must use
// https: the metadata naming plain http is refused and the refresh token
// stays home. The other hosts are the fake itself under another name.
TEST(McpOAuth, RemoteAuthorizationServerMustUseHttps) {
    HostRedirects redirects;
    struct Case {
        const char* name;
        bool remote_authorization_server;  // the token endpoint is remote in both
        std::string error;
    };
    const Case cases[] = {
        {"authorization server", true, "OAuth authorization server must use https"},
        {"token endpoint", false, "OAuth token endpoint must use https"},
    };
    for (const auto& c : cases) {
        TempDirs d;
        FakeHttpMcp fake;
        const auto port = fake.server.port();
        ralo_runtime::testing::redirect_host("auth.example", port, "127.0.0.1", port);
        const std::string remote = "http://auth.example:" + std::to_string(port);
        {
            std::lock_guard lock(fake.mu);
            if (c.remote_authorization_server) fake.authorization_server = remote + "/auth";
            fake.token_endpoint = remote + "/token";
        }
        const std::string url = fake.server.url("/mcp");
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt, true));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), c.error) << c.name;
        EXPECT_EQ(fake.token_requests.load(), 0) << c.name;
        EXPECT_FALSE(refresh_token_sent(fake)) << c.name;
        for (const auto& r : fake.server.requests()) {
            EXPECT_NE(r.header("host"), "auth.example:" + std::to_string(port)) << c.name << " " << r.target;
        }
    }
}

// A name that merely starts like a loopback address is another host: an
// authorisation server or token endpoint under such a name is judged as the
// name the request would go to, so plain http there is refused and the
// refresh token stays home. Other spellings of a loopback address are
// loopback. The look-alike names lead to the fake itself.
TEST(McpOAuth, LookAlikeLoopbackNamesMustUseHttps) {
    HostRedirects redirects;
    // The look-alike names lead to the fake only when no proxy of the
    // machine is asked for them.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    struct Case {
        const char* name;
        bool authorization_server;  // else the token endpoint
        std::string host;           // as written in the URL
        std::string connected;      // the name the request goes to; "" for a loopback address
        std::string path;
        std::string error;  // "" when the refresh goes ahead
    };
    const std::string as_error = "OAuth authorization server must use https";
    const std::string token_error = "OAuth token endpoint must use https";
    const Case cases[] = {
        {"a name after a dotted quad", false, "127.0.0.1.auth.example", "127.0.0.1.auth.example", "/token",
         token_error},
        {"letters after a dotted quad", false, "127.0.0.1evil", "127.0.0.1evil", "/token", token_error},
        {"a hyphen after a dotted quad", false, "127.0.0.1-x.example", "127.0.0.1-x.example", "/token", token_error},
        {"an encoded dot after a dotted quad", false, "127.0.0.1%2eauth.example", "127.0.0.1.auth.example", "/token",
         token_error},
        {"a backslash before user information", false, "127.0.0.1\\\\@auth.example", "auth.example", "/token",
         token_error},
        {"an authorization server after a dotted quad", true, "127.0.0.1.auth.example", "127.0.0.1.auth.example",
         "/auth", as_error},
        {"an authorization server at such an origin", true, "127.0.0.1.example", "127.0.0.1.example", "", as_error},
        {"a shorthand loopback token endpoint", false, "0x7f.1", "", "/token", ""},
    };
    for (const auto& c : cases) {
        TempDirs d;
        FakeHttpMcp fake;
        const auto port = fake.server.port();
        if (!c.connected.empty()) ralo_runtime::testing::redirect_host(c.connected, port, "127.0.0.1", port);
        const std::string look_alike = "http://" + c.host + ":" + std::to_string(port) + c.path;
        {
            std::lock_guard lock(fake.mu);
            (c.authorization_server ? fake.authorization_server : fake.token_endpoint) = look_alike;
        }
        expect_list_with_stored_login(d, fake, c.error, c.name);
        if (!c.error.empty()) {
            for (const auto& r : fake.server.requests()) {
                EXPECT_NE(r.header("host"), c.connected + ":" + std::to_string(port)) << c.name << " " << r.target;
            }
        }
        ralo_runtime::testing::reset_http_overrides();
    }
}

// The same through real name resolution, no test seam: in a mount namespace
// of its own the hosts file names the fake "127.0.0.1.auth.example", and a
// token endpoint under that name over plain http never gets the refresh
// token, although a request to the name does reach the fake.
TEST(McpOAuth, LookAlikeNameResolvedByTheHostsFileGetsNoTokenInClear) {
    ralo_runtime::testing::in_private_mounts([] {
        TempDirs d;
        const auto hosts = d.root.path() / "hosts";
        {
            std::ofstream out(hosts);
            out << "127.0.0.1 localhost\n127.0.0.1 127.0.0.1.auth.example\n";
        }
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "cannot put a hosts file of its own over /etc/hosts here: " << std::strerror(errno);
        }
        ::setenv("NO_PROXY", "*", 1);
        ::setenv("no_proxy", "*", 1);
        FakeHttpMcp fake;
        const std::string look_alike = "http://127.0.0.1.auth.example:" + std::to_string(fake.server.port());
        const int probe = ralo_runtime::block_on([](std::string url) -> ralo_runtime::Task<int> {
            ralo_runtime::Request request;
            request.url = std::move(url);
            auto response = co_await ralo_runtime::http_client().send(std::move(request));
            co_return response ? response->status() : -1;
        }(look_alike + "/probe"));
        ASSERT_EQ(probe, 404) << "the look-alike name does not lead to the fake";
        {
            std::lock_guard lock(fake.mu);
            fake.token_endpoint = look_alike + "/token";
        }
        const std::string url = fake.server.url("/mcp");
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).save(stored("client", std::nullopt, true));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), "OAuth token endpoint must use https");
        EXPECT_EQ(fake.token_requests.load(), 0);
        EXPECT_FALSE(refresh_token_sent(fake));
    });
}

// An authorisation server elsewhere that uses https gets the refresh token.
TEST(McpOAuth, RemoteAuthorizationServerOverHttpsRefreshes) {
    HostRedirects redirects;
    LoopbackServer auth{ralo_test::TlsConfig{{"auth.example"}}};
    ralo_runtime::testing::trust_extra_ca_file(auth.ca_file());
    ralo_runtime::testing::redirect_host("auth.example", auth.port(), "127.0.0.1", auth.port());
    const std::string issuer = "https://auth.example:" + std::to_string(auth.port()) + "/auth";
    auth.set_handler([&](const RecordedRequest& r) {
        if (r.target == "/.well-known/oauth-authorization-server/auth") {
            return Reply::json(200, R"({"issuer": ")" + issuer + R"(", "token_endpoint": ")" + issuer + "/token\"}");
        }
        if (r.target == "/auth/token" && r.body.find("refresh_token=rt-stored") != std::string::npos) {
            return Reply::json(200, R"({"access_token": "at-remote", "token_type": "Bearer", "expires_in": 3600})");
        }
        return Reply::text(404, "not found");
    });
    TempDirs d;
    FakeHttpMcp fake;
    {
        std::lock_guard lock(fake.mu);
        fake.authorization_server = issuer;
    }
    const std::string url = fake.server.url("/mcp");
    const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
    store.save(stored("client", std::nullopt, true));
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), "<none>");
    EXPECT_EQ(fake.mcp_posts().at(0).header("authorization"), "Bearer at-remote");
    EXPECT_EQ(store.load()->issuer, issuer);
}

// The first refresh records the issuer of the authorisation server, so
// tokens that later meet another authorisation server are not used there.
TEST(McpOAuth, FirstRefreshBindsTheTokensToTheIssuer) {
    TempDirs d;
    FakeHttpMcp fake;
    const std::string url = fake.server.url("/mcp");
    const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
    store.save(stored("client", std::nullopt, true));
    {
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), "<none>");
    }
    EXPECT_EQ(fake.token_requests.load(), 1);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->issuer, fake.server.url("/auth"));
    // A connection that finds the same server again uses the tokens.
    {
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), "<none>");
    }
    {
        std::lock_guard lock(fake.mu);
        fake.authorization_server = fake.server.url("/elsewhere");
        fake.token_endpoint = fake.server.url("/elsewhere/token");
    }
    const auto posts_before = fake.mcp_posts().size();
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), "MCP server `web` needs OAuth login" + login_help(d));
    EXPECT_EQ(fake.mcp_posts().size(), posts_before);
    EXPECT_FALSE(store.load());
    for (const auto& r : fake.server.requests()) EXPECT_NE(r.target, "/elsewhere/token");
}

TEST(McpOAuth, BadUrlFailsBeforeTheStore) {
    TempDirs d;
    const tool::McpTool t(http_manager(d, R"({"url": "mcp.example", "auth": "oauth"})"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), "create MCP OAuth manager");
    EXPECT_FALSE(std::filesystem::exists(d.home / "mcp-oauth.json.lock"));
}

TEST(McpHttp, HeadersTheClientCannotUseFailTheConnect) {
    struct Case {
        std::string name, value, error;
    };
    const Case cases[] = {
        {"mcp-session-id", "sess\x01ion", "MCP server sent an invalid session id"},
        {"mcp-session-id", "sess\x7f", "MCP server sent an invalid session id"},
        {"x-huge", std::string(150 * 1024, 'h'), "response header is too large (over 102400 bytes)"},
    };
    for (const auto& c : cases) {
        TempDirs d;
        FakeHttpMcp fake;
        fake.initialize_headers = {{c.name, c.value}};
        const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + "\"}"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), c.error) << c.name;
        // Refused as it arrived: nothing more was sent with it.
        EXPECT_EQ(fake.mcp_posts().size(), 1u) << c.name;
    }
}

TEST(McpHttp, EventStreamMessages) {
    const std::string answer = R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[{"name":"remote","inputSchema":{"type":"object"}}]}})";
    const std::string deep = R"({"jsonrpc":"2.0","id":ID,"result":)" + std::string(200, '[') + std::string(200, ']') + "}";
    std::string endless;
    for (int i = 0; i < 66; ++i) endless += (i ? "\ndata: " : "data: ") + std::string(std::size_t{1} << 20, 'e');
    struct Case {
        std::vector<std::string> events;  // "ID" stands for the request's id
        std::string outcome;              // the listed tool, or the error
    };
    const Case cases[] = {
        // An event that is not JSON is passed over like a stray stdio line.
        {{R"(data: {"jsonrpc":"2.0","id":)", "data: " + answer}, "remote"},
        {{"data: " + deep}, "MCP server sent a message nested too deeply"},
        // One event that never ends is cut off at the message limit.
        {{endless, "data: " + answer}, "message from MCP server is too large"},
    };
    for (const auto& c : cases) {
        TempDirs d;
        FakeHttpMcp fake;
        fake.tools_list_events = [&](const std::string& id) {
            std::vector<std::string> events;
            for (auto e : c.events) {
                for (auto at = e.find("ID"); at != std::string::npos; at = e.find("ID")) e.replace(at, 2, id);
                events.push_back(std::move(e));
            }
            return events;
        };
        const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + "\"}"));
        std::string outcome;
        try {
            const auto listed = ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
            outcome = listed.details.at(0)["name"].get<std::string>();
        } catch (const ralo_runtime::Error& e) {
            outcome = ralo_mcp::test_reason::reason_of(e);
        }
        EXPECT_EQ(outcome, c.outcome) << c.events[0].substr(0, 60);
    }
}

}  // namespace
}  // namespace mcp_http_test
