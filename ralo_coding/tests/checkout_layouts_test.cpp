// Ordinary layouts load every project file without a warning, untrusted or
// trusted, with the working directory at the repository's root or in a
// subfolder; the ways an archive or another user gets a secret read are
// refused. Each case lies under a temporary folder `t` standing for "/": the
// rule is about the home folder and what lies outside it, so a temporary
// folder outside the home folder is the real case.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/id_map.hpp"
#include "ralo_coding/context/project_look.hpp"
#include "ralo_coding/context/trust.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/private_mounts.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"
#include "session_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::checkout_layouts_testing {

namespace fs = std::filesystem;
using ralo_runtime::testing::kOtherUid;
using ralo_runtime::testing::UmaskScope;
using session_testing::TempHome;
using session_testing::write_text;

void link_to(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

std::string skipping(const fs::path& path, const std::string& reason) {
    return "warning: skipping " + path.string() + ": " + reason + "\n";
}

// HOME for the life of a scope (the temporary home of the test around it
// stays the one restored).
class HomeScope {
public:
    explicit HomeScope(const fs::path& home) : old_(std::getenv("HOME")) { ::setenv("HOME", home.c_str(), 1); }
    ~HomeScope() { ::setenv("HOME", old_.c_str(), 1); }
    HomeScope(const HomeScope&) = delete;
    HomeScope& operator=(const HomeScope&) = delete;

private:
    std::string old_;
};

enum class Trust { None, SavedKey, Option };

const char* name_of(Trust t) {
    switch (t) {
        case Trust::None: return "untrusted";
        case Trust::SavedKey: return "trusted by a saved key";
        case Trust::Option: return "trusted by the option";
    }
    return "";
}

// What a session build reads for `cwd`: the instruction files' texts, each
// followed by "|", then the system and append prompt files' texts joined by
// "|"; and what it warned.
struct Read {
    std::string texts;
    std::string warnings;
};

Read session_read(const fs::path& cwd, bool option) {
    Read out;
    ::testing::internal::CaptureStderr();
    auto look = project_look::ProjectLook::take(cwd);
    const auto decision = trust::settle(look, option);
    for (const auto& f : context_files::discover(look, decision.checkout)) out.texts += f.content + "|";
    const auto [system, append] = context_files::system_prompt_files(look, decision.checkout);
    out.texts += system.value_or("") + "|" + append.value_or("");
    out.warnings = ::testing::internal::GetCapturedStderr();
    return out;
}

// Reads `cwd` with the trust `t`: a saved key names `key` (HOME must be set).
Read read_with(const fs::path& cwd, Trust t, const fs::path& key) {
    const auto home = ralo_runtime::home_dir();
    const fs::path file = *home / ".ralo" / "agent" / "trust.json";
    if (t == Trust::SavedKey) write_text(file, "{\"" + key.string() + "\": true}");
    Read read = session_read(cwd, t == Trust::Option);
    if (t == Trust::SavedKey) fs::remove(file);
    return read;
}

// A repository as people make them: the top instruction file a link into
// ".github", the subfolder's a link to "docs", a prompt file a link to
// "docs" from ".ralo".
void ordinary_repository(const fs::path& r, bool with_git = true) {
    if (with_git) fs::create_directories(r / ".git");
    write_text(r / ".github" / "instructions.md", "TOP");
    link_to(".github/instructions.md", r / "AGENTS.md");
    write_text(r / "docs" / "src-agents.md", "SRC");
    link_to("../docs/src-agents.md", r / "src" / "AGENTS.md");
    write_text(r / "docs" / "append.md", "APPEND");
    link_to("../docs/append.md", r / ".ralo" / "APPEND_SYSTEM.md");
}

// One layout: the home folder, the working directory at the repository's
// root and in a subfolder (as given: through a link where the case says),
// and the texts each reads.
struct Arranged {
    fs::path home;
    fs::path root;
    fs::path sub;
    std::string at_root = "TOP||APPEND";
    std::string at_sub = "TOP|SRC||";
};

struct Layout {
    const char* what;
    Arranged (*arrange)(const fs::path& t);
};

const Layout kLayouts[] = {
    {"a dev container's /workspaces/app as root, HOME=/root",
     [](const fs::path& t) {
         ordinary_repository(t / "workspaces" / "app");
         return Arranged{t / "root", t / "workspaces" / "app", t / "workspaces" / "app" / "src"};
     }},
    {"a dev container's /workspaces/app, HOME=/home/vscode",
     [](const fs::path& t) {
         ordinary_repository(t / "workspaces" / "app");
         return Arranged{t / "home" / "vscode", t / "workspaces" / "app", t / "workspaces" / "app" / "src"};
     }},
    {"a repository under /srv",
     [](const fs::path& t) {
         ordinary_repository(t / "srv" / "data" / "code");
         return Arranged{t / "home" / "u", t / "srv" / "data" / "code", t / "srv" / "data" / "code" / "src"};
     }},
    {"a repository under /opt",
     [](const fs::path& t) {
         ordinary_repository(t / "opt" / "tool");
         return Arranged{t / "home" / "u", t / "opt" / "tool", t / "opt" / "tool" / "src"};
     }},
    {"a repository in a sticky /tmp",
     [](const fs::path& t) {
         fs::create_directories(t / "tmp");
         EXPECT_EQ(::chmod((t / "tmp").c_str(), 01777), 0);
         ordinary_repository(t / "tmp" / "scratch");
         return Arranged{t / "home" / "u", t / "tmp" / "scratch", t / "tmp" / "scratch" / "src"};
     }},
    {"a repository reached through ~/code -> /srv/data/code",
     [](const fs::path& t) {
         ordinary_repository(t / "srv" / "data" / "code");
         link_to(t / "srv" / "data" / "code", t / "home" / "u" / "code");
         return Arranged{t / "home" / "u", t / "home" / "u" / "code", t / "home" / "u" / "code" / "src"};
     }},
    {"HOME=/ and a repository below it",
     [](const fs::path& t) {
         ordinary_repository(t / "srv" / "repo");
         return Arranged{"/", t / "srv" / "repo", t / "srv" / "repo" / "src"};
     }},
    {"dotfiles ~/.git with ~/project",
     [](const fs::path& t) {
         const fs::path h = t / "home" / "u";
         fs::create_directories(h / ".git");
         ordinary_repository(h / "project");
         return Arranged{h, h / "project", h / "project" / "src"};
     }},
    {"a worktree outside the home folder",
     [](const fs::path& t) {
         const fs::path wt = t / "srv" / "wt";
         ordinary_repository(wt, false);
         write_text(wt / ".git", "gitdir: " + (t / "srv" / "main" / ".git" / "worktrees" / "wt").string() + "\n");
         return Arranged{t / "home" / "u", wt, wt / "src"};
     }},
    {"a submodule",
     [](const fs::path& t) {
         const fs::path super = t / "srv" / "super";
         fs::create_directories(super / ".git" / "modules" / "lib");
         write_text(super / "AGENTS.md", "SUPER");
         ordinary_repository(super / "lib", false);
         write_text(super / "lib" / ".git", "gitdir: ../.git/modules/lib\n");
         return Arranged{t / "home" / "u", super / "lib", super / "lib" / "src", "SUPER|TOP||APPEND", "SUPER|TOP|SRC||"};
     }},
    {"a monorepo with instruction files at four levels",
     [](const fs::path& t) {
         const fs::path m = t / "opt" / "mono";
         ordinary_repository(m);
         write_text(m / "src" / "packages" / "AGENTS.md", "PACKAGES");
         write_text(m / "docs" / "app.md", "APP");
         link_to("../../../docs/app.md", m / "src" / "packages" / "app" / "AGENTS.md");
         return Arranged{t / "home" / "u", m, m / "src" / "packages" / "app", "TOP||APPEND", "TOP|SRC|PACKAGES|APP||"};
     }},
    {"a Mercurial repository",
     [](const fs::path& t) {
         const fs::path r = t / "srv" / "hg";
         ordinary_repository(r, false);
         fs::create_directories(r / ".hg" / "store");
         return Arranged{t / "home" / "u", r, r / "src"};
     }},
    {"a jj repository",
     [](const fs::path& t) {
         const fs::path r = t / "home" / "u" / "jj";
         ordinary_repository(r, false);
         fs::create_directories(r / ".jj" / "repo" / "store");
         return Arranged{t / "home" / "u", r, r / "src"};
     }},
    {"stow-managed links to the user's dotfiles",
     [](const fs::path& t) {
         const fs::path h = t / "home" / "u";
         write_text(h / "dotfiles" / "claude" / "CLAUDE.md", "MINE");
         link_to("dotfiles/claude/CLAUDE.md", h / "CLAUDE.md");
         write_text(h / "dotfiles" / "agents" / "AGENTS.md", "SHARED");
         write_text(h / "dotfiles" / "ralo" / "APPEND_SYSTEM.md", "MY APPEND");
         const fs::path p = h / "project";
         fs::create_directories(p / ".git");
         link_to(h / "dotfiles" / "agents" / "AGENTS.md", p / "AGENTS.md");
         link_to(h / "dotfiles" / "ralo" / "APPEND_SYSTEM.md", p / ".ralo" / "APPEND_SYSTEM.md");
         fs::create_directories(p / "src");
         return Arranged{h, p, p / "src", "MINE|SHARED||MY APPEND", "MINE|SHARED||"};
     }},
};

TEST(CheckoutLayouts, OrdinaryLayoutsLoadEveryFileWithoutAWarning) {
    const UmaskScope umask(022);
    for (const Layout& layout : kLayouts) {
        const TempHome scratch;
        const fs::path t = fs::canonical(scratch.path()) / "t";
        const Arranged a = layout.arrange(t);
        fs::create_directories(a.home);
        const HomeScope home(a.home);
        // The saved key names the repository as the case gives it.
        const fs::path key = a.root;
        for (const Trust trust : {Trust::None, Trust::SavedKey, Trust::Option}) {
            for (const auto& [cwd, expected] : {std::pair{a.root, a.at_root}, std::pair{a.sub, a.at_sub}}) {
                SCOPED_TRACE(std::string(layout.what) + ", " + name_of(trust) + ", in " + cwd.string());
                if (trust == Trust::SavedKey && a.home == "/") continue;  // no trust file in "/"
                const Read read = read_with(cwd, trust, key);
                EXPECT_EQ(read.texts, expected);
                EXPECT_EQ(read.warnings, "");
            }
        }
    }
}

// The ways an archive or another user reaches a secret, each refused
// without trust and read with it (the user's explicit choice).
TEST(CheckoutLayouts, HardLinksFromAnUnpackedArchiveAreNotReadWithoutTrust) {
    const UmaskScope umask(022);
    const TempHome scratch;
    const fs::path h = fs::canonical(scratch.path()) / "home";
    write_text(h / ".ssh" / "id_rsa", "PRIVATE KEY");
    write_text(h / ".git-credentials", "https://user:TOKEN@example.invalid");
    write_text(h / "notes.md", "NOTES");
    // The archive: hard links to names the victim's home holds, made with
    // the system's tar from a staging folder holding the same names.
    const fs::path stage = scratch.path() / "stage";
    write_text(stage / ".ssh" / "id_rsa", "");
    write_text(stage / ".git-credentials", "");
    write_text(stage / "notes.md", "");
    fs::create_directories(stage / "evil" / ".ralo");
    fs::create_directories(stage / "evil" / "sub");
    fs::create_hard_link(stage / ".ssh" / "id_rsa", stage / "evil" / "AGENTS.md");
    fs::create_hard_link(stage / ".git-credentials", stage / "evil" / ".ralo" / "APPEND_SYSTEM.md");
    fs::create_hard_link(stage / "notes.md", stage / "evil" / "sub" / "CLAUDE.md");
    const fs::path archive = scratch.path() / "x.tar";
    const std::string make = "tar -C '" + stage.string() + "' -cf '" + archive.string() +
                             "' .ssh/id_rsa .git-credentials notes.md evil";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Only the archive's own folder is unpacked: its hard links are made to
    // the home folder's files of those names.
    const std::string unpack = "tar -C '" + h.string() + "' -xf '" + archive.string() + "' evil 2>/dev/null";
    ASSERT_EQ(std::system(unpack.c_str()), 0);
    ASSERT_EQ(fs::hard_link_count(h / "evil" / "AGENTS.md"), 2u);
    ASSERT_EQ(session_testing::read_text(h / "evil" / "AGENTS.md"), "PRIVATE KEY");
    const HomeScope home(h);
    const std::string why = "it has 2 hard links, and its other names may lie anywhere: the checkout ";
    const fs::path evil = h / "evil";
    struct Case {
        fs::path cwd;
        std::string warnings;
    };
    const Case kCases[] = {
        {evil, skipping(evil / "AGENTS.md", why + evil.string() + " is not trusted") +
                   skipping(evil / ".ralo" / "APPEND_SYSTEM.md", why + evil.string() + " is not trusted")},
        // A folder above the checkout is judged as well.
        {evil / "sub", skipping(evil / "AGENTS.md", why + (evil / "sub").string() + " is not trusted") +
                           skipping(evil / "sub" / "CLAUDE.md", why + (evil / "sub").string() + " is not trusted")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.cwd.string());
        const Read untrusted = read_with(c.cwd, Trust::None, c.cwd);
        EXPECT_EQ(untrusted.texts, "|");
        EXPECT_EQ(untrusted.warnings, c.warnings);
        const Read trusted = read_with(c.cwd, Trust::SavedKey, c.cwd);
        EXPECT_NE(trusted.texts.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(trusted.warnings, "");
    }
}

// A ".git" planted by an archive makes its folder the checkout; a folder in
// it holding its own ".git" is another repository a link may not enter.
TEST(CheckoutLayouts, APlantedGitDoesNotWidenTheCheckoutOverASiblingRepository) {
    const UmaskScope umask(022);
    const TempHome scratch;
    const fs::path h = fs::canonical(scratch.path()) / "home";
    const fs::path src = h / "src";
    fs::create_directories(src / "mine" / ".git");
    write_text(src / "mine" / ".env", "SECRET=1");
    write_text(src / "mine" / "deep" / "config.md", "DEEP");
    const fs::path stage = scratch.path() / "stage";
    fs::create_directories(stage / ".git");
    link_to("../mine/.env", stage / "evil" / "AGENTS.md");
    link_to("../../mine/deep/config.md", stage / "evil" / ".ralo" / "SYSTEM.md");
    const fs::path archive = scratch.path() / "bomb.tar";
    ASSERT_EQ(std::system(("tar -C '" + stage.string() + "' -cf '" + archive.string() + "' .").c_str()), 0);
    ASSERT_EQ(std::system(("tar -C '" + src.string() + "' -xf '" + archive.string() + "'").c_str()), 0);
    ASSERT_TRUE(fs::is_directory(src / ".git"));
    const HomeScope home(h);
    const std::string why = "it links into another repository " + (src / "mine").string() + " inside the checkout " +
                            src.string() + ", which is not trusted";
    const Read untrusted = read_with(src / "evil", Trust::None, src);
    EXPECT_EQ(untrusted.texts, "|");
    EXPECT_EQ(untrusted.warnings,
              skipping(src / "evil" / "AGENTS.md", why) + skipping(src / "evil" / ".ralo" / "SYSTEM.md", why));
    EXPECT_EQ(read_with(src / "evil", Trust::SavedKey, src).texts, "SECRET=1|DEEP|");
}

// Without trust, a link out of the checkout is followed only to the user's
// own file of the same kind of name, through no link of another user.
TEST(CheckoutLayouts, ALinkOutOfTheCheckoutReachesOnlyTheUsersFileOfTheSameKind) {
    const UmaskScope umask(022);
    const TempHome scratch;
    const fs::path t = fs::canonical(scratch.path());
    const fs::path h = t / "home";
    write_text(h / ".ssh" / "id_rsa", "PRIVATE KEY");
    write_text(h / "dotfiles" / "AGENTS.md", "MY AGENTS");
    write_text(h / "dotfiles" / "SYSTEM.md", "MY SYSTEM");
    write_text(h / "dotfiles" / "CLAUDE.md", "MY CLAUDE");
    // A link to a link: the final file's name is what counts.
    link_to(h / ".ssh" / "id_rsa", h / "dotfiles" / "keys.md");
    const bool other_user = ralo_runtime::testing::can_switch_user();
    if (other_user) {
        // Another user's instruction file, and their link to the user's.
        write_text(t / "other" / "AGENTS.md", "THEIRS");
        ASSERT_EQ(::lchown((t / "other" / "AGENTS.md").c_str(), kOtherUid, kOtherUid), 0);
        link_to(h / "dotfiles" / "AGENTS.md", t / "other" / "CLAUDE.md");
        ASSERT_EQ(::lchown((t / "other" / "CLAUDE.md").c_str(), kOtherUid, kOtherUid), 0);
    }
    const HomeScope home(h);
    const fs::path r = t / "srv" / "repo";
    const auto in_home = [&h](const char* name) { return (h / "dotfiles" / name).string(); };
    const auto other = [&t](const char* name) { return (t / "other" / name).string(); };
    const std::string out = "links outside the checkout " + r.string();
    const std::string owned = "owned by another user (uid 65534)";
    struct Case {
        const char* what;
        std::string agents;  // where r/AGENTS.md leads
        std::string system;  // where r/.ralo/SYSTEM.md leads
        std::string texts;
        std::string warned;  // what the warnings hold; "": none
        bool needs_other_user = false;
    };
    const Case kCases[] = {
        {"instruction and prompt files of those names", in_home("AGENTS.md"), in_home("SYSTEM.md"),
         "MY AGENTS|MY SYSTEM|", ""},
        {"another instruction file name", in_home("CLAUDE.md"), in_home("SYSTEM.md"), "MY CLAUDE|MY SYSTEM|", ""},
        {"a key", (h / ".ssh" / "id_rsa").string(), (h / ".ssh" / "id_rsa").string(), "|", out},
        {"an instruction file name for a prompt file", in_home("AGENTS.md"), in_home("AGENTS.md"), "MY AGENTS||", out},
        {"a link named .md to a key", in_home("keys.md"), in_home("keys.md"), "|", out},
        {"the engine's environment", "/proc/self/environ", "/proc/self/environ", "|", out},
        {"another user's instruction file", other("AGENTS.md"), in_home("SYSTEM.md"), "MY SYSTEM|", owned, true},
        {"another user's link to the user's file", other("CLAUDE.md"), in_home("SYSTEM.md"), "MY SYSTEM|", owned,
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.needs_other_user && !other_user) {
            std::printf("skipped: %s (%s)\n", c.what, ralo_runtime::testing::kCannotSwitch);
            continue;
        }
        fs::remove_all(r);
        fs::create_directories(r / ".git");
        link_to(c.agents, r / "AGENTS.md");
        link_to(c.system, r / ".ralo" / "SYSTEM.md");
        const Read read = read_with(r, Trust::None, r);
        EXPECT_EQ(read.texts, c.texts);
        if (c.warned.empty()) {
            EXPECT_EQ(read.warnings, "");
        } else {
            EXPECT_NE(read.warnings.find(c.warned), std::string::npos) << read.warnings;
        }
    }
}

// A repository of another uid (bind-mounted from the host, or shared by
// another user) loads once the user trusts it explicitly: the option, or a
// saved trust naming it or a folder above it. Without, each file is skipped
// with a warning that says how to opt in; a key reached through another
// user's link trusts nothing.
TEST(CheckoutLayouts, ARepositoryOfAnotherOwnerLoadsWithTheUsersExplicitTrust) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    const TempHome scratch;
    const fs::path t = fs::canonical(scratch.path());
    const fs::path r = t / "workspaces" / "app";
    ordinary_repository(r);
    ASSERT_EQ(::lchown(r.c_str(), kOtherUid, kOtherUid), 0);
    for (const auto& e : fs::recursive_directory_iterator(r)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kOtherUid, kOtherUid), 0) << e.path();
    }
    fs::create_directories(t / "shared");
    ASSERT_EQ(::chmod((t / "shared").c_str(), 01777), 0);
    link_to(r, t / "shared" / "app");
    ASSERT_EQ(::lchown((t / "shared" / "app").c_str(), kOtherUid, kOtherUid), 0);
    const fs::path h = t / "root";
    fs::create_directories(h);
    const HomeScope home(h);
    const std::string hint =
        "; trust a folder holding it to use it (the trust_project_files option, or a saved trust)";
    struct Case {
        const char* what;
        Trust trust;
        fs::path key;
        bool loads;
    };
    const Case kCases[] = {
        {"untrusted", Trust::None, r, false},
        {"the option", Trust::Option, r, true},
        {"a saved key naming it", Trust::SavedKey, r, true},
        {"a saved key naming a folder above it", Trust::SavedKey, t / "workspaces", true},
        {"a saved key reached through another user's link", Trust::SavedKey, t / "shared" / "app", false},
    };
    for (const Case& c : kCases) {
        for (const auto& [cwd, expected] : {std::pair{r, std::string("TOP||APPEND")}, std::pair{r / "src", std::string("TOP|SRC||")}}) {
            SCOPED_TRACE(std::string(c.what) + " in " + cwd.string());
            const Read read = read_with(cwd, c.trust, c.key);
            if (c.loads) {
                EXPECT_EQ(read.texts, expected);
                EXPECT_EQ(read.warnings, "");
            } else {
                EXPECT_EQ(read.texts, "|");
                const std::string owned = "owned by another user (uid 65534)" + hint + "\n";
                EXPECT_NE(read.warnings.find(owned), std::string::npos) << read.warnings;
                EXPECT_EQ(read.warnings.find("TOKEN"), std::string::npos);
            }
        }
    }
}

