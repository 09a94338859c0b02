#include "ralo_coding/context/trust.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_coding::trust_testing {

using namespace ralo_coding::trust;
using session_testing::TempHome;
using session_testing::write_text;
namespace fs = std::filesystem;

TEST(TrustFile, OnlyAnObjectOfBooleansIsAccepted) {
    const auto ok = parse_trust_file(R"({"/a": true, "/b": false, "/a": false})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (TrustFile{{"/a", false}, {"/b", false}}));  // the later member wins
    for (const char* bad : {R"({"/a": true, "/b": 1})", "[true]", R"({"/a": true} x)", "", R"({"/a": "true"})"}) {
        EXPECT_FALSE(parse_trust_file(bad)) << bad;
    }
}

TEST(TrustFile, NearestSavedAncestorDecides) {
    const TrustFile file{{"/w", true}, {"/w/a", false}, {"/x/", true}, {"rel", true}, {"", false}};
    struct Case {
        const char* dir;
        std::optional<bool> expected;
    } cases[] = {
        {"/w/b/c", true},
        {"/w/a/c", false},      // the nearer ancestor wins
        {"/w/a/../b", true},    // judged as /w/b, never as /w/a
        {"/w/a/", false},       // a trailing separator on the looked-up path is the same directory
        {"/x", std::nullopt},   // a key with a trailing "/" never matches
        {"/x/y", std::nullopt},
        {"rel/sub", true},
        {"other", false},       // a relative path ends with the empty path
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decision_in(file, c.dir), c.expected) << c.dir;
}

TEST(TrustDecision, OptionSavedDecisionAndDefaultCombine) {
    TempHome home;
    const fs::path base = home.path() / "work";
    const fs::path plain = base / "plain";
    const fs::path project = base / "repo" / "proj";
    fs::create_directories(plain);
    fs::create_directories(project / ".ralo");
    write_text(base / "file-marker" / ".ralo", "not a directory");
    fs::create_directories(base / "skills-only" / ".agents" / "skills");

    EXPECT_FALSE(has_project_resources(plain));
    EXPECT_FALSE(has_project_resources(base / "file-marker"));
    EXPECT_TRUE(has_project_resources(base / "skills-only"));
    EXPECT_TRUE(has_project_resources(project));

    int default_reads = 0;
    const auto with_default = [&](DefaultTrust d) {
        return [&default_reads, d] {
            ++default_reads;
            return d;
        };
    };
    // No project resources: allowed whatever the default says.
    EXPECT_TRUE(project_files_allowed(plain, false, with_default(DefaultTrust::Never)));
    // No saved decision: only "always" allows.
    EXPECT_FALSE(project_files_allowed(project, false, with_default(DefaultTrust::Ask)));
    EXPECT_FALSE(project_files_allowed(project, false, with_default(DefaultTrust::Never)));
    EXPECT_TRUE(project_files_allowed(project, false, with_default(DefaultTrust::Always)));

    const fs::path trust = home.path() / ".ralo" / "agent" / "trust.json";
    write_text(trust, "{\"" + base.string() + "\": true}");
    EXPECT_TRUE(project_files_allowed(project, false, with_default(DefaultTrust::Never)));
    write_text(trust, "{\"" + base.string() + "\": true, \"" + (base / "repo").string() + "\": false}");
    EXPECT_FALSE(project_files_allowed(project, false, with_default(DefaultTrust::Always)));
    // The option wins over a saved distrust, and reads nothing.
    default_reads = 0;
    EXPECT_TRUE(project_files_allowed(project, true, with_default(DefaultTrust::Never)));
    EXPECT_EQ(default_reads, 0);
    // A saved distrust holds even where no project resource is seen.
    write_text(trust, "{\"" + base.string() + "\": false}");
    EXPECT_FALSE(project_files_allowed(plain, false, with_default(DefaultTrust::Always)));
    // One bad value invalidates the whole file: back to the default.
    write_text(trust, "{\"" + base.string() + "\": true, \"/z\": null}");
    EXPECT_FALSE(project_files_allowed(project, false, with_default(DefaultTrust::Ask)));
    EXPECT_TRUE(project_files_allowed(project, false, with_default(DefaultTrust::Always)));
}

}  // namespace ralo_coding::trust_testing

namespace ralo_coding::trust_testing {

// The project MCP file is a project resource in whatever form it takes, so
// a checkout holding only that file is not trusted by default and its saved
// distrust holds.
TEST(TrustDecision, ProjectMcpFileIsAProjectResource) {
    TempHome home;
    const fs::path base = home.path() / "work";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"file", [](const fs::path& d) { write_text(d / ".mcp.json", R"({"mcpServers": {}})"); }},
        {"link to nowhere", [](const fs::path& d) { fs::create_directory_symlink(d / "missing", d / ".mcp.json"); }},
        {"directory", [](const fs::path& d) { fs::create_directories(d / ".mcp.json"); }},
    };
    const fs::path trust = home.path() / ".ralo" / "agent" / "trust.json";
    for (const auto& c : cases) {
        const fs::path dir = base / c.name;
        fs::create_directories(dir);
        c.plant(dir);
        EXPECT_TRUE(has_project_resources(dir)) << c.name;
        fs::remove(trust);
        EXPECT_FALSE(project_files_allowed(dir, false, [] { return DefaultTrust::Ask; })) << c.name;
        EXPECT_FALSE(project_files_allowed(dir, false, [] { return DefaultTrust::Never; })) << c.name;
        EXPECT_TRUE(project_files_allowed(dir, false, [] { return DefaultTrust::Always; })) << c.name;
        write_text(trust, "{\"" + dir.string() + "\": false}");
        EXPECT_FALSE(project_files_allowed(dir, false, [] { return DefaultTrust::Always; })) << c.name;
        write_text(trust, "{\"" + dir.string() + "\": true}");
        EXPECT_TRUE(project_files_allowed(dir, false, [] { return DefaultTrust::Never; })) << c.name;
    }
}

TEST(TrustDecision, OnlyTheGlobalSettingsDefaultCounts) {
    TempHome home;
    const fs::path project = home.path() / "proj";
    write_text(project / ".ralo" / "settings.json", R"({"defaultProjectTrust": "always"})");
    EXPECT_FALSE(decide(project, false));
    write_text(home.path() / ".ralo" / "agent" / "settings.json", R"({"defaultProjectTrust": "always"})");
    EXPECT_TRUE(decide(project, false));
}

}  // namespace ralo_coding::trust_testing
