/*
 * Checks that a server entry's fingerprint follows its values and not the way its JSON is spelled,
 * and that a cache file guarded by such fingerprints survives saving and loading. Entries are read
 * from JSON text, their digests are stored through save_cache in a temporary directory, and
 * load_cache gets the file back together with the configured servers, which decide what is kept.
 * Loading answers a malformed or missing file with an empty cache, whereas a failed save throws
 * and leaves the old file as it was. The tests share the docs entry and its pinned digest, and
 * those that touch files each make their own directories.
 */
#include "ralo_mcp/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mcp_test_support.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace mcp_cache_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp::manager;
using ralo_mcp::config::ServerEntry;
using ralo_mcp::testing::read_text_file;
using ralo_mcp::testing::TempDirs;
using ralo_mcp::testing::write_text_file;

ServerEntry cache_entry(const char* json) { return ServerEntry::read(rj::Node(rj::parse(json))); }

constexpr const char* kDocsEntry = R"({"command": "docs-server", "args": ["--stdio"]})";
// Pinned to kDocsEntry, so the two change together. The same digits stand written out in the
// expected file of LayoutAndMode, and KeepsOnlyMatchingEntries searches for the first nine of
// them.
constexpr const char* kDocsFingerprint = "4639f77fc3f5f51f7dfcdf16758cc63235ff9ad1c32b27a5ab401628de551641";

TEST(McpFingerprint, CanonicalTextAndDigest) {
    const auto e = cache_entry(kDocsEntry);
    // Known keys appear in a fixed order, and absent ones are written as their default: null, {},
    // [] or false. A new key in this text changes the digest of every entry, so load_cache would
    // drop what was cached under the old one.
    EXPECT_EQ(fingerprint_text(e),
              R"({"command":"docs-server","args":["--stdio"],"env":{},"cwd":null,"url":null,"headers":{},"auth":null,)"
              R"("bearerToken":null,"bearerTokenEnv":null,"oauth":null,"lifecycle":null,"idleTimeout":null,)"
              R"("requestTimeoutMs":null,"includeTools":[],"excludeTools":[],"disabled":false})");
    EXPECT_EQ(fingerprint(e), kDocsFingerprint);
}

