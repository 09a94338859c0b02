/*
 * Checks how FileCredentialStore keeps OAuth logins in a JSON file. Each store is bound to a
 * server name and a URL, and several stores can share one path, so the tests save through one and
 * look through another. Results are checked both through load and read and against the raw text on
 * disk, since the written form matters as much as the round trip. Most tests work below a fresh
 * TempDirs home.
 */
#include "ralo_mcp/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "mcp_test_support.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace mcp_credential_store_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp::oauth;
using ralo_mcp::testing::read_text_file;
using ralo_mcp::testing::TempDirs;
using ralo_mcp::testing::write_text_file;

// Has no trailing slash, which the URL test relies on: it appends "/" to get a different URL for
// the same name.
constexpr const char* kUrl = "https://mcp.example/api";

// Fills every member that the exact-text check below expects. The token's scopes ("read", "write")
// differ from the granted ones ("read"), so swapping the two lists would show.
StoredCredentials credentials_with_token(const char* client) {
    StoredCredentials c;
    c.client_id = client;
    TokenResponse t;
    t.access_token = "at-secret";
    t.token_type = "bearer";
    t.expires_in = 3600;
    t.refresh_token = "rt-secret";
    t.scopes = std::vector<std::string>{"read", "write"};
    t.extra["id_token"] = "x";
    c.token_response = t;
    c.granted_scopes = {"read"};
    c.token_received_at = 1700000000;
    c.issuer = "https://auth.example";
    return c;
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ralo_runtime::Error& e) {
        return e.message();
    }
    return "<none>";
}

TEST(McpCredentialStore, FirstSaveCreatesFileLoadAndClear) {
    TempDirs d;
    const auto path = d.home / ".ralo/agent/mcp-oauth.json";
    const FileCredentialStore store(path, "docs", kUrl);
    // A missing file means no login, not an error. Clearing then has nothing to remove and must
    // not even create the directory.
    EXPECT_FALSE(store.load());
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

    store.save(credentials_with_token("client-1"));
    EXPECT_TRUE(std::filesystem::exists(d.home / ".ralo/agent/mcp-oauth.json.lock"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds tokens in clear, so only its owner may
    // read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The token's scopes are joined with a space into one "scope" string, while granted_scopes
    // stays an array. Members of `extra`, here id_token, are written directly among those of
    // token_response.
    EXPECT_EQ(read_text_file(path), R"({
  "servers": {
    "docs": {
      "serverUrl": "https://mcp.example/api",
      "credentials": {
        "client_id": "client-1",
        "token_response": {
          "access_token": "at-secret",
          "token_type": "bearer",
          "expires_in": 3600,
          "refresh_token": "rt-secret",
          "scope": "read write",
          "id_token": "x"
        },
        "granted_scopes": [
          "read"
        ],
        "token_received_at": 1700000000,
        "issuer": "https://auth.example"
      }
    }
  }
}
)");
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->client_id, "client-1");
    EXPECT_EQ(loaded->token_response->refresh_token, "rt-secret");
    EXPECT_EQ(loaded->token_response->scopes, (std::vector<std::string>{"read", "write"}));
    // `extra` holds JSON values, so the compact form of the string x includes its quotes.
    EXPECT_EQ(rj::to_compact(loaded->token_response->extra.at("id_token")), "\"x\"");

    // Names are kept in order; a record without tokens writes null and [].
    const FileCredentialStore other(path, "a-server", "https://a.example");
    other.save(StoredCredentials{"client-a", std::nullopt, {}, std::nullopt, std::nullopt});
    const std::string text = read_text_file(path);
    // "docs" was saved first, so this order comes from the names and not from the order of saving.
    EXPECT_LT(text.find("\"a-server\""), text.find("\"docs\""));
    EXPECT_NE(text.find(R"("token_response": null,
        "granted_scopes": [],
        "token_received_at": null,
        "issuer": null)"),
              std::string::npos)
        << text;
    store.clear();
    // clear removes just the store's own entry, while read returns the entries of all servers: two
    // before, one now.
    EXPECT_EQ(store.read().servers.size(), 1u);
    EXPECT_TRUE(other.load());
}

// A server re-pointed to another URL (a trailing slash is enough) gets no
// credentials, and the stored login stays untouched for the URL it was
// made for.
TEST(McpCredentialStore, EntryForAnotherUrlIsNotOfferedAndStays) {
    TempDirs d;
    const auto path = d.home / "mcp-oauth.json";
    const FileCredentialStore original(path, "docs", std::string(kUrl) + "/");
    original.save(credentials_with_token("c"));
    FileCredentialStore(path, "keep", kUrl).save(credentials_with_token("k"));
    // Taken after both saves, so the comparison below shows that a refused load writes nothing.
    const std::string before = read_text_file(path);
    const FileCredentialStore store(path, "docs", kUrl);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(read_text_file(path), before);
    ASSERT_TRUE(original.load());
    EXPECT_EQ(original.load()->client_id, "c");
    // save replaces an entry of another URL with the store's URL.
    FileCredentialStore(path, "keep", "https://moved.example").save(credentials_with_token("k2"));
    EXPECT_EQ(store.read().servers.at("keep").server_url, "https://moved.example");
}

