// Asynchronous resolution: the order of its sources, refresh on the way
// (one request for concurrent callers, the second look under the lock),
// imports, the Google and Microsoft Entra tokens, and several processes
// refreshing and rotating at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <set>

#include "auth_flow_support.hpp"
#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/auth/resolve.hpp"
#include "ralo_ai/auth/testing.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"

namespace auth_resolve_async_test {
namespace {

using namespace ralo_ai::auth;
using ralo_ai::auth_flow_testing::FlowTest;
using ralo_test::Reply;

// Waits, at most `limit`, until a reader closes the file `name` of the
// directory that `watch` (an inotify descriptor) watches for such closes.
bool read_closed(int watch, const std::string& name, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
        const ssize_t got = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; got > 0 && at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && name == event->name) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

class AsyncResolution : public FlowTest {
protected:
    AsyncResolution() {
        // Fake gcloud and az on PATH.
        bin = home.path() / "bin";
        std::filesystem::create_directories(bin);
        home.env().set("PATH", bin.string());
        for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_AUTHORITY_HOST",
                                 "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_LOCATION"}) {
            home.env().unset(name);
        }
    }
    void script(const std::string& name, const std::string& body) {
        const auto path = home.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    void store(const std::string& json) { home.write(".ralo/agent/auth.json", json); }
    static std::string oauth(const std::string& access, int64_t expires) {
        return R"({"type": "oauth", "access": ")" + access + R"(", "refresh": "rt", "expires": )" +
               std::to_string(expires) + "}";
    }
    static std::optional<ResolvedCredential> resolve(const std::string& provider, ConfiguredKeys keys = {}) {
        return ralo_runtime::block_on(resolve_credential_async(provider, std::move(keys)));
    }
    static std::string resolve_error(const std::string& provider, ConfiguredKeys keys = {}) {
        try {
            resolve(provider, std::move(keys));
        } catch (const ralo_runtime::Error& e) {
            return e.message();
        }
        return "<no error>";
    }
    std::filesystem::path bin;
};

std::optional<ResolvedCredential> cred(std::string secret, bool bearer) {
    return ResolvedCredential{std::move(secret), bearer};
}

const std::string kAnthropicToken = R"({"access_token": "fresh", "refresh_token": "rt2", "expires_in": 3600})";

TEST_F(AsyncResolution, SourcesInOrder) {
    script("gcloud", "echo '  gtoken \r'");
    // The refresh margin's edge (60 s before expiry) is held on a given clock
    // in auth_file_test; these rows stay clear of it by more than a loaded
    // machine takes from writing a row's expiry to the engine reading it.
    const int64_t now = now_ms();
    struct Case {
        std::string name;
        std::string stored;
        std::vector<std::pair<std::string, std::string>> env;
        ConfiguredKeys keys;
        std::string provider;
        std::optional<ResolvedCredential> want;
        int requests;  // token requests made
    };
    const std::vector<Case> cases = {
        {"stored empty key ends the search", R"({"openai": ""})", {{"OPENAI_API_KEY", "env"}}, {}, "openai",
         cred("", false), 0},
        {"token 10 min from expiry is used", R"({"anthropic": )" + oauth("still", now + 600000) + "}", {}, {},
         "anthropic", cred("still", false), 0},
        {"token 30 s from expiry is refreshed", R"({"anthropic": )" + oauth("stale", now + 30000) + "}", {}, {},
         "anthropic", cred("fresh", false), 1},
        {"expired token of another provider is sent as it is", R"({"openrouter": )" + oauth("stale", 1) + "}", {},
         {}, "openrouter", cred("stale", true), 0},
        {"ADC marker becomes a Google token", R"({"google-vertex": {"key": "google-application-default-credentials"}})",
         {}, {}, "google-vertex", cred("vertex-oauth:gtoken", false), 0},
        {"the marker as a plain key is a key", R"({"google-vertex": "google-application-default-credentials"})", {},
         {}, "google-vertex", cred("google-application-default-credentials", false), 0},
        {"environment", "{}", {{"GROQ_API_KEY", "g"}}, {{"groq", "cfg"}}, "groq", cred("g", false), 0},
        {"configured $VAR is passed on as written", "{}", {{"MY_VAR", "v"}}, {{"groq", "$MY_VAR"}}, "groq",
         cred("$MY_VAR", false), 0},
        {"nothing", "{}", {}, {}, "groq", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        store(c.stored);
        ralo_ai::testing::ScopedEnv env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        const auto before = server.requests().size();
        if (c.requests) server.enqueue(Reply::json(200, kAnthropicToken));
        EXPECT_EQ(resolve(c.provider, c.keys), c.want) << c.name;
        EXPECT_EQ(server.requests().size() - before, static_cast<std::size_t>(c.requests)) << c.name;
    }
    // The refreshed credential was stored; the next resolution sends nothing.
    store(R"({"anthropic": )" + oauth("stale", 1) + "}");
    server.enqueue(Reply::json(200, kAnthropicToken));
    EXPECT_EQ(resolve("anthropic"), cred("fresh", false));
    const auto stored = read_auth_file_at(home.auth_json()).at("anthropic");
    EXPECT_EQ(std::get<OAuthCredential>(stored.value).refresh, "rt2");
    const auto count = server.requests().size();
    EXPECT_EQ(resolve("anthropic"), cred("fresh", false));
    EXPECT_EQ(server.requests().size(), count);
}

TEST_F(AsyncResolution, GoogleApplicationDefaultCredentials) {
    store("{}");
    home.env().set("GOOGLE_CLOUD_PROJECT", "p");
    home.env().set("GOOGLE_CLOUD_LOCATION", "l");
    home.write(".config/gcloud/application_default_credentials.json", "{}");
    script("gcloud", "echo token; echo noise >&2");
    EXPECT_EQ(resolve("google-vertex", {{"google-vertex", "cfg"}}), cred("vertex-oauth:token", false));
    script("gcloud", "echo token; exit 1");
    EXPECT_EQ(resolve_error("google-vertex", {{"google-vertex", "cfg"}}), "gcloud could not create a Google access token");
    script("gcloud", "printf '  \\n'");
    EXPECT_EQ(resolve_error("google-vertex"), "gcloud returned an empty Google access token");
    std::filesystem::remove(bin / "gcloud");
    EXPECT_EQ(resolve_error("google-vertex"), "run gcloud for Google Application Default Credentials");
}

TEST_F(AsyncResolution, ImportsAUniqueCredentialOnce) {
    store("{}");
    home.write(".local/share/opencode/auth.json", R"({"groq": {"type": "api", "key": "imported"}})");
    EXPECT_EQ(resolve("groq", {{"groq", "cfg"}}), cred("imported", false));
    EXPECT_EQ(read_auth_file_at(home.auth_json()).at("groq"), (AuthEntry{AuthEntry::ApiKey{"imported"}}));
    // A source that vanished between discovery and import fails the call;
    // here the file is gone and nothing else serves "xai": configured key.
    EXPECT_EQ(resolve("xai", {{"xai", "cfg"}}), cred("cfg", false));
}

// Other agents' stores are looked at for a provider they may hold, and for
// no other: a model of a provider without importable credentials does not
// pay for the look at each call.
TEST_F(AsyncResolution, OtherAgentsAreLookedAtForProvidersTheyMayHold) {
    store("{}");
    const auto looks = home.path() / "keychain-looks";
    script("security", "echo look >> '" + looks.string() + "'\nexit 1");
    ralo_ai::auth::testing::set_keychain_program((bin / "security").string());
    struct Case {
        std::string provider;
        std::size_t looks;
    } cases[] = {{"groq", 1}, {"mock", 0}, {"my-gateway", 0}, {"anthropic", 1}};
    for (const auto& c : cases) {
        std::filesystem::remove(looks);
        EXPECT_EQ(resolve(c.provider, {{c.provider, "cfg"}}), cred("cfg", false)) << c.provider;
        std::size_t made = 0;
        if (std::filesystem::exists(looks)) made = ralo_ai::testing::read_file(looks).size() / std::string("look\n").size();
        EXPECT_EQ(made, c.looks) << c.provider;
    }
}

// The look at other agents' credentials blocks (here the keychain program
// waits for a lock the test holds) without holding a runtime worker: with
// more such looks in flight than there are workers, other tasks still run.
TEST_F(AsyncResolution, LooksAtOtherAgentsHoldNoRuntimeWorker) {
    store("{}");
    const auto lock_path = home.path() / "hold";
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    script("security", "/usr/bin/flock '" + lock_path.string() + "' /bin/true\nexit 1");
    ralo_ai::auth::testing::set_keychain_program((bin / "security").string());
    constexpr int kLooks = 17;  // more than the runtime has workers
    std::vector<ralo_runtime::JoinHandle<std::optional<ResolvedCredential>>> looks;
    for (int i = 0; i < kLooks; ++i) looks.push_back(ralo_runtime::spawn(resolve_credential_async("groq", {{"groq", "cfg"}})));

    // A task queued behind them must still run. Should it not (workers all
    // held), the lock is let go after a generous bound, so the test fails
    // instead of hanging.
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false, released_by_bound = false;
    std::thread bound([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran; })) {
            released_by_bound = true;
            ::flock(held, LOCK_UN);
        }
    });
    ralo_runtime::block_on([]() -> ralo_runtime::Task<void> { co_return; }());
    {
        std::lock_guard lock(mu);
        ran = true;
    }
    cv.notify_all();
    bound.join();
    EXPECT_FALSE(released_by_bound) << "a queued task waited for the looks to end";
    ::flock(held, LOCK_UN);
    for (auto& look : looks) EXPECT_EQ(ralo_runtime::block_on(look.join()), cred("cfg", false));
    ::close(held);
}

