#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"

#include "session_test_env.hpp"

#include "ralo_runtime/fd.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/private_mounts.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    TempHome home;
    const fs::path w = home.path() / "w";
    const fs::path x = home.path() / "x";
    fs::create_directories(w / "a" / "c");
    fs::create_directories(w / "b" / "c");
    fs::create_directories(x / "y");
    const TrustFile file{{w.string(), true},
                         {(w / "a").string(), false},
                         {x.string() + "/", true},
                         {(home.path() / "missing").string(), false},
                         {"", false}};
    struct Case {
        const char* dir;  // below the home directory
        std::optional<bool> expected;
    };
    static constexpr Case cases[] = {
        {"w/b/c", true},
        {"w/a/c", false},  // the nearer ancestor wins
        {"w/a/../b", true},
        {"w/a/", false},
        {"x", true},
        {"x/y", true},
        {"", std::nullopt},
        {"missing", std::nullopt},  // no folder to decide for
    };
    for (const auto& c : cases) EXPECT_EQ(decision_in(file, home.path().string() + "/" + c.dir), c.expected) << c.dir;
    EXPECT_EQ(decision_in(file, "/"), std::nullopt);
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

using ralo_runtime::testing::ChdirScope;

// A saved decision names the folder itself, however the key and the working
// directory are spelt: through a link, with a trailing "/", "//" or "/./",
// relative. ".." is what the system makes of it: after a link it leaves the
// folder the link leads to, so "lnk/../evil" is "other/evil", never "evil".
TEST(TrustFile, SavedDecisionHoldsForTheFolderUnderAnyName) {
    TempHome home;
    const fs::path base = home.path() / "w";
    const fs::path real = base / "evil";
    const fs::path link = base / "link";
    const fs::path clone = base / "other" / "evil";  // what "lnk/../evil" reaches
    fs::create_directories(real / "sub");
    fs::create_directories(base / "other" / "sub");
    fs::create_directories(clone);
    fs::create_directory_symlink(real, link);
    fs::create_directory_symlink(base / "other" / "sub", base / "lnk");
    const ChdirScope in_base(base);
    struct Case {
        const char* what;
        const char* key;  // relative to base unless it starts with "/"
        bool flag;
        const char* dir;
        std::optional<bool> expected;
    };
    static constexpr Case cases[] = {
        {"working directory through a link", "evil", false, "link", false},
        {"below a link", "evil", false, "link/sub", false},
        {"key is the link", "link", false, "evil", false},
        {"key with a trailing slash", "evil/", false, "evil", false},
        {"working directory with a trailing slash", "evil", false, "evil/", false},
        {"key with //", "other//evil", false, "other/evil", false},
        {"working directory with //", "evil", false, "link//sub", false},
        {"key with /./", "./evil/.", false, "evil", false},
        {"working directory with /./", "evil", false, "./evil/./sub", false},
        {"trust through a link", "link", true, "evil/sub", true},
        {"a trust of the spelling after a link", "evil", true, "lnk/../evil", std::nullopt},
        {"a distrust of the folder reached after a link", "other/evil", false, "lnk/../evil", false},
        {"a trust of the folder reached after a link", "other/evil", true, "lnk/../evil", true},
        {"a key with .. after a link", "lnk/../evil", false, "other/evil", false},
        {"a key with .. after a link names the folder reached", "lnk/../evil", true, "evil", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = c.key[0] == '/' ? std::string(c.key) : base.string() + "/" + c.key;
        // Absolute and relative forms of the working directory alike.
        EXPECT_EQ(decision_in(TrustFile{{key, c.flag}}, base.string() + "/" + c.dir), c.expected);
        EXPECT_EQ(decision_in(TrustFile{{key, c.flag}}, c.dir), c.expected);
        EXPECT_EQ(decision_in(TrustFile{{c.key, c.flag}}, c.dir), c.expected) << "relative key";
    }
    // A distrust under one name wins over a trust under another, for the
    // same folder; a nearer decision wins over one further up, whatever the
    // names.
    EXPECT_EQ(decision_in(TrustFile{{real.string(), true}, {link.string(), false}}, real), false);
    EXPECT_EQ(decision_in(TrustFile{{real.string(), false}, {link.string(), true}}, real), false);
    EXPECT_EQ(decision_in(TrustFile{{base.string(), false}, {link.string(), true}}, real), true);
    EXPECT_EQ(decision_in(TrustFile{{base.string(), true}, {link.string(), false}}, real / "sub"), false);
}

// A key whose folder cannot be opened (here: no descriptor is left) still
// names the folder by its resolved path, so a distrust is not lost.
TEST(TrustFile, ADistrustHoldsWhenItsFolderCannotBeOpened) {
    TempHome home;
    const fs::path base = fs::canonical(home.path()) / "w";
    fs::create_directories(base / "evil");
    const ralo_runtime::Fd dir(::open((base / "evil").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const TrustFile file{{base.string() + "/", false}, {(base / "other").string(), true}};
    // The lowest free descriptor becomes the limit: every open fails.
    const int lowest = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto decided = decision_in(file, dir.get());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(decided, false);
}

// The decision is for the folder the look opened: a name re-pointed after
// the look (here a link swapped to a trusted folder) does not carry the
// decision of what it leads to now.
TEST(TrustDecision, DecisionIsForTheFolderTheLookOpened) {
    TempHome home;
    const fs::path base = home.path() / "w";
    const fs::path trusted = base / "trusted";
    const fs::path clone = base / "clone";
    fs::create_directories(trusted / ".ralo");
    fs::create_directories(clone / ".ralo");
    write_text(home.path() / ".ralo" / "agent" / "trust.json", "{\"" + trusted.string() + "\": true}");
    const fs::path cwd = base / "cwd";
    fs::create_directory_symlink(clone, cwd);
    const auto look = project_look::ProjectLook::take(cwd);
    fs::remove(cwd);
    fs::create_directory_symlink(trusted, cwd);
    EXPECT_FALSE(project_files_allowed(look, false, [] { return DefaultTrust::Ask; }));
    EXPECT_TRUE(project_files_allowed(cwd, false, [] { return DefaultTrust::Ask; }));
}

// A bind mount shows a folder at another path (as a container does): a
// decision saved for the folder, or for the folder above it, holds there.
TEST(TrustFile, SavedDecisionHoldsThroughABindMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    ralo_runtime::testing::in_private_mounts([] {
        TempHome home;
        const fs::path base = home.path() / "w";
        fs::create_directories(base / "parent" / "evil" / "sub");
        fs::create_directories(base / "mnt");
        struct Case {
            const char* what;
            const char* source;  // mounted at base/mnt
            const char* key;
            bool flag;
            const char* dir;
            std::optional<bool> expected;
        };
        static constexpr Case cases[] = {
            {"the checkout mounted, distrusted", "parent/evil", "parent/evil", false, "mnt", false},
            {"below the mounted checkout", "parent/evil", "parent/evil", false, "mnt/sub", false},
            {"its parent mounted, distrusted", "parent", "parent", false, "mnt/evil", false},
            {"the checkout mounted, trusted", "parent/evil", "parent/evil", true, "mnt/sub", true},
            {"its parent mounted, trusted", "parent", "parent", true, "mnt/evil", true},
            {"the mounted view's name", "parent", "mnt/evil", false, "parent/evil", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path mnt = base / "mnt";
            ASSERT_EQ(::mount((base / c.source).c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            EXPECT_EQ(decision_in(TrustFile{{(base / c.key).string(), c.flag}}, base / c.dir), c.expected);
            ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
        }
    });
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
        if (c.root_only && !(ralo_runtime::testing::can_act_as(c.owner) && ralo_runtime::testing::can_act_as(c.group))) continue;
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

// A key names a folder by a name someone may have re-pointed since the user
// saved it: another user's link where a removed scratch folder was, or a
// name in a folder others may write. Such a key trusts nothing; a distrust
// saved under it still holds.
TEST(TrustFile, AKeyWhoseWayAnotherUserCouldChangeGivesNoTrust) {
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a link to another user needs root";
    struct Arranged {
        fs::path key;
        fs::path cwd;
    };
    struct Case {
        const char* what;
        Arranged (*arrange)(const fs::path& home);
        bool trusts;
    };
    static constexpr Case kCases[] = {
        {"another user's link where a scratch folder was",
         [](const fs::path& home) {
             const fs::path link = home / "shared" / "scratch";
             fs::create_symlink(home / "clones", link);
             EXPECT_EQ(::lchown(link.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
             return Arranged{link, home / "clones" / "evil"};
         },
         false},
        {"another user's link to the root",
         [](const fs::path& home) {
             const fs::path link = home / "shared" / "root";
             fs::create_symlink("/", link);
             EXPECT_EQ(::lchown(link.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
             return Arranged{link, home / "clones" / "evil"};
         },
         false},
        {"a key through another user's link to a folder above",
         [](const fs::path& home) {
             const fs::path link = home / "shared" / "up";
             fs::create_symlink(home, link);
             EXPECT_EQ(::lchown(link.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
             return Arranged{link / "clones", home / "clones" / "evil"};
         },
         false},
        {"the user's link in a folder every user may write",
         [](const fs::path& home) {
             const fs::path open = home / "open";
             fs::create_directories(open);
             EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
             fs::create_symlink(home / "clones", open / "link");
             return Arranged{open / "link", home / "clones" / "evil"};
         },
         false},
        {"the user's own folder in the sticky shared folder",
         [](const fs::path& home) {
             fs::create_directories(home / "shared" / "mine" / "evil");
             return Arranged{home / "shared" / "mine", home / "shared" / "mine" / "evil"};
         },
         true},
        {"the user's own link in their folder",
         [](const fs::path& home) {
             fs::create_symlink(home / "clones", home / "mine");
             return Arranged{home / "mine", home / "clones" / "evil"};
         },
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path h = home.path();
        fs::create_directories(h / "clones" / "evil" / ".ralo");
        fs::create_directories(h / "shared");
        ASSERT_EQ(::chmod((h / "shared").c_str(), 01777), 0);
        const Arranged a = c.arrange(h);
        for (const bool flag : {true, false}) {
            const std::optional<bool> expected = flag && !c.trusts ? std::nullopt : std::optional<bool>(flag);
            EXPECT_EQ(decision_in(TrustFile{{a.key.string(), flag}}, a.cwd), expected) << flag;
            write_text(h / ".ralo" / "agent" / "trust.json",
                       std::string("{\"") + a.key.string() + "\": " + (flag ? "true" : "false") + "}");
            const auto look = project_look::ProjectLook::take(a.cwd);
            EXPECT_EQ(saved_decision(look), expected) << flag;
            EXPECT_EQ(project_files_allowed(look, false, [] { return DefaultTrust::Ask; }), flag && c.trusts) << flag;
        }
    }
}

}  // namespace ralo_coding::trust_testing
