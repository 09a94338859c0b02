/*
 * Runs the MCP tool against a loopback HTTP server and checks both the tool's outcome and the
 * requests the server recorded. FakeHttpMcp plays the MCP endpoint, the OAuth metadata and the
 * token endpoint, and tests change its fields before the first call to bend its answers.
 * http_manager turns a JSON server entry named "web" into a manager whose files live in the test's
 * temporary home, so a test can prepare or inspect the credential file through its own
 * FileCredentialStore. run_error reduces a call to its error text for comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "mcp_test_support.hpp"
#include "ralo_mcp/credential_store.hpp"
#include "ralo_mcp/manager.hpp"
#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "support/loopback_server.hpp"

namespace mcp_http_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp;
using ralo_mcp::testing::TempDirs;
using ralo_test::LoopbackServer;
using ralo_test::RecordedRequest;
using ralo_test::Reply;

// An MCP endpoint at /mcp on a loopback server, with optional OAuth metadata.
struct FakeHttpMcp {
    LoopbackServer server;
    // Whether the authorisation server's metadata names its issuer.
    bool metadata_has_issuer = true;
    // Raised in answer() and read by the test body; atomic so that the two may be on different
    // threads.
    std::atomic<int> token_requests{0};
    // Extra headers of the initialize answer.
    std::vector<std::pair<std::string, std::string>> initialize_headers;
    // The events of the tools/list answer, by request id; the usual answer
    // when unset.
    std::function<std::vector<std::string>(const std::string& id)> tools_list_events;

    FakeHttpMcp() {
        // The handler captures this, so the fixture must stay where it was built. It is installed
        // in the constructor body, once the fields answer() reads have been initialised.
        server.set_handler([this](const RecordedRequest& r) { return answer(r); });
    }

    // Leaves out metadata, token and DELETE requests, so indexes into the result follow the
    // JSON-RPC messages alone.
    std::vector<RecordedRequest> mcp_posts() const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests()) {
            if (r.target == "/mcp" && r.method == "POST") out.push_back(r);
        }
        return out;
    }

    Reply answer(const RecordedRequest& r) {
        // The first step of OAuth discovery: it names /auth as the authorisation server, whose own
        // metadata is then found under the well-known path with /auth appended.
        if (r.target == "/.well-known/oauth-protected-resource/mcp") {
            return Reply::json(200, R"({"resource": ")" + server.url("/mcp") + R"(", "authorization_servers": [")" +
                                        server.url("/auth") + "\"]}");
        }
        if (r.target == "/.well-known/oauth-authorization-server/auth") {
            const std::string issuer = metadata_has_issuer ? R"("issuer": ")" + server.url("/auth") + "\", " : "";
            return Reply::json(200, "{" + issuer + R"("token_endpoint": ")" + server.url("/token") + "\"}");
        }
        if (r.target == "/token") {
            ++token_requests;
            // Carries no refresh token, which lets the refresh test check that the stored one is
            // kept.
            return Reply::json(200, R"({"access_token": "at-fresh", "token_type": "Bearer", "expires_in": 3600})");
        }
        if (r.target != "/mcp") return Reply::text(404, "not found");
        // Answered before the body is parsed, because the JSON-RPC handling below needs a message
        // with a method.
        if (r.method == "DELETE") return Reply::text(200, "");
        const auto msg = rj::parse(r.body);
        const std::string method = msg["method"].get<std::string>();
        // A message without an id is a notification, which gets 202 and no JSON-RPC answer.
        if (!msg.contains("id")) return Reply(202);
        // Kept as JSON text so that it can be pasted back unchanged, whether the id is a number or
        // a quoted string.
        const std::string id = rj::to_compact(msg["id"]);
        if (method == "initialize") {
            auto reply = Reply::json(200, R"({"jsonrpc":"2.0","id":)" + id +
                                              R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})");
            bool session_id = false;
            for (const auto& [name, value] : initialize_headers) {
                reply.header(name, value);
                session_id = session_id || name == "mcp-session-id";
            }
            // The default session id is added only when the test did not supply one, so a test's
            // bad id is the only one the client sees.
            if (!session_id) reply.header("mcp-session-id", "sess-1");
            return reply;
        }
        // Has to precede the usual tools/list answer, which would otherwise hide the override.
        if (method == "tools/list" && tools_list_events) return Reply::sse(tools_list_events(id));
        if (method == "tools/list") {
            // A notification comes ahead of the answer, so the client has to read past it to the
            // event with the matching id.
            return Reply::sse({R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})",
                               "data: {\"jsonrpc\":\"2.0\",\"id\":" + id +
                                   R"(,"result":{"tools":[{"name":"remote","inputSchema":{"type":"object"}}]}})"});
        }
        // Sends no response head, which keeps the call in flight until the client gives up.
        if (method == "tools/call" && msg["params"]["name"] == "hang") return Reply(200).stall_before_head();
        // Other methods, including calls to any tool but "hang", get this fixed error. Tests use
        // it as proof that a request went through and was answered.
        return Reply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"nope"}})");
    }
};

// Here entry is the JSON text of one server object, spliced in under the name "web". The
// credential path matches the one the OAuth tests open themselves.
manager::McpManager http_manager(const TempDirs& d, const std::string& entry) {
    config::LoadedConfig loaded;
    loaded.config = config::read_config(rj::parse(R"({"mcpServers": {"web": )" + entry + "}}"));
    return manager::McpManager::with_paths(std::move(loaded), d.home / "cache.json", d.home / "mcp-oauth.json");
}

std::string run_error(const tool::McpTool& t, const char* args) {
    try {
        ralo_runtime::block_on(t.execute("id", rj::parse(args), {}, {}));
    } catch (const ralo_runtime::Error& e) {
        return e.message();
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
    // Four posts for two tool calls show that the connection was reused; a second handshake would
    // have added more.
    ASSERT_EQ(posts.size(), 4u);  // initialize, initialized, tools/list, tools/call
    for (const auto& p : posts) {
        EXPECT_EQ(p.header("authorization"), "Bearer secret-token");
        EXPECT_EQ(p.header("x-extra"), "1");
    }
    // The server assigns the session id in its initialize answer, so the first post cannot carry
    // one yet.
    EXPECT_FALSE(posts[0].header("mcp-session-id"));
    EXPECT_EQ(posts[2].header("mcp-session-id"), "sess-1");
    // The client offers 2025-11-25, the server settles on 2025-06-18, and later posts must name
    // the version the server chose.
    EXPECT_EQ(posts[2].header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(rj::parse(posts[0].body)["params"]["protocolVersion"], "2025-11-25");
}

TEST(McpHttp, CancelledCallLeavesTheSession) {
    TempDirs d;
    FakeHttpMcp fake;
    const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + R"(", "lifecycle": "persistent"})"));
    ralo_runtime::CancellationToken token;
    // Waits until the server has recorded the "hang" request before cancelling, so the cancel
    // meets a call in flight rather than one still being set up.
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
        // Records the failure without leaving the test, so the thread is still joined below.
        ADD_FAILURE() << "the call finished";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "MCP tool call cancelled");
    }
    canceller.join();
    // The same tool still gets a normal answer after the cancelled call.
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
        // Even rounds call the stalling tool and odd rounds the quick one, so both kinds meet
        // short and long delays.
        const bool stall = round % 2 == 0;
        ralo_runtime::CancellationToken token;
        // Token and round are captured by value; the copied token still cancels the call that was
        // given the original.
        std::thread canceller([token, round] {
            // The delay grows by 150 microseconds a round, from 0 in round 0 to 3450 in round 23.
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
            outcome = e.message();
        }
        canceller.join();
        // A stalled call has no answer to return, so cancellation is its one valid end. A quick
        // call may win or lose the race, so both outcomes pass.
        if (stall)
            EXPECT_EQ(outcome, "MCP tool call cancelled") << "round " << round;
        else
            EXPECT_TRUE(outcome == "MCP tool call cancelled" || outcome == "MCP error -32601: nope")
                << "round " << round << ": " << outcome;
    }
    EXPECT_EQ(run_error(t, R"({"action": "call", "server": "web", "name": "x"})"), "MCP error -32601: nope");
}

TEST(McpHttp, ServerErrorStatusFailsTheConnection) {
    TempDirs d;
    LoopbackServer server;
    // Every request gets 500, so the connection fails on its first exchange. The expected error
    // gives the status line's text and not the body "boom".
    server.set_handler([](const RecordedRequest&) { return Reply::text(500, "boom"); });
    const tool::McpTool t(http_manager(d, R"({"url": ")" + server.url("/mcp") + "\"}"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), "MCP server answered HTTP 500 Internal Server Error");
}

// Builds credentials that hold an access token and a refresh token. The issuer is recorded as
// given, and nullopt stands for an entry that never noted one.
oauth::StoredCredentials stored(const std::string& client_id, const std::optional<std::string>& issuer,
                                bool expired = false) {
    oauth::StoredCredentials c;
    c.client_id = client_id;
    oauth::TokenResponse t;
    t.access_token = "at-stored";
    t.token_type = "bearer";
    t.refresh_token = "rt-stored";
    // Received at 1 with a lifetime of 10, the token ran out at 11, long before any present clock
    // time. Otherwise both fields keep their defaults.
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
    // The issuer equals the one in the fake's metadata; LoginNeeded covers what happens when they
    // differ.
    store.save(stored("client", fake.server.url("/auth")));
    // A fixed bearerToken is configured as well, to show that "auth": "oauth" takes precedence
    // over it.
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
    // An empty "oauth" object is enough to turn OAuth on, without "auth": "oauth".
    const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "oauth": {}})"));
    ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
    // The first post already carries the new token, so the refresh happened before any MCP request
    // and not in reaction to a refusal.
    EXPECT_EQ(fake.mcp_posts().at(0).header("authorization"), "Bearer at-fresh");
    EXPECT_EQ(fake.token_requests.load(), 1);
    const auto saved = store.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token_response->access_token, "at-fresh");
    // The token answer had no refresh token, so the old one must survive the save; losing it would
    // force a login at the next expiry.
    EXPECT_EQ(saved->token_response->refresh_token, "rt-stored");
}

TEST(McpOAuth, LoginNeeded) {
    const std::string login = "MCP server `web` needs OAuth login. Run `ralo mcp login web`";
    {
        // No entry, and an entry without tokens: nothing is requested.
        TempDirs d;
        FakeHttpMcp fake;
        const std::string url = fake.server.url("/mcp");
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        // Written through a separate store on the same file, and picked up by the tool that has
        // already failed once.
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url)
            .save(oauth::StoredCredentials{"client", std::nullopt, {}, std::nullopt, std::nullopt});
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        // Covers the metadata paths too: without a token the client does not even start discovery.
        EXPECT_TRUE(fake.server.requests().empty());
        // An entry saved for another URL is dropped.
        oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url + "/").save(stored("client", std::nullopt));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login);
        EXPECT_TRUE(oauth::FileCredentialStore(d.home / "mcp-oauth.json", "web", url).read().servers.empty());
    }
    // The stored issuer differs from the one the metadata now names, so the tokens cannot be used.
    // Whether the entry survives depends on the client id: an https URL with a real path is kept,
    // while a plain id, an http URL and an https URL with just "/" are dropped.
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
        FakeHttpMcp fake;
        const std::string url = fake.server.url("/mcp");
        const oauth::FileCredentialStore store(d.home / "mcp-oauth.json", "web", url);
        // The fake's metadata names its own /auth URL as issuer, so this value forces the
        // mismatch.
        store.save(stored(c.client_id, std::string("https://old-issuer.example")));
        const tool::McpTool t(http_manager(d, R"({"url": ")" + url + R"(", "auth": "oauth"})"));
        EXPECT_EQ(run_error(t, R"({"action": "list"})"), login) << c.client_id;
        const auto after = store.read();
        EXPECT_EQ(after.servers.count("web"), c.kept ? 1u : 0u) << c.client_id;
        // What is kept is the client id alone: tokens and scopes granted by the old issuer are
        // cleared, and the entry is tied to the new one.
        if (c.kept) {
            const auto& kept = after.servers.at("web").credentials;
            EXPECT_FALSE(kept.token_response);
            EXPECT_TRUE(kept.granted_scopes.empty());
            EXPECT_EQ(kept.issuer, fake.server.url("/auth"));
        }
    }
}

TEST(McpOAuth, MetadataWithoutIssuer) {
    // The same metadata is refused by default and accepted with the skip option, where the stored
    // token then lets the listing succeed.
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

TEST(McpOAuth, BadUrlFailsBeforeTheStore) {
    TempDirs d;
    // The URL has no scheme, so setting up OAuth fails before any request could be made.
    const tool::McpTool t(http_manager(d, R"({"url": "mcp.example", "auth": "oauth"})"));
    EXPECT_EQ(run_error(t, R"({"action": "list"})"), "create MCP OAuth manager");
    // The missing lock file shows that the credential store was not touched.
    EXPECT_FALSE(std::filesystem::exists(d.home / "mcp-oauth.json.lock"));
}

TEST(McpHttp, HeadersTheClientCannotUseFailTheConnect) {
    struct Case {
        std::string name, value, error;
    };
    // The first two ids contain control characters, 0x01 and 0x7f. The third header is 150 * 1024
    // = 153600 bytes, over the limit of 102400 named in the error.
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
    // 200 nested arrays, closed properly, so the text is valid JSON and the depth alone is at
    // fault.
    const std::string deep = R"({"jsonrpc":"2.0","id":ID,"result":)" + std::string(200, '[') + std::string(200, ']') + "}";
    std::string endless;
    // Builds 66 data lines of 1 MiB each, joined by single newlines. A blank line would end the
    // event, so the client sees one event of more than 66 MiB.
    for (int i = 0; i < 66; ++i) endless += (i ? "\ndata: " : "data: ") + std::string(std::size_t{1} << 20, 'e');
    struct Case {
        std::vector<std::string> events;  // "ID" stands for the request's id
        std::string outcome;              // the listed tool, or the error
    };
    // In the first and last case a good answer follows the bad event. The client reaches it after
    // the broken JSON but not after the oversized event, which ends the call.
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
                // Searches from the start after each replacement, so the loop ends only if the
                // id's own text does not contain "ID".
                for (auto at = e.find("ID"); at != std::string::npos; at = e.find("ID")) e.replace(at, 2, id);
                events.push_back(std::move(e));
            }
            return events;
        };
        const tool::McpTool t(http_manager(d, R"({"url": ")" + fake.server.url("/mcp") + "\"}"));
        std::string outcome;
        try {
            const auto listed = ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "list"})"), {}, {}));
            // On success the outcome is the name of the first listed tool, so one string can be
            // compared with either a name or an error.
            outcome = listed.details.at(0)["name"].get<std::string>();
        } catch (const ralo_runtime::Error& e) {
            outcome = e.message();
        }
        // The label is cut to 60 characters, because the oversized event would otherwise be
        // printed whole.
        EXPECT_EQ(outcome, c.outcome) << c.events[0].substr(0, 60);
    }
}

}  // namespace
}  // namespace mcp_http_test