TEST_F(AsyncResolution, AnUnreadableCredentialFileIsNeverReplaced) {
    store("{broken");
    home.write(".local/share/opencode/auth.json", R"({"groq": {"type": "api", "key": "imported"}})");
    const std::string error = resolve_error("groq");
    EXPECT_NE(error.find(home.auth_json().string()), std::string::npos) << error;
    EXPECT_EQ(ralo_ai::testing::read_file(home.auth_json()), "{broken");
}

TEST_F(AsyncResolution, ConcurrentCallersMakeOneRequest) {
    store(R"({"anthropic": )" + oauth("stale", 1) + R"(, "keep": "k"})");
    server.enqueue(Reply::json(200, kAnthropicToken).delay(std::chrono::milliseconds(100)));
    std::vector<ralo_runtime::JoinHandle<std::optional<ResolvedCredential>>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(ralo_runtime::spawn(resolve_credential_async("anthropic", {})));
    for (auto& task : tasks) EXPECT_EQ(ralo_runtime::block_on(task.join()), cred("fresh", false));
    EXPECT_EQ(server.requests().size(), 1u);
    const AuthFile file = read_auth_file_at(home.auth_json());
    EXPECT_EQ(file.at("keep"), (AuthEntry{AuthEntry::ApiKey{"k"}}));
    EXPECT_EQ(std::get<OAuthCredential>(file.at("anthropic").value).access, "fresh");
}