TEST(McpFingerprint, SameForEqualValuesDifferentForChanges) {
    const std::string base = fingerprint(cache_entry(kDocsEntry));
    // Formatting, key order, defaults written out and nulls do not matter.
    for (const char* same : {R"({"args": ["--stdio"], "command": "docs-server", "env": {}, "url": null})",
                             R"({"command":"docs-server","args":["--stdio"],"disabled":false,"includeTools":[]})"}) {
        // The first variant swaps the keys and spells out an empty env and a null url, the second
        // writes out false and an empty list. Each must give the digest of the short form.
        EXPECT_EQ(fingerprint(cache_entry(same)), base) << same;
    }
    // Each text adds one key to the base entry. An unknown key such as x counts too, and an empty
    // oauth object differs from no oauth at all.
    for (const char* other : {R"({"command": "docs-server", "args": ["--stdio"], "disabled": true})",
                              R"({"command": "docs-server", "args": ["--stdio"], "headers": {"a": "b"}})",
                              R"({"command": "docs-server", "args": ["--stdio"], "idleTimeout": 5})",
                              R"({"command": "docs-server", "args": ["--stdio"], "x": 1.5})",
                              R"({"command": "docs-server", "args": ["--stdio"], "auth": {"oauth": null}})",
                              R"({"command": "docs-server", "args": ["--stdio"], "oauth": {}})"}) {
        EXPECT_NE(fingerprint(cache_entry(other)), base) << other;
    }
    // A mode given as a one-key object is written as its name.
    EXPECT_EQ(fingerprint(cache_entry(R"({"url": "https://x", "auth": {"oauth": null}})")),
              fingerprint(cache_entry(R"({"url": "https://x", "auth": "oauth"})")));
    // Unknown keys follow the known ones in name order: zz is written before aa here, yet aa comes
    // out first.
    EXPECT_NE(fingerprint_text(cache_entry(R"({"url": "https://x", "oauth": {"zz": 1, "aa": [true]}})"))
                  .find(R"("oauth":{"grantType":"authorization_code","clientId":null,"clientSecret":null,"scope":null,)"
                        R"("authorizationParams":{},"redirectUri":null,"clientName":null,"clientUri":null,)"
                        R"("logoUri":null,"skipIssuerMetadataValidation":false,"aa":[true],"zz":1})"),
              std::string::npos);
}

CacheFile docs_cache() {
    CacheFile c;
    c.version = 1;
    auto& s = c.servers["docs"];
    s.fingerprint = kDocsFingerprint;
    // The values follow the member order: server, name, title, description, input schema. The
    // title is left unset so that the saved file shows null for it and loading has to turn that
    // back into an unset title.
    s.tools.push_back(CachedTool{"docs", "search", std::nullopt, "Search the documentation", rj::parse(R"({"type":"object"})")});
    return c;
}

TEST(McpCacheSave, LayoutAndMode) {
    TempDirs d;
    const auto path = d.home / ".ralo/agent/mcp-cache.json";
    CacheFile empty;
    empty.version = 1;
    // The first save creates the file and the second replaces it, so both ways are covered on one
    // path.
    save_cache(path, empty);
    EXPECT_EQ(read_text_file(path), "{\n  \"version\": 1,\n  \"servers\": {}\n}\n");
    save_cache(path, docs_cache());
    // The text is compared byte for byte: two-space indent, a null title written out rather than
    // left out, empty lists on one line, and a newline at the end.
    EXPECT_EQ(read_text_file(path), R"({
  "version": 1,
  "servers": {
    "docs": {
      "fingerprint": "4639f77fc3f5f51f7dfcdf16758cc63235ff9ad1c32b27a5ab401628de551641",
      "tools": [
        {
          "server": "docs",
          "name": "search",
          "title": null,
          "description": "Search the documentation",
          "inputSchema": {
            "type": "object"
          }
        }
      ],
      "resources": [],
      "prompts": []
    }
  }
}
)");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A single directory entry shows that the two saves left no other file beside the cache.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(McpCacheLoad, KeepsOnlyMatchingEntries) {
    TempDirs d;
    const auto path = d.home / "mcp-cache.json";
    std::map<std::string, ServerEntry> servers{{"docs", cache_entry(kDocsEntry)},
                                               {"other", cache_entry(R"({"command": "o"})")}};
    CacheFile c = docs_cache();
    // This digest belongs to a configured server, but no server is named gone, so a match of name
    // and digest together is required. The entry for other fails the opposite way: its name is
    // configured, but its digest comes from a disabled variant.
    c.servers["gone"].fingerprint = kDocsFingerprint;
    c.servers["other"].fingerprint = fingerprint(cache_entry(R"({"command": "o", "disabled": true})"));
    save_cache(path, c);
    const auto loaded = load_cache(path, servers);
    ASSERT_EQ(loaded.servers.size(), 1u);
    EXPECT_EQ(loaded.version, 1u);
    const auto& tool = loaded.servers.at("docs").tools.at(0);
    EXPECT_FALSE(tool.title);
    EXPECT_EQ(tool.description, "Search the documentation");
    EXPECT_EQ(rj::to_compact(tool.input_schema), R"({"type":"object"})");

    // Upper-case hex never matches.
    std::string upper = read_text_file(path);
    // Only the first occurrence is changed, and it has to be the one under docs, because gone
    // carries the same digest. If the search found nothing, replace would throw std::out_of_range.
    upper.replace(upper.find("4639f77fc"), 9, "4639F77FC");
    write_text_file(path, upper);
    EXPECT_TRUE(load_cache(path, servers).servers.empty());
}

TEST(McpCacheLoad, MalformedFilesAreIgnoredWhole) {
    const std::string fp = kDocsFingerprint;
    const std::string good_tool = R"({"server":"docs","name":"t","inputSchema":{}})";
    const auto with_tools = [&](const std::string& tools) {
        return R"({"version":1,"servers":{"docs":{"fingerprint":")" + fp + R"(","tools":)" + tools + "}}}";
    };
    // All 130 brackets are closed again, so the text is well formed and its depth is the only
    // ground for ignoring it.
    std::string deep = R"({"server":"docs","name":"t","inputSchema":)";
    for (int i = 0; i < 130; ++i) deep += "[";
    for (int i = 0; i < 130; ++i) deep += "]";
    deep += "}";
    // Records may also be written as arrays in member order, for a tool as well as for the whole
    // file. A null inputSchema is accepted, unknown keys may repeat, and of two servers with one
    // name the later wins: the first docs has the fingerprint x, which would not match.
    const std::string kept[] = {
        with_tools("[" + good_tool + "]"),
        with_tools(R"([["docs","t",null,null,{}]])"),
        R"([1,{"docs":[")" + fp + R"(",[["docs","t",null,"d",null]]]}])",
        with_tools(R"([{"server":"docs","name":"t","inputSchema":null,"unknown":1,"unknown":2}])"),
        R"({"version":1,"servers":{"docs":{"fingerprint":"x"},"docs":{"fingerprint":")" + fp + R"(","tools":[)" +
            good_tool + "]}}}",
    };
    // One bad part discards the whole file. Compare with the kept texts: inputSchema may be null
    // but not absent, an array needs all five members, and a known key such as name may not repeat
    // although an unknown one may.
    const std::string ignored[] = {
        R"({"version":2,"servers":{"docs":{"fingerprint":")" + fp + R"("}}})",
        R"({"servers":{"docs":{"fingerprint":")" + fp + R"("}}})",
        with_tools("[" + good_tool + "]") + " x",
        with_tools("null"),
        with_tools(R"([{"server":"docs","name":"t"}])"),
        with_tools(R"([["docs","t",null,null]])"),
        with_tools(R"([{"server":"docs","name":"t","name":"u","inputSchema":{}}])"),
        with_tools("[" + deep + "]"),
        "\xFF",
    };
    TempDirs d;
    const auto path = d.home / "mcp-cache.json";
    const std::map<std::string, ServerEntry> servers{{"docs", cache_entry(kDocsEntry)}};
    for (const auto& text : kept) {
        write_text_file(path, text);
        const auto loaded = load_cache(path, servers);
        ASSERT_EQ(loaded.servers.size(), 1u) << text;
        EXPECT_EQ(loaded.servers.at("docs").tools.size(), 1u) << text;
    }
    for (const auto& text : ignored) {
        write_text_file(path, text);
        EXPECT_TRUE(load_cache(path, servers).servers.empty()) << text;
    }
    EXPECT_TRUE(load_cache(d.home / "missing.json", servers).servers.empty());
}

TEST(McpCacheSave, FailureLeavesFileUnchanged) {
    TempDirs d;
    const auto path = d.home / "mcp-cache.json";
    save_cache(path, docs_cache());
    const std::string before = read_text_file(path);
    // A directory that cannot be created, and a target that cannot be replaced.
    write_text_file(d.home / "plain", "x");
    // plain is a regular file, so no directory of that name can be made to hold the cache.
    EXPECT_THROW(save_cache(d.home / "plain/mcp-cache.json", docs_cache()), ralo_runtime::Error);
    // The inner directory keeps taken.json from being empty, so a file cannot take its place.
    std::filesystem::create_directories(d.home / "taken.json" / "inner");
    EXPECT_THROW(save_cache(d.home / "taken.json", docs_cache()), ralo_runtime::Error);
    EXPECT_EQ(read_text_file(path), before);
    // The three entries are the cache, plain and taken.json. A fourth would be something a failed
    // save left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.home), {}), 3);
}

}  // namespace
}  // namespace mcp_cache_test