TEST(McpCredentialStore, ReadingRules) {
    TempDirs d;
    const auto path = d.home / "mcp-oauth.json";
    const FileCredentialStore store(path, "docs", kUrl);
    write_text_file(path, "{}");
    EXPECT_TRUE(store.read().servers.empty());
    // Unknown members sit at three levels: "extra", "x" and "y". The token has no scope, and its
    // type is capitalised.
    write_text_file(path, R"({"extra": 1, "servers": {"docs": {"serverUrl": "https://mcp.example/api", "x": [],
        "credentials": {"client_id": "c", "token_response": {"access_token": "a", "token_type": "Bearer"}, "y": 1}},
        "other": {"serverUrl": "u", "credentials": {"client_id": "o"}}}})");
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->token_response->token_type, "bearer");
    EXPECT_FALSE(loaded->token_response->scopes);
    // The file is rewritten from the parsed records, so unknown members vanish while the other
    // server's entry survives.
    store.save(*loaded);
    const std::string text = read_text_file(path);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("\"y\""), std::string::npos);
    EXPECT_NE(text.find("\"other\""), std::string::npos);
    // An absent scope loads as unset and is left out again on saving. The quotes in the pattern
    // keep it from matching "granted_scopes".
    EXPECT_EQ(text.find("\"scope\""), std::string::npos);

    const std::string parse_error = "parse " + path.string();
    // In order: blank text, servers of the wrong type, a missing client_id, a repeated member, and
    // text after the end. The entries for URL "u" must fail too, although load would not offer
    // them to this store.
    static constexpr const char* kUnreadable[] = {
        "  \n",
        R"({"servers": []})",
        R"({"servers": {"docs": {"serverUrl": "u", "credentials": {}}}})",
        R"({"servers": {"docs": {"serverUrl": "u", "serverUrl": "v", "credentials": {"client_id": "c"}}}})",
        R"({"servers": {}} x)",
    };
    for (const char* text : kUnreadable) {
        write_text_file(path, text);
        EXPECT_EQ(failure_of([&] { store.load(); }), parse_error) << text;
        EXPECT_EQ(failure_of([&] { store.save(credentials_with_token("c")); }), parse_error) << text;
        EXPECT_EQ(failure_of([&] { store.clear(); }), parse_error) << text;
        // save and clear must read the file before changing it. Treating unreadable text as empty
        // would wipe the logins of other servers.
        EXPECT_EQ(read_text_file(path), text);
    }
}

TEST(McpCredentialStore, ParseErrorsDoNotRepeatStringValues) {
    try {
        read_credential_text(R"({"servers": {"docs": {"serverUrl": "u", "credentials": {"client_id": "c",
            "token_response": {"access_token": "a", "token_type": "bearer", "expires_in": "tok-SECRET"}}}}})");
        FAIL() << "read";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("tok-SECRET"), std::string::npos) << e.what();
        // The error must still say what kind of problem it met, so an empty message would not
        // pass.
        EXPECT_NE(std::string(e.what()).find("invalid type"), std::string::npos) << e.what();
    }
}

TEST(McpCredentialStore, FailedWriteLeavesFileAndNoTemporary) {
    TempDirs d;
    const auto dir = d.home / "creds";
    const auto path = dir / "mcp-oauth.json";
    const FileCredentialStore store(path, "docs", kUrl);
    store.save(credentials_with_token("c"));
    const std::string before = read_text_file(path);
    // The target replaced by a directory cannot be renamed over.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "x");
    // save would first have to read the existing file, so write is called directly to reach the
    // replacing step.
    EXPECT_THROW(FileCredentialStore(path, "docs", kUrl).write(CredentialFile{}), ralo_runtime::Error);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    // The iterator does not descend, so "x" is not counted. A leftover temporary file would make
    // three.
    EXPECT_EQ(entries, 2u);  // the directory at the target and the lock file
    EXPECT_FALSE(before.empty());
    // A bare file name has an empty parent path, which write refuses instead of falling back to
    // the current directory.
    EXPECT_EQ(failure_of([] { FileCredentialStore("mcp-oauth.json", "d", kUrl).write({}); }),
              "credential path has no parent");
}

TEST(McpCredentialStore, DiscoverUsesHome) {
    TempDirs d;
    const char* old = std::getenv("HOME");
    // Copied because setenv may invalidate the text getenv returned; afterwards `old` only tells
    // whether HOME was set.
    const std::string saved = old ? old : "";
    ::setenv("HOME", d.home.c_str(), 1);
    const auto store = FileCredentialStore::discover("docs", kUrl);
    // HOME is restored before the check, so a failed expectation cannot leak the temporary home
    // into later tests. If it was unset before, it is unset again, not left empty.
    if (old) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(store.path(), d.home / ".ralo/agent/mcp-oauth.json");
}

}  // namespace
}  // namespace mcp_credential_store_test