TEST_F(AsyncResolution, SecondLookUnderTheLock) {
    // An xAI refresh waits behind a stalled Anthropic one; meanwhile its
    // entry is replaced by a key, which it then returns without a request.
    store(R"({"anthropic": )" + oauth("a", 1) + R"(, "xai": )" + oauth("x", 1) + "}");
    server.enqueue(Reply::json(200, kAnthropicToken).stall_before_head());
    auto first = ralo_runtime::spawn(resolve_credential_async("anthropic", {}));
    ASSERT_TRUE(server.wait_until([&] { return server.requests().size() == 1; }));
    // The same entries in a file of another size: the xAI look reads the
    // file itself (not what the first look left in the cache), and the
    // entry is replaced only once that read is over.
    store(R"({"anthropic": )" + oauth("a", 1) + R"(, "xai": )" + oauth("x", 1) + "} ");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, home.auth_json().parent_path().c_str(), IN_CLOSE_NOWRITE), 0);
    auto second = ralo_runtime::spawn(resolve_credential_async("xai", {}));
    const bool looked = read_closed(watch, home.auth_json().filename().string(), std::chrono::seconds(10));
    ::close(watch);
    ASSERT_TRUE(looked) << "the xAI look never read the file";
    write_auth_file_at(home.auth_json(), AuthFile{{"anthropic", AuthEntry{OAuthCredential{"oauth", "a", "rt", 1}}},
                                                  {"xai", AuthEntry{AuthEntry::ApiKey{"xai-key"}}}});
    server.release();
    EXPECT_EQ(ralo_runtime::block_on(first.join()), cred("fresh", false));
    EXPECT_EQ(ralo_runtime::block_on(second.join()), cred("xai-key", false));
    EXPECT_EQ(server.requests().size(), 1u);

    // A failed refresh writes nothing and keeps the expired entry.
    store(R"({"anthropic": )" + oauth("a", 1) + "}");
    server.enqueue(Reply::json(400, "{}"));
    EXPECT_EQ(resolve_error("anthropic"), "Anthropic token refresh failed (400 Bad Request)");
    EXPECT_EQ(std::get<OAuthCredential>(read_auth_file_at(home.auth_json()).at("anthropic").value).access, "a");
}

