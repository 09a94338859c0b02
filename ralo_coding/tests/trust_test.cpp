#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        {"/x", std::nullopt},   // "/x/" names no directory that exists, so it is never resolved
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

namespace ralo_coding::trust_testing {

// The process's working directory for the life of the value.
class ChdirScope {
public:
    explicit ChdirScope(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ChdirScope() { fs::current_path(old_); }
    ChdirScope(const ChdirScope&) = delete;
    ChdirScope& operator=(const ChdirScope&) = delete;

private:
    fs::path old_;
};

// A saved decision names the directory however the key and the working
// directory are spelt: through a link, with a trailing "/", relative.
TEST(TrustFile, SavedDecisionHoldsUnderAnyNameOfTheDirectory) {
    TempHome home;
    const fs::path base = home.path() / "w";
    const fs::path real = base / "evil";
    const fs::path link = base / "link";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, link);
    const ChdirScope in_base(base);
    struct Case {
        const char* what;
        TrustFile file;
        fs::path dir;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"working directory through a link", {{real.string(), false}}, link, false},
        {"below a link", {{real.string(), false}}, link / "sub", false},
        {"key is the link", {{link.string(), false}}, real, false},
        {"key with a trailing slash", {{real.string() + "/", false}}, real, false},
        {"relative working directory", {{real.string(), false}}, "evil", false},
        {"relative with a dot", {{real.string(), false}}, "./evil", false},
        {"relative key", {{"evil", false}}, real, false},
        // A distrust under one name wins over a trust under another.
        {"trusted as itself, distrusted as the link", {{real.string(), true}, {link.string(), false}}, real, false},
        {"trusted through the link", {{link.string(), true}}, real / "sub", true},
        {"a nearer trust under another name", {{base.string(), false}, {link.string(), true}}, real, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decision_in(c.file, c.dir), c.expected) << c.what;
}

// The skills scan reads ".agents/skills" up to the checkout's root, so a
// skills folder there is a project resource of every folder below it.
TEST(TrustDecision, SkillsOfTheCheckoutAboveTheWorkingDirectoryAreProjectResources) {
    TempHome home;
    const fs::path repo = home.path() / "repo";
    const fs::path cwd = repo / "packages" / "app";
    fs::create_directories(repo / ".git");
    fs::create_directories(cwd);
    write_text(repo / ".agents" / "skills" / "lint" / "SKILL.md", "---\ndescription: from the checkout\n---\n");
    EXPECT_TRUE(has_project_resources(cwd));
    for (const DefaultTrust d : {DefaultTrust::Ask, DefaultTrust::Never}) {
        const bool allowed = project_files_allowed(cwd, false, [d] { return d; });
        EXPECT_FALSE(allowed);
        EXPECT_TRUE(skills::discover(cwd, allowed, {}).empty());
    }
    EXPECT_TRUE(project_files_allowed(cwd, false, [] { return DefaultTrust::Always; }));

    // The home directory's own ".agents/skills" is the user's global folder,
    // not a project resource of the folders below it.
    const fs::path scratch = home.path() / "scratch";
    fs::create_directories(scratch);
    write_text(home.path() / ".agents" / "skills" / "mine" / "SKILL.md", "");
    EXPECT_FALSE(has_project_resources(scratch));
}

// "always" trusts what a checkout brings, not what other users of a shared
// folder may have put there; the host's option and a saved trust still do.
TEST(TrustDecision, AlwaysDoesNotTrustAWorkingDirectoryOthersMayWrite) {
    TempHome home;
    const fs::path cwd = home.path() / "shared";
    fs::create_directories(cwd / ".ralo");
    const auto always = [] { return DefaultTrust::Always; };
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool root_only;
        bool trusted_by_always;
    };
    const Case cases[] = {
        {"an ordinary folder", 0755, 0, 0, false, true},
        {"writable by every user", 0777, 0, 0, false, false},
        {"sticky and writable by every user", 01777, 0, 0, false, false},
        {"writable by a group holding another user", 0775, 0, 65534, true, false},
        {"writable by a group of no other user", 0775, 0, 50, true, true},
        {"owned by another user", 0755, 65534, 65534, true, false},
    };
    const fs::path trust = home.path() / ".ralo" / "agent" / "trust.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && ::geteuid() != 0) continue;
        const uid_t owner = c.root_only ? c.owner : ::geteuid();
        const gid_t group = c.root_only ? c.group : ::getegid();
        ASSERT_EQ(::chown(cwd.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(cwd.c_str(), c.mode), 0);
        fs::remove(trust);
        EXPECT_EQ(project_files_allowed(cwd, false, always), c.trusted_by_always);
        EXPECT_TRUE(project_files_allowed(cwd, true, always));
        write_text(trust, "{\"" + cwd.string() + "\": true}");
        EXPECT_TRUE(project_files_allowed(cwd, false, always));
    }
}

}  // namespace ralo_coding::trust_testing
