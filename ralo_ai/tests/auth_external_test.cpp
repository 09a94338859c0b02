// Other agents' credentials: the readers, discovery over a fixture home
// directory, and the import of a unique credential into auth.json.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>

#include "env_home.hpp"
#include "ralo_ai/auth/external.hpp"
#include "ralo_ai/auth/testing.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"

// Counts the C++ exceptions thrown in this test binary: discovery runs at
// every model call, and a missing file there is the usual case, not a
// failure worth an exception.
namespace auth_external_test {
// Kept outside the unnamed namespace so that the hook below can name it. Tests compare its value
// before and after a step rather than against zero, as other tests here throw on purpose.
std::atomic<int> g_thrown{0};
}  // namespace auth_external_test

// A throw expression calls this function in the C++ runtime. A definition in the executable is
// found ahead of the one in the shared runtime library, so throws pass through here, are counted
// and then go on as usual. That includes exceptions caught again inside the library, which a test
// could not see from outside.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, void*, void (*)(void*));
    // RTLD_NEXT asks for the definition that follows this one in search order. An ordinary lookup
    // would find this very function and recurse without end. The static makes the lookup happen
    // once.
    static const auto real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    auth_external_test::g_thrown.fetch_add(1, std::memory_order_relaxed);
    real(object, type, destroy);
    // The function pointer type does not say that the call never returns, so the compiler has to
    // be told, or a [[noreturn]] function would seem to fall off its end.
    __builtin_unreachable();
}

namespace auth_external_test {
namespace {

using namespace ralo_ai::auth;
using namespace ralo_ai::auth::external;
using ralo_ai::testing::TempHome;
namespace seams = ralo_ai::auth::testing;

// Encodes as base64url without padding, the form JWT segments have. Bytes enter the buffer eight
// bits at a time and leave it six at a time. For "a" (0x61, 01100001) the first six bits give 24,
// "Y"; the two left over are 01, shifted to 010000, which is 16, "Q". The result is "YQ".
std::string b64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // Without the cast a byte above 0x7f could be negative as a char, and its sign bits would
        // overwrite the bits still waiting in the buffer.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 63];
        }
    }
    // Two or four bits can remain here; they are filled up with zeros on the right.
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// The payload alone is real: header and signature are single letters, so a reader that checked
// either would refuse these tokens.
std::string jwt(const std::string& payload) { return "h." + b64url(payload) + ".s"; }