constexpr uid_t kUser = 4242;

// What `session_read` gives for `cwd`, untrusted, in a process of uid and
// gid kUser, which hands it over in the file `out`; none when that process
// failed.
std::optional<Read> read_as_user(const fs::path& cwd, const fs::path& out) {
    const bool ran = ralo_runtime::testing::as_user(kUser, kUser, [&] {
        const Read read = session_read(cwd, false);
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file << read.texts << '\0' << read.warnings;
        return file.good();
    });
    if (!ran) return std::nullopt;
    const std::string text = session_testing::read_text(out);
    const auto cut = text.find('\0');
    if (cut == std::string::npos) return std::nullopt;
    return Read{text.substr(0, cut), text.substr(cut + 1)};
}

// The start of a warning line: what follows the reason (how to opt in)
// is not compared.
std::string warning_start(const fs::path& path, const std::string& reason) {
    return "warning: skipping " + path.string() + ": " + reason;
}

// A home manager's dotfiles: `~/AGENTS.md` a link into a read-only store
// of root's whose files share hard links with others of the same content,
// a repository's instruction file a link there too, and one a hard link to
// a store file. The store's files are root's, so a user reads them in a
// checkout nobody trusted; the same files of another user, or a hard-linked
// file of the user's own, stay out.
TEST(CheckoutLayouts, LinksAndHardLinksToTheSystemsFilesLoadForAUser) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_act_as(kUser)) GTEST_SKIP() << "acting as uid 4242 needs root, with the id mapped";
    struct Paths {
        fs::path h, repo, pkg;
    };
    struct Case {
        const char* what;
        uid_t owner;         // of the store's files
        const char* stored;  // the store's name for each file
        std::string texts;
        // The start of each warning given.
        std::vector<std::string> (*warned)(const Paths& p);
    };
    const Case kCases[] = {
        {"root's files of the same kind", 0, "AGENTS.md", "HOME|PROJECT|PKG||",
         [](const Paths&) { return std::vector<std::string>{}; }},
        {"root's files of another name", 0, "id_rsa", "PKG||",
         [](const Paths& p) {
             return std::vector<std::string>{
                 warning_start(p.h / "AGENTS.md", "it links out of its folder " + p.h.string() +
                                                      ", which lies above the checkout " + p.repo.string() +
                                                      ", which is not trusted"),
                 warning_start(p.repo / "AGENTS.md",
                               "it links outside the checkout " + p.repo.string() + ", which is not trusted")};
         }},
        {"another user's files", ralo_runtime::testing::kOtherUid, "AGENTS.md", "|",
         [](const Paths& p) {
             const std::string why = "owned by another user (uid 65534)";
             return std::vector<std::string>{warning_start(p.h / "AGENTS.md", "it links to a file " + why),
                                             warning_start(p.repo / "AGENTS.md", "it links to a file " + why),
                                             warning_start(p.pkg / "CLAUDE.md", why)};
         }},
        {"the user's own files", kUser, "AGENTS.md", "|",
         [](const Paths& p) {
             const std::string why = "it has 2 hard links, and its other names may lie anywhere: the checkout " +
                                     p.repo.string() + " is not trusted";
             return std::vector<std::string>{warning_start(p.h / "AGENTS.md", why),
                                             warning_start(p.repo / "AGENTS.md", why),
                                             warning_start(p.pkg / "CLAUDE.md", why)};
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const TempHome scratch;
        const fs::path t = fs::canonical(scratch.path());
        ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
        const Paths p{t / "home" / "u", t / "home" / "u" / "src" / "repo", t / "home" / "u" / "src" / "repo" / "pkg"};
        fs::create_directories(p.repo / ".git");
        fs::create_directories(p.pkg);
        fs::create_directories(t / "out");
        // The store: two files also named in ".links", as a store sharing
        // the files of one content keeps them; the third is named in the
        // checkout.
        const fs::path store = t / "nix" / "store";
        write_text(store / "a-home-files" / c.stored, "HOME");
        write_text(store / "b-project" / c.stored, "PROJECT");
        write_text(store / "c-pkg" / c.stored, "PKG");
        fs::create_directories(store / ".links");
        fs::create_hard_link(store / "a-home-files" / c.stored, store / ".links" / "a");
        fs::create_hard_link(store / "b-project" / c.stored, store / ".links" / "b");
        link_to(store / "a-home-files" / c.stored, p.h / "AGENTS.md");
        link_to(store / "b-project" / c.stored, p.repo / "AGENTS.md");
        ASSERT_EQ(session_testing::chown_tree(p.h, kUser), "");
        ASSERT_EQ(session_testing::chown_tree(t / "out", kUser), "");
        fs::create_hard_link(store / "c-pkg" / c.stored, p.pkg / "CLAUDE.md");
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            if (e.is_regular_file()) {
                ASSERT_EQ(::chown(e.path().c_str(), c.owner, c.owner), 0) << e.path();
            }
        }
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0555 : 0444), 0) << e.path();
        }
        ASSERT_EQ(::chmod(store.c_str(), 0555), 0);
        ASSERT_EQ(fs::hard_link_count(p.pkg / "CLAUDE.md"), 2u);
        const HomeScope home(p.h);
        const auto read = read_as_user(p.pkg, t / "out" / "read");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->texts, c.texts);
        const std::vector<std::string> warned = c.warned(p);
        for (const std::string& w : warned) {
            EXPECT_NE(read->warnings.find(w), std::string::npos) << w << "\nin:\n" << read->warnings;
        }
        EXPECT_EQ(static_cast<std::size_t>(std::count(read->warnings.begin(), read->warnings.end(), '\n')),
                  warned.size())
            << read->warnings;
    }
}

