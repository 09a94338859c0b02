// The token refresh flows of each provider against a loopback server: the
// request each one sends, the credential it builds (and what it keeps of the
// old one), and its failure texts.

#include <gtest/gtest.h>

#include "auth_flow_support.hpp"
#include "ralo_ai/auth/github_copilot.hpp"
#include "ralo_ai/auth/meta.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/auth/refresh.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

namespace auth_refresh_flows_test {
namespace {

using namespace ralo_ai::auth;
using ralo_ai::auth_flow_testing::FlowTest;
using ralo_ai::auth_flow_testing::test_jwt;
using ralo_test::Reply;

// The values differ from those in the replies, so a test can tell what a flow kept from what it
// replaced. The expiry of 1 ms after the epoch is long past, and the spaces around the client id
// show whether a flow trims it before sending.
OAuthCredential stored_credential() {
    OAuthCredential c;
    c.access = "old-access";
    c.refresh = "old-refresh";
    c.expires = 1;
    c.account_id = "acct-old";
    c.client_id = "  issued-client  ";
    c.available_model_ids = std::vector<std::string>{"m1"};
    return c;
}

// Calls the flow directly and blocks until it ends, so no credential file takes part; the caller
// gets the new credential as the flow built it.
OAuthCredential refresh_now(const std::string& provider, OAuthCredential c = stored_credential()) {
    return ralo_runtime::block_on(run_refresh_flow(provider, std::move(c)));
}

// Turns a failure into its text so that a table can compare it. A flow that succeeds gives "<no
// error>", which matches no expected text, and an exception of another type passes through and
// fails the test.
std::string refresh_error(const std::string& provider, OAuthCredential c = stored_credential()) {
    try {
        refresh_now(provider, std::move(c));
    } catch (const ralo_runtime::Error& e) {
        return e.message();
    }
    return "<no error>";
}

// The account id sits inside the token's payload. The Codex flow has to read it there, and the
// stored "acct-old" must give way to it.
const std::string kCodexAccess =
    test_jwt(R"({"https://api.openai.com/auth": {"chatgpt_account_id": "acct-new"}})");

struct FlowCase {
    std::string provider;
    Reply reply;
    std::string target;        // path of the request
    std::string content_type;  // of the request body
    std::string body;          // the request body
    std::string access;        // of the new credential
    // Equals the stored "old-refresh" where the reply brings no usable new one.
    std::string refresh;
    // Lifetime in milliseconds less the margin a provider's flow takes off. For Anthropic 3600 s
    // gives 3600000 - 300000 = 3300000, so the credential counts as expired five minutes early;
    // Codex and Kimi rows take off nothing.
    int64_t expires_offset_ms;  // expected expiry minus now (approximate)
    std::string account_id;
    // Set only in the row whose flow carries the stored client id over; nullopt elsewhere shows
    // that it is dropped.
    std::optional<std::string> client_id;
    std::optional<std::vector<std::string>> model_ids;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in its
// output, instead of dumping the bytes of the struct.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.provider; }

class Flows : public FlowTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(Flows, RequestAndNewCredential) {
    const FlowCase& c = GetParam();
    // The extra slashes check that the flow strips them: the Kimi row still expects the target
    // "/api/oauth/token" with a single leading slash.
    home.env().set("KIMI_CODE_OAUTH_HOST", server.url("///"));
    home.env().set("QUARLE_GATEWAY", server.url("/"));
    server.enqueue(c.reply);
    // The flow reads the clock somewhere between the two samples, so the expected expiry lies
    // between them plus the offset. This bounds it exactly without depending on how fast the
    // machine is.
    const int64_t before = now_ms();
    const OAuthCredential got = refresh_now(c.provider);
    const int64_t after = now_ms();
    const auto requests = server.requests();
    // An assertion that stops the test, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("content-type"), c.content_type);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(got.type, "oauth");
    EXPECT_EQ(got.access, c.access);
    EXPECT_EQ(got.refresh, c.refresh);
    // Cursor's expiry comes from the token's "exp" claim and not from the clock: 1700000000 s is
    // 1700000000000 ms, less 300000 ms gives 1699999700000.
    if (c.provider == "cursor") {
        EXPECT_EQ(got.expires, 1699999700000);
    } else {
        EXPECT_GE(got.expires, before + c.expires_offset_ms);
        EXPECT_LE(got.expires, after + c.expires_offset_ms);
    }
    EXPECT_EQ(got.account_id, c.account_id);
    EXPECT_EQ(got.client_id, c.client_id);
    EXPECT_EQ(got.available_model_ids, c.model_ids);
}

// Left without its closing brace so that a row can append further fields; each use has to add the
// "}" itself.
const std::string kToken = R"({"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600)";

// Several rows check fallbacks. The xAI reply has neither refresh token nor lifetime, so the old
// refresh token stays and 3600 s is assumed. Quarle's fractional 1.5 is not taken as a lifetime
// either and also gives 3600 s, less a minute. Meta's minted key gets 86400000 ms, one day.
// Cursor's empty refresh token counts as absent, and its flow is the one here that keeps the
// stored account id and model ids. The OpenAI row sends the stored client id with its spaces,
// encoded as "++issued-client++".
INSTANTIATE_TEST_SUITE_P(
    Providers, Flows,
    ::testing::Values(
        FlowCase{"openai-codex",
                 Reply::json(200, R"({"access_token": ")" + kCodexAccess +
                                      R"(", "refresh_token": "r2", "expires_in": 60, "id_token": null})"),
                 "/oauth/token", "application/x-www-form-urlencoded",
                 "grant_type=refresh_token&refresh_token=old-refresh&client_id=app_codexclientid000000000000",
                 kCodexAccess, "r2", 60000, "acct-new", std::nullopt, std::nullopt},
        FlowCase{"openai",
                 Reply::json(200, kToken + R"(, "scope": "openid chatgpt.tokens.use.direct"})"),
                 "/api/accounts/oauth/token", "application/x-www-form-urlencoded",
                 "grant_type=refresh_token&refresh_token=old-refresh&client_id=++issued-client++&resource=https%3A%2F%"
                 "2Fapi.openai.com%2Fv1",
                 "new-access", "new-refresh", 3600000 - 180000, "", "  issued-client  ", std::nullopt},
        FlowCase{"anthropic", Reply::json(200, kToken + R"(, "scope": "x", "token_type": "bearer"})"),
                 "/v1/oauth/token", "application/json",
                 R"({"grant_type":"refresh_token","client_id":"anthropic-client-id","refresh_token":"old-refresh"})",
                 "new-access", "new-refresh", 3600000 - 300000, "", std::nullopt, std::nullopt},
        FlowCase{"xai", Reply::json(200, R"({"access_token": "new-access"})"), "/oauth2/token",
                 "application/x-www-form-urlencoded",
                 "grant_type=refresh_token&client_id=00000000-0000-4000-8000-00000000000x&refresh_token=old-refresh",
                 "new-access", "old-refresh", 3600000 - 300000, "", std::nullopt, std::nullopt},
        FlowCase{"kimi-coding", Reply::json(200, kToken + "}"), "/api/oauth/token",
                 "application/x-www-form-urlencoded",
                 "client_id=00000000-0000-4000-8000-00000000000k&grant_type=refresh_token&refresh_token=old-refresh",
                 "new-access", "new-refresh", 3600000, "", std::nullopt, std::nullopt},
        FlowCase{"quarle", Reply::json(200, R"({"access_token": "new-access", "refresh_token": "new-refresh",
                 "expires_in": 1.5})"), "/v1/oauth/token", "application/x-www-form-urlencoded",
                 "grant_type=refresh_token&client_id=vesk-gateway&refresh_token=old-refresh", "new-access",
                 "new-refresh", 3600000 - 60000, "", std::nullopt, std::nullopt},
        FlowCase{"meta", Reply::json(200, R"({"api_key": "minted"})"), "/muse-code/key", "application/json", "{}",
                 "minted", "old-refresh", 86400000, "", std::nullopt, std::nullopt},
        FlowCase{"cursor",
                 Reply::json(200, R"({"accessToken": ")" + test_jwt(R"({"exp": 1700000000})") +
                                      R"(", "refreshToken": ""})"),
                 "/auth/exchange_user_api_key", "application/json", "{}", test_jwt(R"({"exp": 1700000000})"),
                 "old-refresh", 0, "acct-old", std::nullopt, std::vector<std::string>{"m1"}}),
    [](const auto& info) {
        std::string name = info.param.provider;
        // GoogleTest allows only letters, digits and underscores in these names, so "kimi-coding"
        // becomes "kimi_coding". The names must also stay distinct after the replacement.
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

TEST_F(FlowTest, FailureTexts) {
    home.env().set("QUARLE_GATEWAY", server.url());
    home.env().set("KIMI_CODE_OAUTH_HOST", server.url());
    struct Case {
        std::string provider;
        // One reply for each request the flow is expected to make; more than one only where it
        // retries.
        std::vector<Reply> replies;
        std::string want;
    };
    // The rows fix where each flow draws its lines. A lifetime must be a JSON integer for Codex,
    // Anthropic and Kimi: "1", 3600.5 and 3600.0 are all refused. The OpenAI scope has to match as
    // a whole word, so "chatgpt.tokens.use.directly" does not do. For Kimi, "invalid_grant" in the
    // body outweighs the status 500 and ends the flow at once, while four answers of 503 use up
    // its attempts. Meta's set-up address is shown only in its normalised form and is left out
    // when its scheme is not accepted.
    const std::vector<Case> cases = {
        {"openai-codex", {Reply::json(400, R"({"error": "x"})")}, "OpenAI Codex token refresh failed (400 Bad Request)"},
        {"openai-codex", {Reply::json(200, R"({"access_token": "a", "refresh_token": "r", "expires_in": "1"})")},
         "OpenAI Codex token refresh response has invalid fields"},
        {"openai-codex", {Reply::json(200, R"({"access_token": "opaque", "refresh_token": "r", "expires_in": 5})")},
         "OpenAI Codex token has no ChatGPT account ID"},
        {"openai", {Reply::json(200, kToken + R"(, "scope": "chatgpt.tokens.use.directly"})")},
         "ChatGPT login did not grant direct token use. The chatgpt.tokens.use.direct scope is required. Run `ralo "
         "login openai` and approve this scope."},
        {"openai", {Reply::json(200, R"({"access_token": " ", "refresh_token": "r", "expires_in": 5})")},
         "OpenAI login returned an invalid token. Non-empty access and refresh tokens and a positive expiry are "
         "required. Run login again."},
        {"anthropic", {Reply::json(401, "{}")}, "Anthropic token refresh failed (401 Unauthorized)"},
        {"anthropic", {Reply::json(200, R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600.5})")},
         "Anthropic token refresh response has invalid fields"},
        {"xai", {Reply::json(429, "{}")}, "xAI token refresh failed (HTTP 429 Too Many Requests)"},
        {"xai", {Reply::text(200, "<html>")}, "xAI OAuth returned invalid JSON"},
        {"kimi-coding", {Reply::json(500, R"({"error": "invalid_grant"})")}, "Kimi Code token refresh is unauthorized"},
        {"kimi-coding", {Reply::text(502, "<html>")}, "Kimi Code OAuth returned invalid JSON"},
        {"kimi-coding", {Reply::json(404, "{}")}, "Kimi Code token refresh failed (HTTP 404 Not Found)"},
        {"kimi-coding", {Reply::json(200, R"({"access_token": "", "refresh_token": "r", "expires_in": 5})")},
         "Kimi Code OAuth response has no access_token"},
        {"kimi-coding", {Reply::json(200, R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600.0})")},
         "Kimi Code OAuth response has no expires_in"},
        {"kimi-coding", {Reply::json(503, "{}"), Reply::json(503, "{}"), Reply::json(503, "{}"), Reply::json(503, "{}")},
         "Kimi Code token refresh failed after retries"},
        {"quarle", {Reply::json(400, R"({"error": "invalid_grant", "error_description": "D"})")},
         "Quarle OAuth failed (HTTP 400 Bad Request): D"},
        {"quarle", {Reply::text(502, "<html>")}, "Quarle OAuth failed (HTTP 502 Bad Gateway): unknown error"},
        {"quarle", {Reply::json(200, R"({"access_token": "a"})")},
         "Quarle OAuth failed (HTTP 200 OK): Quarle OAuth response has no refresh_token"},
        {"meta", {Reply::json(401, R"({"detail": " ", "message": "gone"})")},
         "Meta session expired (HTTP 401 Unauthorized). Run `/login meta` to sign in again: gone"},
        {"meta", {Reply::text(500, "<html>")}, "Meta API key mint failed (HTTP 500 Internal Server Error)"},
        {"meta", {Reply::json(200, R"({"api_key": "", "action_url": "HTTPS://Setup.Example"})")},
         "Meta did not issue an API key. Complete setup at https://setup.example/"},
        {"meta", {Reply::json(200, R"({"action_url": "ftp://setup.example"})")}, "Meta did not issue an API key."},
        {"cursor", {Reply::json(401, "{}")}, "Cursor token refresh returned HTTP 401 Unauthorized"},
        {"cursor", {Reply::text(200, "not json")}, "Cursor token refresh returned no access token"},
    };
    for (const auto& c : cases) {
        // The number of replies must equal the number of requests the row causes. One left in the
        // queue would answer the next row and shift all the results after it.
        for (const auto& reply : c.replies) server.enqueue(reply);
        const std::string got = refresh_error(c.provider);
        EXPECT_EQ(got, c.want) << c.provider;
        // Error texts may end up in logs or on screen, so the refresh token must not appear in
        // them.
        EXPECT_EQ(got.find("old-refresh"), std::string::npos);
    }

    OAuthCredential no_client = stored_credential();
    // A blank client id is treated as none at all.
    no_client.client_id = " ";
    // Taken before the two refusals below; the unchanged count at the end proves that both happen
    // before anything is sent.
    const auto before = server.requests().size();
    EXPECT_EQ(refresh_error("openai", no_client),
              "Stored ChatGPT login has no issued client ID. A valid client ID is required. Run `ralo login openai` "
              "again.");
    // This value stands for an id that the build did not fill in, and the flow refuses to run with
    // it.
    ralo_ai::auth::testing::override_client_id("XAI_OAUTH_CLIENT_ID", "UNSET_XAI_OAUTH_CLIENT_ID");
    EXPECT_EQ(refresh_error("xai"), "xAI OAuth client ID is not configured in this build");
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(FlowTest, KimiRetriesWithGrowingPauses) {
    home.env().set("KIMI_CODE_OAUTH_HOST", server.url());
    for (int i = 0; i < 3; ++i) server.enqueue(Reply::json(503, "{}"));
    server.enqueue(Reply::json(200, kToken + "}"));
    // The steady clock is used because a change of the system time must not affect the measured
    // span. Only a lower bound is checked, since a busy machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refresh_now("kimi-coding").access, "new-access");
    // Pauses of 1, 2 and 4 units (10 ms each here) before attempts 2 to 4.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(70));
    // The first attempt and three retries; the fourth reply is the one that succeeds.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(FlowTest, StalledEndpointHitsTheDeadline) {
    // Short enough to keep the test quick. The message shows the deadline in seconds, so 300 ms
    // reads as 0.3.
    ralo_ai::auth::testing::set_refresh_deadline(std::chrono::milliseconds(300));
    // The connection is accepted but not even the response head arrives, so nothing except the
    // deadline can end the refresh.
    server.enqueue(Reply(200).stall_before_head());
    EXPECT_EQ(refresh_error("anthropic"), "anthropic token refresh timed out after 0.3 seconds");
    // Lets the held reply go, so the server is not still stalled when the fixture is torn down.
    server.release();
}

TEST_F(FlowTest, CopilotExchangeAndModelSync) {
    // The "proxy-ep" field decides where the model request goes: "proxy.proxy-host.example"
    // becomes "api.proxy-host.example", which the second request's host header confirms below.
    const std::string token = "tid=1;exp=2;proxy-ep=proxy.proxy-host.example;x=y";
    server.enqueue(Reply::json(200, R"({"token": ")" + token + R"(", "expires_at": 1700000000})"));
    // Of these six entries only "alpha" and "zeta" remain. The one without tool calls, the one
    // disabled by policy and the one whose id is not a string are dropped, the repeated "alpha" is
    // kept once, and the result is sorted.
    server.enqueue(Reply::json(200, R"({"data": [
        {"id": "zeta", "model_picker_enabled": true, "policy": {"state": "enabled"}},
        {"id": "no-tools", "model_picker_enabled": true, "capabilities": {"supports": {"tool_calls": false}}},
        {"id": "alpha", "model_picker_enabled": true},
        {"id": "off", "model_picker_enabled": true, "policy": {"state": "disabled"}},
        {"id": "alpha", "model_picker_enabled": true},
        {"id": 5}]})"));
    OAuthCredential stored = stored_credential();
    // An empty account id selects the public GitHub host instead of an enterprise domain.
    stored.account_id = "";
    const OAuthCredential got = refresh_now("github-copilot", stored);
    EXPECT_EQ(got.access, token);
    // The refresh value is the long-lived token that is sent as the bearer of the exchange. The
    // reply has no replacement for it, so it must survive unchanged.
    EXPECT_EQ(got.refresh, "old-refresh");
    // "expires_at" is an absolute time in seconds: 1700000000 * 1000 less 300000 ms.
    EXPECT_EQ(got.expires, 1699999700000);
    EXPECT_EQ(got.account_id, "");
    EXPECT_EQ(got.client_id, std::nullopt);
    EXPECT_EQ(got.available_model_ids, (std::vector<std::string>{"alpha", "zeta"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/copilot_internal/v2/token");
    EXPECT_EQ(requests[0].header("host"), "api.github.com");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer old-refresh");
    EXPECT_EQ(requests[0].header("copilot-integration-id"), "vscode-chat");
    EXPECT_EQ(requests[1].target, "/models");
    EXPECT_EQ(requests[1].header("host"), "api.proxy-host.example");
    EXPECT_EQ(requests[1].header("x-github-api-version"), "2026-06-01");

    // An enterprise domain is used and kept; a domain that is no bare host
    // name is refused before anything is sent.
    server.enqueue(Reply::json(200, R"({"token": "t", "expires_at": 5})"));
    server.enqueue(Reply::json(200, R"({"data": []})"));
    stored.account_id = "ghe.example";
    const OAuthCredential ghe = refresh_now("github-copilot", stored);
    EXPECT_EQ(ghe.account_id, "ghe.example");
    // An empty list from the server replaces the stored "m1" and is kept as an empty vector, not
    // as nullopt.
    EXPECT_EQ(ghe.available_model_ids, std::vector<std::string>{});
    EXPECT_EQ(server.requests().back().header("host"), "copilot-api.ghe.example");
    for (const std::string bad : {"evil.example/path", "user@evil.example", "evil.example:8443", ""}) {
        stored.account_id = bad;
        if (bad.empty()) continue;
        EXPECT_EQ(refresh_error("github-copilot", stored), "GitHub Copilot account domain is not a host name") << bad;
    }
    // Two requests for each of the two exchanges; the refused domains added none.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(CopilotCatalog, DecisionAndBaseUrl) {
    using namespace ralo_ai::auth::github_copilot;
    // In all three entries the picker flag is off, so the policy state alone tells them apart.
    const Json response = Json::parse(R"({"data": [
        {"id": "a", "model_picker_enabled": false, "policy": {"state": "enabled"}},
        {"id": "b", "model_picker_enabled": false, "policy": {"state": "unconfigured"}},
        {"id": "c", "model_picker_enabled": false, "policy": {"state": "unconfigured"}}]})");
    // With the flag true, the policy "enabled" is enough to make "a" available. "b" and "c" are
    // both unconfigured, but only "b" is in the list passed in, so only it is to be enabled.
    const Catalog individual = parse_model_catalog(response, true, {"b"});
    EXPECT_EQ(individual.available, std::vector<std::string>{"a"});
    EXPECT_EQ(individual.to_enable, std::vector<std::string>{"b"});
    // With the flag false the same response yields nothing: the policy state does not make up for
    // the picker flag, and no model is put forward for enabling.
    const Catalog business = parse_model_catalog(response, false, {"b"});
    EXPECT_TRUE(business.available.empty());
    EXPECT_TRUE(business.to_enable.empty());
    // A response without "data" is an error and not an empty catalog, which would look like an
    // account without models.
    EXPECT_THROW(parse_model_catalog(Json::parse("{}"), true, {}), ralo_runtime::Error);

    // The first "proxy-ep" field wins over the second, and "proxy." within its host turns into
    // "api.".
    EXPECT_EQ(copilot_base_url("a=b;proxy-ep=x.proxy.example;proxy-ep=second", std::nullopt), "https://x.api.example");
    // The field name must match exactly up to the "=", so neither of these similar fields counts
    // and the default host is used.
    EXPECT_EQ(copilot_base_url("proxy-ep:x;proxy-epx=y", std::nullopt), "https://api.individual.githubcopilot.com");
    EXPECT_EQ(copilot_base_url("t", std::string("ghe.example")), "https://copilot-api.ghe.example");
    // A proxy host that is not a bare name is not trusted.
    EXPECT_EQ(copilot_base_url("proxy-ep=evil.example/x", std::nullopt), "https://api.individual.githubcopilot.com");
    // An empty endpoint is treated like a missing one.
    EXPECT_EQ(copilot_base_url("proxy-ep=", std::nullopt), "https://api.individual.githubcopilot.com");
}

TEST_F(FlowTest, CopilotPolicyRetriesWithinItsBudget) {
    using namespace ralo_ai::auth::github_copilot;
    // The header gives a fraction of a second, 50 ms, which keeps the pause short. The first two
    // replies belong to the first call, which succeeds on its second attempt.
    server.enqueue(Reply(429).header("retry-after", "0.05"));
    server.enqueue(Reply(204));
    // These three go to the second call, which gives up after its third 429 and reports the limit
    // as an outcome instead of throwing.
    server.enqueue(Reply(429));
    server.enqueue(Reply(429));
    server.enqueue(Reply(429));
    const std::string base = "https://api.individual.githubcopilot.com";
    ralo_runtime::CancellationToken cancel;
    EXPECT_EQ(ralo_runtime::block_on(enable_account_model(base, "tok", "a/b c", cancel)), PolicyOutcome::enabled);
    EXPECT_EQ(ralo_runtime::block_on(enable_account_model(base, "tok", "x", cancel)), PolicyOutcome::rate_limited);
    const auto requests = server.requests();
    // Two requests from the first call and three from the second, so neither made an attempt
    // beyond its replies.
    ASSERT_EQ(requests.size(), 5u);
    // The model id has to stay one path segment: its slash becomes %2F, as a bare one would split
    // the path, and its space becomes a plus.
    EXPECT_EQ(requests[0].target, "/models/a%2Fb+c/policy");
    EXPECT_EQ(requests[0].body, R"({"state":"enabled"})");
    EXPECT_EQ(requests[0].header("openai-intent"), "chat-policy");
}

// The set-up URL of a Meta answer is read and printed the way a browser
// reads and prints an address.
TEST(MetaVerificationUrl, ReadAndPrintedAsABrowserDoes) {
    // The rows go from accepted addresses to refusals. A port is dropped only if it is the default
    // of its own scheme, so 443 vanishes from https but stays on http, where "0443" is printed as
    // 443. "%2E%2e" counts as "..", and it removes the segment before it. Tabs and newlines
    // vanish, while an inner space becomes %20. An address that can be read but has another scheme
    // is "untrusted"; one that cannot be read, such as a port of 65536 (the highest is 65535), is
    // "invalid".
    static const struct {
        const char* text;
        const char* want;  // the printed URL, or the refusal
    } cases[] = {
        {"https://Example.COM:443/a/../b", "https://example.com/b"},
        {"HTTPS://Setup.Example", "https://setup.example/"},
        {"http://h:80?q", "http://h/?q"},
        {"http://h:0443/", "http://h:443/"},
        {"https://h:/x/./y/%2E%2e/z", "https://h/x/z"},
        {"https://h/a/..", "https://h/"},
        {"https://h/a/.", "https://h/a/"},
        {" \x01https://h/a b\tc\n ", "https://h/a%20bc"},
        {"https://user:pw@H.example/\xC3\xA9?q=1 '2'#f g", "https://user:pw@h.example/%C3%A9?q=1%20%272%27#f%20g"},
        {"https://@h/", "https://h/"},
        {"https://[::1]:443/x", "https://[::1]/x"},
        {"ftp://setup.example/", "Meta returned an untrusted verification URL"},
        {"mailto:a@b.example", "Meta returned an untrusted verification URL"},
        {"https://", "Meta returned an invalid verification URL"},
        {"https://h:65536/", "Meta returned an invalid verification URL"},
        {"https://exa mple.com/", "Meta returned an invalid verification URL"},
        {"/setup", "Meta returned an invalid verification URL"},
        {"not a url", "Meta returned an invalid verification URL"},
    };
    for (const auto& c : cases) {
        std::string got;
        // A refusal goes into the same string as a printed address, so one comparison covers both
        // outcomes. A row that expects a refusal also fails if the address is accepted.
        try {
            got = meta::trusted_verification_url(c.text);
        } catch (const ralo_runtime::Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
}  // namespace auth_refresh_flows_test