TEST_F(AsyncResolution, MicrosoftEntra) {
    store(R"({"azure-openai-responses": "azure-entra-id"})");
    EXPECT_EQ(resolve("azure-openai-responses"), cred("azure-entra-id", false));
    store(R"({"azure-openai-responses": {"key": "azure-entra-id"}})");
    // No identity at all: the chain cannot be created (and is tried again).
    EXPECT_EQ(resolve_error("azure-openai-responses"), "create Microsoft Entra default credential");
    script("az", R"(echo '{"accessToken": "cli-token", "expires_on": 1}')");
    EXPECT_EQ(resolve("azure-openai-responses"), cred("cli-token", true));
    script("az", "exit 1");
    EXPECT_EQ(resolve_error("azure-openai-responses"), "get Microsoft Entra token for Azure OpenAI");
}

TEST_F(AsyncResolution, MicrosoftEntraClientSecret) {
    // The chain is created once per process; a process of its own gives it a
    // clean start with the client-secret source.
    if (!std::getenv("RALO_AUTH_ENTRA_CHILD")) {
        ralo_runtime::Command command("/proc/self/exe");
        command.arg("--gtest_filter=AsyncResolution.MicrosoftEntraClientSecret").env("RALO_AUTH_ENTRA_CHILD", "1");
        command.stdout_to(ralo_runtime::Stdio::null).stderr_to(ralo_runtime::Stdio::null);
        auto child = command.spawn();
        const auto status = ralo_runtime::block_on(child.wait());
        EXPECT_TRUE(status.success());
        return;
    }
    store(R"({"azure-openai-responses": {"key": "azure-entra-id"}})");
    home.env().set("AZURE_TENANT_ID", "tenant-1");
    home.env().set("AZURE_CLIENT_ID", "client-1");
    home.env().set("AZURE_CLIENT_SECRET", "s3cret value");
    server.enqueue(Reply::json(200, R"({"access_token": "entra", "expires_in": 3600})"));
    EXPECT_EQ(resolve("azure-openai-responses"), cred("entra", true));
    EXPECT_EQ(resolve("azure-openai-responses"), cred("entra", true));  // from the chain's cache
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/tenant-1/oauth2/v2.0/token");
    EXPECT_EQ(requests[0].body,
              "grant_type=client_credentials&client_id=client-1&client_secret=s3cret+value&scope=https%3A%2F%2F"
              "cognitiveservices.azure.com%2F.default");
}