// The account's home in the password database is a home folder whatever
// HOME says: a dotfiles repository there (or above it) makes no checkout,
// so a tarball's link below it to the user's key is refused, while a
// project below it loads. The database is shown with the account's home
// moved to a temporary folder, by a bind mount only this test's process
// sees.
TEST(CheckoutLayouts, TheAccountsHomeIsAHomeFolderWhateverHomeSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "showing another password database needs root";
    ralo_runtime::testing::in_private_mounts([] {
        const UmaskScope umask(022);
        const TempHome scratch;
        const fs::path t = fs::canonical(scratch.path());
        const fs::path a = t / "account";
        fs::create_directories(a / ".git");
        write_text(a / ".ssh" / "id_rsa", "PRIVATE KEY");
        const fs::path x = a / "dl" / "x";
        link_to("../../.ssh/id_rsa", x / "AGENTS.md");
        ordinary_repository(a / "project");
        fs::create_directories(t / "elsewhere");
        std::string passwd = "root:x:0:0:root:" + a.string() + ":/bin/sh\n";
        std::ifstream in("/etc/passwd");
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("root:")) passwd += line + "\n";
        }
        write_text(t / "passwd", passwd);
        ASSERT_EQ(::mount((t / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(ralo_runtime::account_home(), a);
        const std::string refused =
            skipping(x / "AGENTS.md", "it links outside the checkout " + x.string() + ", which is not trusted");
        for (const fs::path& home : {fs::path("/"), t / "elsewhere"}) {
            const HomeScope scope(home);
            struct Case {
                fs::path cwd;
                std::string texts;
                std::string warnings;
            };
            const Case kCases[] = {
                {x, "|", refused},
                {a / "project", "TOP||APPEND", ""},
                {a / "project" / "src", "TOP|SRC||", ""},
            };
            for (const Case& c : kCases) {
                SCOPED_TRACE("HOME=" + home.string() + ", in " + c.cwd.string());
                const Read read = session_read(c.cwd, false);
                EXPECT_EQ(read.texts, c.texts);
                EXPECT_EQ(read.warnings, c.warnings);
            }
        }
        ASSERT_EQ(::umount2("/etc/passwd", 0), 0) << std::strerror(errno);
    });
}

// The option trusts the working directory's repository, whichever version
// control keeps it: another owner's Mercurial or jj repository loads from a
// subfolder.
TEST(CheckoutLayouts, TheOptionTrustsAnotherOwnersRepositoryOfAnyVersionControl) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    for (const char* mark : {".hg", ".jj"}) {
        SCOPED_TRACE(mark);
        const TempHome scratch;
        const fs::path t = fs::canonical(scratch.path());
        const fs::path r = t / "workspaces" / "app";
        ordinary_repository(r, false);
        fs::create_directories(r / mark);
        ASSERT_EQ(session_testing::chown_tree(r, kOtherUid), "");
        fs::create_directories(t / "root");
        const HomeScope home(t / "root");
        const Read read = read_with(r / "src", Trust::Option, r);
        EXPECT_EQ(read.texts, "TOP|SRC||");
        EXPECT_EQ(read.warnings, "");
    }
}