// The claim exp counts seconds, while OAuthCredential::expires is compared in milliseconds below.
const std::string kCodexAccess =
    jwt(R"({"exp": 1700000000, "https://api.openai.com/auth": {"chatgpt_account_id": "acct-1"}})");

class External : public ::testing::Test {
protected:
    // The home member is built before this body runs, so its environment can already be changed
    // here. Unsetting the variable keeps a key from the developer's own shell out of the results.
    External() {
        seams::reset();
        home.env().unset("OPENAI_API_KEY");
    }
    ~External() override { seams::reset(); }
    TempHome home;
};

TEST_F(External, Readers) {
    const auto codex = home.write("codex.json", R"({"tokens": {"access_token": ")" + kCodexAccess +
                                                    R"(", "refresh_token": "r"}})");
    // The file has neither an account id nor an expiry of its own, so both come out of the token:
    // exp 1700000000 times 1000 gives the expected milliseconds.
    const OAuthCredential c = read_codex(codex);
    EXPECT_EQ(c.account_id, "acct-1");
    EXPECT_EQ(c.expires, 1700000000000);
    // This token has no payload to decode, and no account_id member stands in for it, so the read
    // fails.
    home.write("codex.json", R"({"tokens": {"access_token": "opaque", "refresh_token": "r"}})");
    EXPECT_THROW(read_codex(codex), ralo_runtime::Error);
    // The member being there is enough, even when empty. The expiry can't be known from an opaque
    // token and becomes 0, which is_expired() treats as already past.
    home.write("codex.json", R"({"tokens": {"access_token": "opaque", "refresh_token": "r", "account_id": ""}})");
    EXPECT_EQ(read_codex(codex).expires, 0);

    // The members stand at the top level here; the discovery test has the same ones wrapped in
    // claudeAiOauth.
    const Json top = Json::parse(R"({"accessToken": "a", "refreshToken": "r", "expiresAt": "2023-11-14T22:13:20Z"})");
    EXPECT_EQ(parse_claude_value(top).expires, 1700000000000);

    // Whole numbers, bare or in quotes, pass through unscaled, so 1700000000 is not multiplied by
    // 1000. Dates do become milliseconds: 23:13:20.5 at +01:00 is 22:13:20.5 UTC, hence
    // 1700000000500. Fractions, exponents, null and other text give 0 instead of an error.
    const std::vector<std::pair<std::string, int64_t>> expiries = {
        {"1700000000", 1700000000},      {"\"1700000000\"", 1700000000}, {"\"+5\"", 5}, {"\"-\"", 0},
        {"\"2023-11-14T23:13:20.5+01:00\"", 1700000000500}, {"1.5", 0}, {"1e3", 0}, {"null", 0},
        {"\"yesterday\"", 0}, {"-7", -7},
    };
    for (const auto& [text, want] : expiries) {
        const Json value = Json::parse(text);
        EXPECT_EQ(expiry_millis(&value), want) << text;
    }

    // The part before the colon names the provider. Where several profiles share one, "default"
    // wins even when listed later (B over A); with no default the first is taken (C over D). A
    // profile whose name has no colon is filed under its provider member.
    const auto claw = home.write("claw.json", R"({"profiles": {
        "anthropic:work": "A", "anthropic:default": "B", "openai:one": "C", "openai:two": "D",
        "x": {"provider": "zai", "type": "api_key", "key": "k"}}})");
    const auto map = read_shared_map(claw, SourceFormat::OpenClaw);
    EXPECT_EQ(map.at("anthropic"), "B");
    EXPECT_EQ(map.at("openai"), "C");
    EXPECT_TRUE(map.contains("zai"));
    // The pool goes before the providers entry, and its first element counts: Y, not X or Z. The
    // empty pool is there to show that a list without a first element does not make the read fail.
    const auto hermes = home.write("hermes.json", R"({"providers": {"anthropic": "X"},
        "credential_pool": {"anthropic": ["Y", "Z"], "empty": []}})");
    EXPECT_EQ(read_shared_map(hermes, SourceFormat::Hermes).at("anthropic"), "Y");
    // The Codex format holds a single login and no map of providers, so asking for one is an
    // error.
    EXPECT_THROW(read_shared_map(hermes, SourceFormat::Codex), ralo_runtime::Error);

    // A key naming a variable is expanded only for the provider's own
    // variables, so a foreign file cannot send another secret anywhere.
    home.env().set("OPENAI_API_KEY", "sk-env");
    home.env().set("UNRELATED_SECRET", "hidden");
    // The blanks around the name are deliberate: it is trimmed before the comparison, and the groq
    // case below gets the trimmed text back.
    const Json named = Json::parse(R"({"type": "api", "key": "  OPENAI_API_KEY "})");
    EXPECT_EQ(shared_api_key(SourceFormat::OpenCode, named, "openai"), "sk-env");
    EXPECT_EQ(shared_api_key(SourceFormat::OpenCode, named, "groq"), "OPENAI_API_KEY");
    const Json foreign = Json::parse(R"({"type": "api", "key": "UNRELATED_SECRET"})");
    // The variable is set, yet its name comes back as a literal key and "hidden" never appears.
    EXPECT_EQ(shared_api_key(SourceFormat::OpenCode, foreign, "openai"), "UNRELATED_SECRET");
    // A value starting with an exclamation mark yields no key at all, not even as literal text.
    EXPECT_EQ(shared_api_key(SourceFormat::OpenCode, Json::parse(R"({"type": "api", "key": "!cmd"})"), "openai"),
              std::nullopt);
    // The same entry gives nothing under Vesk: the type word depends on the format, and the Vesk
    // fixtures here say "api_key" where OpenCode has "api".
    EXPECT_EQ(shared_api_key(SourceFormat::Vesk, named, "openai"), std::nullopt);
}