// One round of a stress worker process: resolve (refreshing when expired)
// and rotate a pool, many times.
TEST(AuthStressWorker, Run) {
    const char* rounds = std::getenv("RALO_AUTH_STRESS_WORKER");
    if (!rounds) GTEST_SKIP() << "runs only as a child of ProcessesRefreshAndRotate";
    const int n = std::atoi(rounds);
    for (int r = 0; r < n; ++r) {
        const auto got = ralo_runtime::block_on(resolve_credential_async("quarle", {}));
        ASSERT_TRUE(got);
        accounts::mark_limited_and_rotate("openai", "k" + std::to_string(r % 3), std::optional<uint64_t>(0));
    }
}

TEST_F(AsyncResolution, ProcessesRefreshAndRotateWithoutLoss) {
    // Each quarle token lives 61 s minus the 60 s margin of the gateway and
    // the 60 s of resolution: every resolution refreshes.
    // Plain HTTP: the children do not trust the test authority.
    ralo_test::LoopbackServer gateway;
    gateway.set_handler([](const ralo_test::RecordedRequest&) {
        return Reply::json(200, R"({"access_token": "q", "refresh_token": "qr", "expires_in": 1})");
    });
    home.env().set("QUARLE_GATEWAY", gateway.url());
    write_auth_file_at(home.auth_json(), AuthFile{{"quarle", AuthEntry{OAuthCredential{"oauth", "q0", "qr", 1}}},
                                                  {"openai", AuthEntry{AuthEntry::ApiKey{"k0"}}},
                                                  {"keep", AuthEntry{AuthEntry::ApiKey{"x"}}}});
    accounts::AccountsFile pools;
    for (int i = 0; i < 3; ++i) {
        pools["openai"].accounts.push_back(accounts::Account{"a" + std::to_string(i),
                                                             AuthEntry{AuthEntry::ApiKey{"k" + std::to_string(i)}},
                                                             std::nullopt, 0});
    }
    accounts::write_accounts_at(home.agent_dir() / "accounts.json", pools);

    constexpr int kProcesses = 4;
    std::vector<ralo_runtime::Child> children;
    for (int p = 0; p < kProcesses; ++p) {
        ralo_runtime::Command command("/proc/self/exe");
        command.arg("--gtest_filter=AuthStressWorker.Run").env("RALO_AUTH_STRESS_WORKER", "8");
        command.stdout_to(ralo_runtime::Stdio::null).stderr_to(ralo_runtime::Stdio::null);
        children.push_back(command.spawn());
    }
    for (auto& child : children) EXPECT_TRUE(ralo_runtime::block_on(child.wait()).success());
    EXPECT_EQ(gateway.requests().size(), static_cast<std::size_t>(kProcesses * 8));
    const AuthFile file = read_auth_file_at(home.auth_json());
    EXPECT_EQ(file.at("keep"), (AuthEntry{AuthEntry::ApiKey{"x"}}));
    EXPECT_EQ(std::get<OAuthCredential>(file.at("quarle").value).access, "q");
    const auto after = accounts::read_accounts_at(home.agent_dir() / "accounts.json");
    std::set<std::string> secrets;
    for (const auto& account : after.at("openai").accounts) secrets.insert(accounts::entry_secret(account.credential));
    EXPECT_EQ(secrets, (std::set<std::string>{"k0", "k1", "k2"}));
    EXPECT_EQ(file.at("openai"), after.at("openai").accounts.at(after.at("openai").active).credential);
}

}  // namespace
}  // namespace auth_resolve_async_test