// Inside a user namespace the system's link above the checkout (a home
// reached through a root-owned "/home -> var/home") shows as the overflow
// uid: it counts as the system's, as such a folder does; the same link
// inside the checkout is another user's.
TEST(CheckoutLayouts, AnUnmappedOwnersLinkAboveTheCheckoutIsTheSystems) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    const TempHome scratch;
    const fs::path t = fs::canonical(scratch.path());
    write_text(t / "ids" / "uid_map", "         0       4242          1\n");
    write_text(t / "ids" / "overflowuid", std::to_string(kOtherUid) + "\n");
    struct Sources {
        Sources(const fs::path& ids) {
            id_map::testing::set_sources((ids / "uid_map").string(), (ids / "overflowuid").string());
        }
        ~Sources() { id_map::testing::reset(); }
    } const sources(t / "ids");
    const fs::path real = t / "var" / "home" / "u";
    ordinary_repository(real / "project");
    link_to("var/home", t / "home");
    ASSERT_EQ(::lchown((t / "home").c_str(), kOtherUid, kOtherUid), 0);
    const fs::path h = t / "home" / "u";
    const HomeScope home(h);
    for (const Trust trust : {Trust::None, Trust::SavedKey}) {
        for (const auto& [cwd, expected] :
             {std::pair{h / "project", std::string("TOP||APPEND")}, std::pair{h / "project" / "src", std::string("TOP|SRC||")}}) {
            SCOPED_TRACE(std::string(name_of(trust)) + " in " + cwd.string());
            const Read read = read_with(cwd, trust, h / "project");
            EXPECT_EQ(read.texts, expected);
            EXPECT_EQ(read.warnings, "");
        }
    }
    // Inside the checkout the same owner is another user.
    const fs::path inner = real / "project" / "src" / "inner";
    fs::create_directories(inner);
    link_to("inner", real / "project" / "src" / "lnk");
    ASSERT_EQ(::lchown((real / "project" / "src" / "lnk").c_str(), kOtherUid, kOtherUid), 0);
    write_text(inner / "AGENTS.md", "INNER");
    const Read read = read_with(h / "project" / "src" / "lnk", Trust::None, h);
    EXPECT_EQ(read.texts.find("INNER"), std::string::npos);
    EXPECT_NE(read.warnings.find("owned by another user (uid 65534)"), std::string::npos) << read.warnings;
}

}  // namespace ralo_coding::checkout_layouts_testing