TEST_F(External, DiscoveryOverAFixtureHome) {
    home.write(".codex/auth.json",
               R"({"tokens": {"access_token": ")" + kCodexAccess + R"(", "refresh_token": "r"}})");
    // Reached through the symlink made below, this login is complete but must not turn up in the
    // expected list.
    const auto claude_target = home.write("elsewhere/claude.json", R"({"claudeAiOauth": {"accessToken": "a",
        "refreshToken": "r", "expiresAt": 1}})");
    std::filesystem::create_directories(home.path() / ".claude");
    std::filesystem::create_symlink(claude_target, home.path() / ".claude/.credentials.json");
    // Two of the four entries survive. The openai login is listed as openai-codex and zhipu as
    // zai; the gemini login and the unknown provider are left out.
    home.write(".local/share/opencode/auth.json", R"({
        "openai": {"type": "oauth", "access": "a", "refresh": "r", "expires": 5},
        "gemini": {"type": "oauth", "access": "a", "refresh": "r", "expires": 5},
        "mystery": {"type": "api", "key": "k"},
        "zhipu": {"type": "api", "key": "k"}})");
    // Here gemini is an API key and is listed as google, unlike the OAuth entry of that name
    // above. A bare string counts as a key too.
    home.write(".vesk/agent/auth.json", R"({"gemini": {"type": "api_key", "key": "g"}, "openai": "sk"})");
    // Created out of order on purpose: the expected list has main first and the others sorted by
    // name.
    for (const char* dir : {"zeta", "alpha", "main"}) {
        home.write(std::string(".openclaw/agents/") + dir + "/agent/auth.json",
                   std::string(R"({"openrouter": "k-)") + dir + "\"}");
    }
    // A plain file among the agent directories has to be passed over without ending the scan.
    home.write(".openclaw/agents/beta", "not a directory");
    home.write(".hermes/auth.json", R"({"providers": {"kimi": {"auth_type": "oauth_device", "access_token": "a",
        "refresh_token": "r", "expires_at": "2030-01-01T00:00:00Z"}}})");

    std::vector<std::tuple<std::string, std::string, bool, std::string>> got;
    for (const auto& s : discover_at(home.path())) {
        std::string where = s.key ? *s.key : "";
        // The OpenClaw sources share agent and provider, so the directory name tells them apart.
        // For agents/main/agent/auth.json two steps up from the file is "main".
        if (s.format == SourceFormat::OpenClaw) where = s.path->parent_path().parent_path().filename().string();
        got.emplace_back(s.agent, s.provider, s.oauth, where);
    }
    const std::vector<std::tuple<std::string, std::string, bool, std::string>> want = {
        {"OpenAI Codex", "openai-codex", true, ""},
        {"OpenCode", "openai-codex", true, "openai"},
        {"OpenCode", "zai", false, "zhipu"},
        {"Vesk", "google", false, "gemini"},
        {"Vesk", "openai", false, "openai"},
        {"OpenClaw", "openrouter", false, "main"},
        {"OpenClaw", "openrouter", false, "alpha"},
        {"OpenClaw", "openrouter", false, "zeta"},
        {"Hermes", "kimi-coding", true, "kimi"},
    };
    // Comparing vectors checks the order as well as the contents, both among agents and within one
    // store.
    EXPECT_EQ(got, want);
    const auto first = discover_at(home.path()).front();
    EXPECT_EQ(first.id, "openai-codex:openai-codex:" + (home.path() / ".codex/auth.json").string());

    // A Keychain item (a fake command here) stands right behind Codex.
    const auto fake = home.write("bin/security", "#!/bin/sh\nexit 0\n");
    // The script has to be executable to pass for a program.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    seams::set_keychain_program(fake.string());
    const auto all = discover();
    // An ASSERT, because all[1] below would be out of range on a shorter list.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1].format, SourceFormat::ClaudeKeychain);
    EXPECT_EQ(all[1].label, "macOS Keychain: Claude Code-credentials");
}

TEST_F(External, MissingFilesAreNoFailure) {
    // Returns how many exceptions were thrown while f ran, caught ones included, which
    // EXPECT_NO_THROW would miss.
    const auto throws_during = [](auto&& f) {
        const int before = g_thrown.load();
        f();
        return g_thrown.load() - before;
    };
    EXPECT_EQ(throws_during([&] { EXPECT_TRUE(discover_at(home.path()).empty()); }), 0);

    home.write(".vesk/agent/auth.json", R"({"groq": {"type": "api_key", "key": "g"}})");
    // With a file in the place of a directory, opening a path below it fails with "not a
    // directory" rather than "no such file". Both must count as absent, and the Vesk key must
    // still be found.
    home.write(".openclaw/agent", "a file where a directory is expected");
    EXPECT_EQ(throws_during([&] { EXPECT_EQ(discover_at(home.path()).size(), 1u); }), 0);

    EXPECT_EQ(read_json_if_present(home.path() / "absent.json"), std::nullopt);
    EXPECT_EQ(read_json_if_present(home.path() / ".openclaw/agent/auth.json"), std::nullopt);
    EXPECT_EQ(read_json_if_present(home.path() / ".vesk/agent/auth.json"),
              Json::parse(R"({"groq": {"type": "api_key", "key": "g"}})"));
    // Anything else that stops the read is still an error.
    EXPECT_THROW(read_json_if_present(home.path() / ".vesk"), ralo_runtime::Error);
    // The strict reader, in contrast, reports a missing file as an error.
    EXPECT_THROW(read_json(home.path() / "absent.json"), ralo_runtime::Error);
}

