// Account pools: the file's forms, the listing, rate-limit classification
// and the rotation across a pool.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "env_home.hpp"
#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_runtime/error.hpp"

namespace auth_accounts_test {
namespace {

using namespace ralo_ai::auth;
using namespace ralo_ai::auth::accounts;
using ralo_ai::testing::read_file;
using ralo_ai::testing::TempHome;

// The verdict has two levels: an empty outer optional means the text is no rate limit, and an
// empty inner one means a limit whose text gives no usable wait.
TEST(RateLimitText, Classification) {
    using Verdict = std::optional<std::optional<uint64_t>>;
    const Verdict no;
    // The outer optional is set here and holds an empty inner one, so this differs from `no`
    // although neither carries a number.
    const Verdict plain = std::optional<uint64_t>{};
    auto after = [](uint64_t s) { return Verdict(std::optional<uint64_t>(s)); };
    // The rows also fix the edges of the wait: zero, a negative number or a reset moment long past
    // gives a limit without a wait, a fraction is rounded up (0.2 becomes 1), and an unreadable
    // value such as "soon" does not stop a later field from giving 60.
    const std::vector<std::pair<std::string, Verdict>> cases = {
        {"HTTP 429 Too Many Requests", plain},
        {"http 429: slow down (retry-after: 30s)", after(30)},
        {"HTTP 503 rate_limit_exceeded", no},
        {"Overloaded, HTTP 429", no},
        {"got status 4290", plain},
        {R"({"error": {"status" : 429}})", plain},
        {R"({"code":429, "details": [{"retryDelay" : "34s"}]})", after(34)},
        {R"(RESOURCE_EXHAUSTED {"resets_in_seconds": 3600})", after(3600)},
        {"HTTP 429 (retry-after: 0)", plain},
        {"HTTP 429 retry in -5 seconds", plain},
        {R"(usage_limit_reached {"resets_at": 1000})", plain},
        {R"(HTTP 429 retry-after: soon, {"resets_in_seconds": 60})", after(60)},
        {"HTTP 429: please retry in 2.5 minutes", after(3)},
        {"You exceeded your current quota", plain},
        {"rate limit exceeded; retry-after: 0.2", after(1)},
        {"status code 500 usage limit", no},
        {"connection reset", no},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(rate_limit_retry_after(text), want) << text;
    // A reset moment is read against the clock when the text is read, which
    // a loaded machine may put seconds after the text was written: the wait
    // lies between the moment's distance from the end of the call and from
    // its start, in whole seconds as the clock counts them.
    const auto started = now_ms() / 1000;
    const auto future = started + 120;
    const auto resets = rate_limit_retry_after(R"(quota_exceeded {"resets_at": )" + std::to_string(future) + "}");
    const auto ended = now_ms() / 1000;
    // Both levels must be set before the double dereference below, so this ends the test rather
    // than only noting a failure.
    ASSERT_TRUE(resets && *resets);
    // If the clock reads 1000 before the call and 1002 after it, the moment is 1120 and any wait
    // from 118 to 120 passes.
    EXPECT_GE(**resets, static_cast<uint64_t>(future - ended));
    EXPECT_LE(**resets, static_cast<uint64_t>(future - started));

    EXPECT_EQ(number_after("a: .5", "a"), 0.5);
    EXPECT_EQ(number_after("a 5.", "a"), 5.0);
    // A malformed number is refused whole, not read up to its second dot as 1.2. In the next check
    // the first "a" decides: no number follows it, and the later "a 5" is not used.
    EXPECT_EQ(number_after("a 1.2.3", "a"), std::nullopt);
    EXPECT_EQ(number_after("a x a 5", "a"), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each starts with a home of its own. The calls
// that take no path, such as pool() and mark_limited_and_rotate(), are expected to find their
// files in that home.
class Pools : public ::testing::Test {
protected:
    std::filesystem::path accounts_json() const { return home.agent_dir() / "accounts.json"; }
    TempHome home;
};

TEST_F(Pools, ReadingAndListing) {
    // The three accounts show the accepted forms: an object with a bare string as credential, an
    // array of label, credential and time added, and an object with a typed credential. The active
    // index 7 lies past the end on purpose.
    home.write(".ralo/agent/accounts.json", R"({
      "openai": {"active": 7, "accounts": [
        {"label": "a", "credential": "ka", "limitedUntil": null, "extra": 1},
        ["b", {"key": "kb"}, 5],
        {"label": "c", "credential": {"type": "oauth", "access": "t", "refresh": "r", "expires": 1}, "addedAt": 3}
      ]},
      "empty": {"active": 0, "accounts": []}
    })");
    const auto listed = pool("openai");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->second.size(), 3u);
    // Index 7 matches none of the rows 0 to 2, so the listing marks no account active instead of
    // falling back to one.
    for (const auto& row : listed->second) EXPECT_FALSE(row.active);
    EXPECT_EQ(listed->second[1], (AccountInfo{"b", 1, false, 5}));
    // A pool without accounts is reported just like a provider that has no pool.
    EXPECT_FALSE(pool("empty"));
    EXPECT_FALSE(pool("missing"));

    // One fault anywhere empties the whole result: a missing or negative active index, a top level
    // that is no object, a byte order mark, a repeated key, a numeric credential, or text after
    // the JSON.
    for (const std::string bad : {R"({"openai": {"accounts": []}})", R"([])", "\xEF\xBB\xBF{}",
                                  R"({"x": {"active": -1, "accounts": []}})",
                                  R"({"x": {"active": 0, "active": 0, "accounts": []}})",
                                  R"({"x": {"active": 0, "accounts": [{"label": "a", "credential": 5}]}})",
                                  R"({} trailing)"}) {
        home.write(".ralo/agent/accounts.json", bad);
        EXPECT_TRUE(read_accounts_at(accounts_json()).empty()) << bad;
    }

    // The last malformed file has to go first, because write_accounts_at() throws rather than
    // replace a file it cannot read.
    std::filesystem::remove(accounts_json());
    AccountsFile file;
    file["p"].accounts.push_back(Account{"only", AuthEntry{AuthEntry::ApiKey{"k"}}, std::nullopt, 0});
    write_accounts_at(accounts_json(), file);
    // The comparison is byte for byte: a plain key is written as a bare string, an unset limit
    // leaves out its member, and the file ends in a newline.
    EXPECT_EQ(read_file(accounts_json()),
              "{\n  \"p\": {\n    \"active\": 0,\n    \"accounts\": [\n      {\n        \"label\": \"only\",\n"
              "        \"credential\": \"k\",\n        \"addedAt\": 0\n      }\n    ]\n  }\n}\n");
}

struct RotationCase {
    std::string name;
    // May lie past the end of the pool, as 9 does in a pool of two.
    uint64_t active;
    std::vector<bool> limited;  // per account: limited for another hour
    std::string failed;         // secret of the failed call
    // Empty when the call is to report no switch.
    std::optional<AccountSwitch> want;
    uint64_t want_active;
    std::string want_auth;      // auth.json's openai key afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RotationCase.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public Pools, public ::testing::WithParamInterface<RotationCase> {};

// Each case writes a pool and a matching auth.json, reports one failed key, then checks the
// returned switch, the stored active index, the key in auth.json and the limit set on the failed
// account.
TEST_P(Rotation, MarksAndSwitches) {
    const RotationCase& c = GetParam();
    AccountsFile file;
    const int64_t later = now_ms() + 3600000;
    const char* labels[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < c.limited.size(); ++i) {
        file["openai"].accounts.push_back(Account{labels[i], AuthEntry{AuthEntry::ApiKey{std::string("k") + labels[i]}},
                                                  c.limited[i] ? std::optional<int64_t>(later) : std::nullopt, 0});
    }
    file["openai"].active = c.active;
    write_accounts_at(accounts_json(), file);
    // An index past the end is clamped to the last account: 9 in a pool of two gives 1, hence
    // "kB". A case needs at least one account, or the subtraction wraps around.
    const std::string active_key = std::string("k") + labels[std::min<std::size_t>(c.active, c.limited.size() - 1)];
    write_auth_file_at(home.auth_json(), AuthFile{{"openai", AuthEntry{AuthEntry::ApiKey{active_key}}}});

    // Taken before the call, so the stored limit cannot be earlier than this moment plus the 60
    // seconds passed in, which are 60000 ms.
    const auto before = now_ms();
    const auto got = mark_limited_and_rotate("openai", c.failed, std::optional<uint64_t>(60));
    EXPECT_EQ(got, c.want);
    const AccountsFile after = read_accounts_at(accounts_json());
    EXPECT_EQ(after.at("openai").active, c.want_active);
    EXPECT_EQ(read_auth_file_at(home.auth_json()).at("openai"), (AuthEntry{AuthEntry::ApiKey{c.want_auth}}));
    for (const auto& account : after.at("openai").accounts) {
        // With a secret that no account holds, every account is skipped here and only the checks
        // above apply.
        if (entry_secret(account.credential) != c.failed) continue;
        ASSERT_TRUE(account.limited_until);
        EXPECT_GE(*account.limited_until, before + 60000);
    }
}

// In the first case A fails at index 0, B at 1 is limited, so C at 2 of 3 is chosen. When no other
// account is free the result is empty, yet the failed account must still be marked. When B fails
// while A is active, a switch to A is reported and the index stays 0.
INSTANTIATE_TEST_SUITE_P(
    Pool, Rotation,
    ::testing::Values(
        RotationCase{"next_limited_skipped", 0, {false, true, false}, "kA", AccountSwitch{"openai", "A", "C", 2, 3, 60}, 2, "kC"},
        RotationCase{"all_others_limited", 0, {false, true, true}, "kA", std::nullopt, 0, "kA"},
        RotationCase{"wraps_around", 2, {false, false, false}, "kC", AccountSwitch{"openai", "C", "A", 0, 3, 60}, 0, "kA"},
        RotationCase{"failed_one_not_active", 0, {false, false, false}, "kB", AccountSwitch{"openai", "B", "A", 0, 3, 60}, 0, "kA"},
        RotationCase{"single_account", 0, {false}, "kA", std::nullopt, 0, "kA"},
        RotationCase{"unknown_secret_fixes_active", 9, {false, false}, "zz", std::nullopt, 1, "kB"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Pools, UnreadableFilesAreNeverReplaced) {
    write_auth_file_at(home.auth_json(), AuthFile{{"openai", AuthEntry{AuthEntry::ApiKey{"kA"}}}});
    home.write(".ralo/agent/accounts.json", "{broken");
    EXPECT_THROW(mark_limited_and_rotate("openai", "kA", std::nullopt), ralo_runtime::Error);
    EXPECT_EQ(read_file(accounts_json()), "{broken");
    EXPECT_THROW(write_accounts_at(accounts_json(), {}), ralo_runtime::Error);

    AccountsFile file;
    file["openai"].accounts.push_back(Account{"A", AuthEntry{AuthEntry::ApiKey{"kA"}}, std::nullopt, 0});
    file["openai"].accounts.push_back(Account{"B", AuthEntry{AuthEntry::ApiKey{"kB"}}, std::nullopt, 0});
    std::filesystem::remove(accounts_json());
    write_accounts_at(accounts_json(), file);
    home.write(".ralo/agent/auth.json", "[not an auth file]");
    // A plain try block is used because the message is checked too: it has to name the path of the
    // unreadable file.
    try {
        mark_limited_and_rotate("openai", "kA", std::nullopt);
        FAIL() << "rotation over an unreadable auth.json succeeded";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_NE(std::string(e.what()).find(home.auth_json().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(home.auth_json()), "[not an auth file]");
    // The pool file is unchanged as well, so a rotation that fails on auth.json leaves no limit
    // mark behind.
    EXPECT_EQ(read_accounts_at(accounts_json()), file);
}

TEST_F(Pools, NoPoolsFileIsCreatedForNothing) {
    write_auth_file_at(home.auth_json(), AuthFile{{"openai", AuthEntry{AuthEntry::ApiKey{"kA"}}}});
    EXPECT_EQ(mark_limited_and_rotate("openai", "kA", std::nullopt), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(accounts_json()));
}

// Several processes rotate the same pool and rewrite auth.json at once: the
// lock serialises them, so every pool account and every other provider's
// entry survives and the files stay readable.
TEST_F(Pools, ConcurrentProcessesLoseNothing) {
    AuthFile auth{{"openai", AuthEntry{AuthEntry::ApiKey{"k0"}}}, {"keep", AuthEntry{AuthEntry::ApiKey{"x"}}}};
    write_auth_file_at(home.auth_json(), auth);
    AccountsFile file;
    for (int i = 0; i < 4; ++i)
        file["openai"].accounts.push_back(Account{"a" + std::to_string(i), AuthEntry{AuthEntry::ApiKey{"k" + std::to_string(i)}}, std::nullopt, 0});
    write_accounts_at(accounts_json(), file);

    constexpr int kProcesses = 4;
    constexpr int kRounds = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        // The child leaves through _exit, which skips destructors and exit handlers, so its copy
        // of `home` is not torn down while the others still work in it.
        if (pid == 0) {
            int status = 0;
            try {
                for (int r = 0; r < kRounds; ++r) {
                    // Each process starts at a different key and steps through all four: process 3
                    // reports k3, k0, k1, and so on.
                    mark_limited_and_rotate("openai", "k" + std::to_string((p + r) % 4), std::optional<uint64_t>(0));
                }
            } catch (...) {
                // A failure in the child reaches the parent only through the exit status.
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    // All children must have ended before the files are read below, or a rotation could still
    // change them between the two reads.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const AccountsFile after = read_accounts_at(accounts_json());
    ASSERT_EQ(after.at("openai").accounts.size(), 4u);
    std::set<std::string> secrets;
    for (const auto& account : after.at("openai").accounts) secrets.insert(entry_secret(account.credential));
    // Four accounts with four different secrets mean that none was lost or written twice.
    EXPECT_EQ(secrets, (std::set<std::string>{"k0", "k1", "k2", "k3"}));
    const AuthFile final_auth = read_auth_file_at(home.auth_json());
    EXPECT_EQ(final_auth.at("keep"), (AuthEntry{AuthEntry::ApiKey{"x"}}));
    // Which account ends up active depends on how the processes interleave, so the check asks only
    // that both files agree on it.
    const auto& active = after.at("openai").accounts.at(after.at("openai").active);
    EXPECT_EQ(final_auth.at("openai"), active.credential);
}

}  // namespace
}  // namespace auth_accounts_test