// A FIFO put where a store is expected is refused without waiting for a
// writer; a huge store is refused without being loaded.
TEST_F(External, StoresThatCannotBeReadSafelyAreRefused) {
    const auto path = home.path() / ".vesk/agent/auth.json";
    std::filesystem::create_directories(path.parent_path());
    const std::string where = path.string();
    // Turns the outcome into text: the whole error chain, or "read" on success, so an unexpected
    // success shows up as a plain mismatch.
    const auto failure = [&] {
        try {
            read_json(path);
        } catch (const ralo_runtime::Error& e) {
            return e.chain();
        }
        return std::string("read");
    };
    {
        // Opens the FIFO itself after a while, so a reader that waits for a
        // writer fails the test instead of hanging it.
        ralo_runtime::testing::ScopedFifo fifo(path);
        EXPECT_EQ(failure(), "external credential source is not a regular file: " + where);
        EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";
    }
    std::filesystem::remove(path);
    // All hole: as long as its size says, nothing on disk.
    ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, kMaxStoreBytes + 1));
    // One byte over the bound is refused; the bound itself is still allowed, as the next step
    // shows.
    EXPECT_EQ(failure(), "read external credentials at " + where + ": file too large");
    // At the bound the file is read (and is no JSON).
    ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, kMaxStoreBytes));
    // Just the beginning is compared, since the parser's own message follows.
    EXPECT_TRUE(failure().starts_with("parse external credentials at " + where + ": ")) << failure();
}

TEST_F(External, ImportsOnlyAUniqueSource) {
    home.write(".ralo/agent/auth.json", "{}");
    home.write(".local/share/opencode/auth.json", R"({
        "anthropic": {"type": "oauth", "access": "oa", "refresh": "or", "expires": 5, "availableModelIds": ["m", 1]},
        "groq": {"type": "api", "key": "gk"},
        "openai": {"type": "oauth", "access": "opaque", "refresh": "r", "expires": 5}})");
    // The name claude stands for anthropic, so that provider now has two sources, OpenCode and
    // Vesk, and the first import below declines to choose.
    home.write(".vesk/agent/auth.json", R"({"claude": "vk"})");

    EXPECT_EQ(auto_import_unique_from_sources("anthropic", discover_at(home.path())), std::nullopt);
    // The return value is the name of the agent the credential came from.
    EXPECT_EQ(auto_import_unique_from_sources("groq", discover_at(home.path())), "OpenCode");
    try {
        // The source is unique, but the opaque token reveals no account id and the entry has none,
        // so the import throws instead of storing a login that lacks it.
        auto_import_unique_from_sources("openai-codex", discover_at(home.path()));
        FAIL() << "imported a Codex token without an account id";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_STREQ(e.what(), "imported Codex token has no ChatGPT account ID");
    }
    const AuthFile file = read_auth_file_at(home.auth_json());
    // One entry, groq: neither the ambiguous nor the failed import left anything behind.
    EXPECT_EQ(file.size(), 1u);
    EXPECT_EQ(file.at("groq"), (AuthEntry{AuthEntry::ApiKey{"gk"}}));
    // An entry already stored is never imported over.
    home.write(".local/share/opencode/auth.json", R"({"groq": {"type": "api", "key": "other"}})");
    EXPECT_EQ(auto_import_unique_from_sources("groq", discover_at(home.path())), std::nullopt);
    EXPECT_EQ(read_auth_file_at(home.auth_json()).at("groq"), (AuthEntry{AuthEntry::ApiKey{"gk"}}));

    // The source vanishing between discovery and import is an error.
    const auto sources = discover_at(home.path());
    std::filesystem::remove(home.path() / ".vesk/agent/auth.json");
    EXPECT_THROW(auto_import_unique_from_sources("anthropic", sources), ralo_runtime::Error);
}

TEST_F(External, FilesOfAnotherOwnerOrLinkedAreIgnored) {
    const auto file = home.write(".local/share/opencode/auth.json", R"({"groq": {"type": "api", "key": "gk"}})");
    // Giving a file away takes privileges, so this part is skipped for an ordinary user.
    if (ralo_runtime::testing::can_switch_user()) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(discover_at(home.path()).empty());
        try {
            read_json(file);
            FAIL();
        } catch (const ralo_runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find("not owned by the current user"), std::string::npos);
        }
        // Hands the file back to root, the user this branch runs as, so the steps below start from
        // a file of our own.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // The counter-check: with the right owner the very same file is found, so the empty result
    // above was due to ownership.
    EXPECT_EQ(discover_at(home.path()).size(), 1u);
    const auto moved = home.path() / "moved.json";
    std::filesystem::rename(file, moved);
    // Same contents and same owner, but reached through a link, which is enough to ignore it.
    std::filesystem::create_symlink(moved, file);
    EXPECT_TRUE(discover_at(home.path()).empty());
    EXPECT_EQ(auto_import_unique_from_sources("groq", discover()), std::nullopt);
    // An import that found nothing must not create the credential file either.
    EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
}

}  // namespace
}  // namespace auth_external_test
