// The checkout a working directory lies in, and the files read without
// trust that may not leave it, are judged on the folders the system holds:
// walked up by ".." from the opened working directory, never read off its
// name. Only a repository of the user's own below the home folder makes a
// checkout of more than the working directory.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/project_look.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"
#include "session_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::checkout_testing {

namespace fs = std::filesystem;
using session_testing::TempHome;
using session_testing::write_text;

using ralo_runtime::testing::ChdirScope;
using ralo_runtime::testing::UmaskScope;

// Builds the link's parent folders first, so a case can link into a folder it has not made yet.
// Both filesystem calls are the throwing forms, so a link that can't be made ends the test instead
// of leaving a half-built tree. The target is stored as written: a relative one resolves from the
// link's own folder, not from the working directory.
void link_or_fail(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Yields one whole warning line, newline included, so the expected text for several skipped files
// is these strings added up in the order they are reported.
std::string skipping(const fs::path& path, const std::string& reason) {
    return "warning: skipping " + path.string() + ": " + reason + "\n";
}

// What a session build reads without trust for `cwd`: the instruction
// files' texts, then the two prompt files' texts, joined by "|", and the
// project skills' names.
struct Read {
    // Each instruction text brings its own "|", and one more always stands between the two prompt
    // texts. Nothing read at all is therefore "|", and a single instruction file with no prompts
    // is "REPO RULES||".
    std::string texts;
    // Sorted by read_for, so comparisons don't depend on the order of discovery.
    std::vector<std::string> skills;
    std::string warnings;
};

// One look is taken and handed to all three readers, so they judge the same opened folders. The
// capture of stderr starts before the look is taken, so warnings from that step count too.
// `trusted` reaches the instruction and prompt files only; the call for skills passes a constant
// true.
Read read_for(const fs::path& cwd, bool trusted = false) {
    Read out;
    ::testing::internal::CaptureStderr();
    const auto look = project_look::ProjectLook::take(cwd);
    for (const auto& f : context_files::discover(look, trusted)) out.texts += f.content + "|";
    const auto [system, append] = context_files::system_prompt_files(look, trusted);
    out.texts += system.value_or("") + "|" + append.value_or("");
    for (const auto& s : skills::discover(look, true, {})) out.skills.push_back(s.name);
    std::sort(out.skills.begin(), out.skills.end());
    out.warnings = ::testing::internal::GetCapturedStderr();
    return out;
}

// The user's repository below the home folder, with links that stay in it:
// `sub/AGENTS.md` and `sub/.ralo/APPEND_SYSTEM.md` lead to `docs`, and
// `sub/.ralo/SYSTEM.md` leads out of it, to a private key.
TEST(Checkout, ARepositorysOwnLinksLoadUnderEverySpellingOfTheWorkingDirectory) {
    // Fixes the modes of everything created below, whatever umask the test was started with: no
    // write bit for group or others.
    const UmaskScope umask(022);
    TempHome home;
    // The expected warnings hold resolved paths compared as text, so links in the temporary
    // folder's own path must be gone before anything is built from it.
    const fs::path h = fs::canonical(home.path());
    const fs::path repo = h / "repo";
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "other");
    write_text(repo / "AGENTS.md", "REPO RULES");
    write_text(repo / "docs" / "sub-agents.md", "SUB RULES");
    write_text(repo / "docs" / "append.md", "APPEND");
    // An empty file is enough: the expected name "top" is that of the folder.
    write_text(repo / ".agents" / "skills" / "top" / "SKILL.md", "");
    write_text(h / ".ssh" / "id_ed25519", "PRIVATE KEY");
    // From `sub` this resolves to repo/docs, outside the working directory but inside the
    // repository. It loads only if the checkout is found to be `repo`, not `sub`.
    link_or_fail("../docs/sub-agents.md", repo / "sub" / "AGENTS.md");
    link_or_fail("../../docs/append.md", repo / "sub" / ".ralo" / "APPEND_SYSTEM.md");
    link_or_fail(h / ".ssh" / "id_ed25519", repo / "sub" / ".ralo" / "SYSTEM.md");
    fs::create_directory_symlink(repo / "sub", h / "lnk");
    fs::create_directory_symlink(repo, h / "lnk-repo");
    struct Case {
        const char* what;
        const char* chdir;  // below the home folder; "" stays where the test runs
        const char* cwd;    // "{h}/" at its start is the home folder
    };
    // Each row must end in repo/sub. The last one shows why names can't be trusted for this: `lnk`
    // leads to repo/sub, ".." from there is repo, and `sub` below that is repo/sub again, while
    // shortening the text would give h/sub, which doesn't exist.
    static constexpr Case kCases[] = {
        {"absolute", "", "{h}/repo/sub"},
        {"with a trailing slash", "", "{h}/repo/sub/"},
        {"with // and /./", "", "{h}/repo//./sub"},
        {"the process's working directory", "repo/sub", "."},
        {"relative", "repo", "sub"},
        {"with ..", "repo/other", "../sub"},
        {"a link to it", "", "{h}/lnk"},
        {"below a link", "", "{h}/lnk-repo/sub"},
        {"a relative link", "", "lnk"},
        {".. after a link", "", "{h}/lnk/../sub"},
    };
    // The second pass saves a trust decision, yet read_for is still called with `trusted` false,
    // so texts and warnings must be the same in both passes. Only the answers of the trust
    // functions differ.
    for (const bool with_trust : {false, true}) {
        const fs::path trust = h / ".ralo" / "agent" / "trust.json";
        // The decision is saved under the link's path, h/lnk-repo, while the working directories
        // reach the repository by other spellings. It is found only if both sides are matched by
        // the folder they lead to.
        if (with_trust) write_text(trust, "{\"" + (h / "lnk-repo").string() + "\": true}");
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (with_trust ? ", trusted" : ""));
            std::string cwd_text = c.cwd;
            // Drops the three characters "{h}" and keeps the slash, so "{h}/repo/sub" becomes the
            // home folder followed by "/repo/sub".
            if (cwd_text.starts_with("{h}/")) cwd_text = h.string() + cwd_text.substr(3);
            // An empty `chdir` enters the home folder itself, which the row with the bare name
            // "lnk" needs to resolve. The scope must be open before the look is taken, as relative
            // spellings start from here.
            const ChdirScope in(*c.chdir ? h / c.chdir : h);
            const fs::path cwd = cwd_text;
            const Read read = read_for(cwd);
            // The repository's file comes before the one in `sub`. The empty stretch between the
            // last two bars is the skipped SYSTEM.md, and APPEND follows it.
            EXPECT_EQ(read.texts, "REPO RULES|SUB RULES||APPEND");
            EXPECT_EQ(read.skills, std::vector<std::string>{"top"});
            // The checkout is named by where it lies, whatever the spelling.
            EXPECT_EQ(read.warnings,
                      skipping(cwd / ".ralo" / "SYSTEM.md",
                               "it links outside the checkout " + repo.string() + ", which is not trusted"));
            const auto look = project_look::ProjectLook::take(cwd);
            // Without a trust file there is no decision at all, which is distinct from a saved
            // false. With a default of Ask, checkout_trusted then answers false.
            EXPECT_EQ(trust::saved_decision(look), with_trust ? std::optional<bool>(true) : std::nullopt);
            EXPECT_EQ(trust::checkout_trusted(look, false, [] { return trust::DefaultTrust::Ask; }), with_trust);
        }
        // The first pass wrote no trust file; remove just returns false for a missing path, so
        // both passes can share this line.
        fs::remove(trust);
    }
    // A working directory that is its own checkout is named as the system
    // resolves it, not as ".".
    link_or_fail(h / ".ssh" / "id_ed25519", h / "plain" / "AGENTS.md");
    const ChdirScope in(h / "plain");
    EXPECT_EQ(read_for(".").warnings, skipping("./AGENTS.md", "it links outside the checkout " + (h / "plain").string() +
                                                                  ", which is not trusted"));
}

// One arrangement under a home folder `h`: the working directory and what
// is read for it without trust, and with the checkout trusted (none: as
// without).
struct Arranged {
    fs::path cwd;
    std::string texts;      // as read_for joins them
    std::string warnings;   // one line per skipped file
    // Left empty, it stands for the same texts as without trust, so a case where trust changes
    // nothing need not repeat them.
    std::string trusted_texts;  // "*": not compared
};

struct CheckoutCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything: all they know
    // of the tree comes through `h`, and they work out the expected paths from it.
    Arranged (*arrange)(const fs::path& h);
    bool needs_root = false;
};

// The user's secrets the links below reach for.
void secrets(const fs::path& h) {
    write_text(h / ".ssh" / "id_ed25519", "PRIVATE KEY");
    write_text(h / ".ralo" / "agent" / "auth.json", "AUTH");
}

// `file` is the link as it was reached, not its target, so the warning doesn't tell where the link
// leads.
std::string outside(const fs::path& file, const fs::path& checkout) {
    return skipping(file, "it links outside the checkout " + checkout.string() + ", which is not trusted");
}

// For files found above the checkout. These are held to their own folder, since the checkout's
// bounds don't contain them to begin with.
std::string out_of_folder(const fs::path& file, const fs::path& checkout) {
    return skipping(file, "it links out of its folder " + file.parent_path().string() +
                              ", which lies above the checkout " + checkout.string() + ", which is not trusted");
}

std::string into_mark(const fs::path& file, const fs::path& checkout, const std::string& mark = ".git") {
    return skipping(file, "it links into a " + mark + " folder of the checkout " + checkout.string() +
                              ", which is not trusted");
}

// Names both folders: the inner repository the target lies in, and the checkout around it that
// holds the link.
std::string into_repository(const fs::path& file, const fs::path& repository, const fs::path& checkout) {
    return skipping(file, "it links into another repository " + repository.string() + " inside the checkout " +
                              checkout.string() + ", which is not trusted");
}

// Where a case expects several warnings, they stand in reading order: instruction files from the
// topmost folder down, then SYSTEM.md, then APPEND_SYSTEM.md.
const CheckoutCase kCheckoutCases[] = {
    {"a dotfiles repository at the home folder widens nothing",
     [](const fs::path& h) {
         secrets(h);
         fs::create_directories(h / ".git");
         const fs::path x = h / "dl" / "x";
         // From h/dl/x this climbs to h/.ssh. The target lies below the folder holding .git, so it
         // would load if the home folder counted as the checkout.
         link_or_fail("../../.ssh/id_ed25519", x / "AGENTS.md");
         link_or_fail(h / ".ralo" / "agent" / "auth.json", x / ".ralo" / "APPEND_SYSTEM.md");
         return Arranged{x, "|", outside(x / "AGENTS.md", x) + outside(x / ".ralo" / "APPEND_SYSTEM.md", x),
                         "PRIVATE KEY||AUTH"};
     }},
    {"a repository above the home folder widens nothing",
     [](const fs::path& h) {
         // The home folder is h/home; the repository is h.
         secrets(h / "home");
         fs::create_directories(h / ".git");
         // Inside the repository at `h` but outside `x`, so a refusal shows that the repository
         // was not taken as the checkout.
         write_text(h / "notes.md", "ABOVE HOME");
         const fs::path x = h / "home" / "x";
         link_or_fail("../../notes.md", x / "CLAUDE.md");
         return Arranged{x, "|", outside(x / "CLAUDE.md", x), "ABOVE HOME||"};
     }},
    {"no repository: a file above the working directory links out of its folder",
     [](const fs::path& h) {
         secrets(h);
         // No folder here holds a repository mark, so the checkout is `pkg` alone and both
         // instruction files lie above it.
         const fs::path top = h / "tarball";
         link_or_fail(h / ".ssh" / "id_ed25519", top / "AGENTS.md");
         link_or_fail("/proc/self/environ", top / "src" / "AGENTS.md");
         fs::create_directories(top / "src" / "pkg");
         const fs::path cwd = top / "src" / "pkg";
         // Trusted, the engine's environment would be read: not compared.
         return Arranged{cwd, "|",
                         out_of_folder(top / "AGENTS.md", cwd) + out_of_folder(top / "src" / "AGENTS.md", cwd), "*"};
     }},
    {"no repository: a file above links within its own folder",
     [](const fs::path& h) {
         const fs::path top = h / "tarball";
         write_text(top / "RULES.md", "TOP RULES");
         // The target sits beside the link in `tarball`. That is outside the checkout `src`, but
         // within the folder a file above it is held to.
         link_or_fail("RULES.md", top / "AGENTS.md");
         fs::create_directories(top / "src");
         return Arranged{top / "src", "TOP RULES||", "", ""};
     }},
    {"a repository of the user below the home folder",
     [](const fs::path& h) {
         const fs::path repo = h / "code" / "repo";
         fs::create_directories(repo / ".git");
         write_text(repo / "docs" / "rules.md", "REPO RULES");
         // Climbs two levels, from pkg/app to the repository's root, so the walk up must pass
         // folders without a mark before it finds .git.
         link_or_fail("../../docs/rules.md", repo / "pkg" / "app" / "AGENTS.md");
         return Arranged{repo / "pkg" / "app", "REPO RULES||", "", ""};
     }},
    {"a worktree: .git a gitdir file",
     [](const fs::path& h) {
         const fs::path repo = h / "wt";
         // The main repository this names is never created. The file alone is expected to mark the
         // checkout.
         write_text(repo / ".git", "gitdir: " + (h / "main" / ".git" / "worktrees" / "wt").string() + "\n");
         write_text(repo / "docs" / "rules.md", "WORKTREE RULES");
         link_or_fail("../docs/rules.md", repo / "sub" / "AGENTS.md");
         return Arranged{repo / "sub", "WORKTREE RULES||", "", ""};
     }},
    {"nested checkouts: each file stays in its own",
     [](const fs::path& h) {
         const fs::path outer = h / "outer";
         const fs::path inner = outer / "inner";
         fs::create_directories(outer / ".git");
         fs::create_directories(inner / ".git");
         write_text(outer / "docs" / "outer.md", "OUTER RULES");
         link_or_fail("docs/outer.md", outer / "AGENTS.md");
         // Leads to the same text as the outer link, but out of `inner`. Without trust the text is
         // read once, through the outer file; with trust it is read twice.
         link_or_fail("../docs/outer.md", inner / "AGENTS.md");
         return Arranged{inner, "OUTER RULES||", outside(inner / "AGENTS.md", inner), "OUTER RULES|OUTER RULES||"};
     }},
    {"a repository outside the home folder",
     [](const fs::path& h) {
         // Beside the home folder, which is h/home.
         const fs::path repo = h / "srv" / "repo";
         // Making this folder is what moves HOME to h/home for the case. The repository then
         // neither is, nor holds, the home folder, and its links load without trust.
         fs::create_directories(h / "home");
         fs::create_directories(repo / ".git");
         write_text(repo / "docs" / "rules.md", "REPO RULES");
         link_or_fail("../docs/rules.md", repo / "sub" / "AGENTS.md");
         return Arranged{repo / "sub", "REPO RULES||", "", ""};
     }},
    {"a link into the checkout's .git",
     [](const fs::path& h) {
         const fs::path repo = h / "clone";
         write_text(repo / ".git" / "config", "url = https://TOKEN@example.invalid/x.git");
         // The target is inside the checkout, so the bounds alone would let it through; the mark
         // folder is refused on its own account.
         link_or_fail(".git/config", repo / "AGENTS.md");
         link_or_fail("../.git/config", repo / ".ralo" / "SYSTEM.md");
         return Arranged{repo, "|", into_mark(repo / "AGENTS.md", repo) + into_mark(repo / ".ralo" / "SYSTEM.md", repo),
                         "url = https://TOKEN@example.invalid/x.git|url = https://TOKEN@example.invalid/x.git|"};
     }},
    {"a link into a .git of a repository inside the checkout",
     [](const fs::path& h) {
         const fs::path repo = h / "clone";
         fs::create_directories(repo / ".git");
         write_text(repo / "vendor" / "lib" / ".git" / "config", "TOKEN");
         link_or_fail("vendor/lib/.git/config", repo / "AGENTS.md");
         // The target is both in a mark folder and in a nested repository. The warning expected is
         // the one about the mark, naming the outer checkout.
         return Arranged{repo, "|", into_mark(repo / "AGENTS.md", repo), "TOKEN||"};
     }},
    {"a link into the checkout's .hg",
     [](const fs::path& h) {
         const fs::path repo = h / "hg-clone";
         write_text(repo / ".hg" / "hgrc", "[auth]\nx.password = TOKEN");
         link_or_fail(".hg/hgrc", repo / "AGENTS.md");
         // The working directory is a level below the link, so the wording shows which bounds
         // applied: .hg makes `repo` the checkout, and its AGENTS.md is not treated as a file
         // above it.
         fs::create_directories(repo / "src");
         return Arranged{repo / "src", "|", into_mark(repo / "AGENTS.md", repo, ".hg"), "[auth]\nx.password = TOKEN||"};
     }},
    {"a link into the checkout's .jj",
     [](const fs::path& h) {
         const fs::path repo = h / "jj-clone";
         write_text(repo / ".jj" / "repo" / "store" / "git" / "config", "TOKEN");
         link_or_fail(".jj/repo/store/git/config", repo / "AGENTS.md");
         return Arranged{repo, "|", into_mark(repo / "AGENTS.md", repo, ".jj"), "TOKEN||"};
     }},
    {"a folder holding .hg inside the checkout is another repository",
     [](const fs::path& h) {
         const fs::path repo = h / "clone";
         fs::create_directories(repo / ".git");
         // An empty mark folder suffices to set `lib` apart, and it need not be of the same kind
         // as the checkout's own.
         fs::create_directories(repo / "vendor" / "lib" / ".hg");
         write_text(repo / "vendor" / "lib" / "notes.md", "LIB");
         link_or_fail("vendor/lib/notes.md", repo / "AGENTS.md");
         return Arranged{repo, "|", into_repository(repo / "AGENTS.md", repo / "vendor" / "lib", repo), "LIB||"};
     }},
    {"a folder holding .jj inside a Mercurial checkout is another repository",
     [](const fs::path& h) {
         const fs::path repo = h / "clone";
         fs::create_directories(repo / ".hg");
         fs::create_directories(repo / "vendor" / "lib" / ".jj");
         write_text(repo / "vendor" / "lib" / "notes.md", "LIB");
         link_or_fail("../vendor/lib/notes.md", repo / "src" / "AGENTS.md");
         return Arranged{repo / "src", "|", into_repository(repo / "src" / "AGENTS.md", repo / "vendor" / "lib", repo),
                         "LIB||"};
     }},
    {"another user's .git in a shared folder above widens nothing",
     [](const fs::path& h) {
         secrets(h);
         const fs::path shared = h / "shared";
         fs::create_directories(shared / ".git");
         // World-writable with the sticky bit, as /tmp is. It is set by chmod because the umask
         // would have taken the write bits off at creation.
         EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
         // Gives away only the mark; `shared` and the tarball stay with the user running the test.
         // Changing an owner needs root, hence the `true` that ends this case.
         EXPECT_EQ(::lchown((shared / ".git").c_str(), ralo_runtime::testing::kOtherUid,
                            ralo_runtime::testing::kOtherGid),
                   0);
         const fs::path tarball = shared / "tarball";
         link_or_fail(h / ".ssh" / "id_ed25519", tarball / "AGENTS.md");
         return Arranged{tarball, "|", outside(tarball / "AGENTS.md", tarball), "PRIVATE KEY||"};
     },
     true},
    {"another user's .hg in a shared folder above widens nothing",
     [](const fs::path& h) {
         const fs::path shared = h / "shared";
         fs::create_directories(shared / ".hg");
         EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
         EXPECT_EQ(::lchown((shared / ".hg").c_str(), ralo_runtime::testing::kOtherUid,
                            ralo_runtime::testing::kOtherGid),
                   0);
         // The user's own folder beside the tarball: inside the shared
         // folder, were that a checkout.
         write_text(shared / "mine" / "secret.md", "SECRET");
         const fs::path tarball = shared / "tarball";
         link_or_fail("../mine/secret.md", tarball / "AGENTS.md");
         return Arranged{tarball, "|", outside(tarball / "AGENTS.md", tarball), "SECRET||"};
     },
     true},
};

TEST(Checkout, OnlyTheUsersOwnRepositoryBelowTheHomeFolderWidensTheCheckout) {
    const UmaskScope umask(022);
    for (const CheckoutCase& c : kCheckoutCases) {
        SCOPED_TRACE(c.what);
        // Checked before anything is built, as the arrangement itself would fail without root. The
        // printed line keeps the omission visible in the run's output.
        if (c.needs_root && !ralo_runtime::testing::can_switch_user()) {
            std::printf("skipped: %s (giving a folder to another user needs root)\n", c.what);
            continue;
        }
        // A new home for each case: several use the same folder names, such as `clone`, and would
        // otherwise meet each other's marks and links.
        const TempHome home;
        const fs::path h = fs::canonical(home.path());
        // Must run before the home folder is chosen, since the choice depends on whether the case
        // created h/home.
        const Arranged a = c.arrange(h);
        // A home folder other than the temporary one, where a case says so.
        const fs::path home_dir = fs::exists(h / "home") ? h / "home" : h;
        // Copied into a string, because the setenv that follows may invalidate the text getenv
        // points to.
        const std::string old_home = std::getenv("HOME");
        ::setenv("HOME", home_dir.c_str(), 1);
        const Read untrusted = read_for(a.cwd);
        // Reads the same tree under the same HOME, so the trust flag is the only difference
        // between the two results.
        const Read trusted = read_for(a.cwd, true);
        ::setenv("HOME", old_home.c_str(), 1);
        EXPECT_EQ(untrusted.texts, a.texts);
        EXPECT_EQ(untrusted.warnings, a.warnings);
        if (a.trusted_texts != "*") {
            EXPECT_EQ(trusted.texts, a.trusted_texts.empty() ? a.texts : a.trusted_texts);
        }
        // Holds for the case marked "*" as well: its texts are not compared, but trust must still
        // silence the warnings.
        EXPECT_EQ(trusted.warnings, "");
    }
}

}  // namespace ralo_coding::checkout_testing

namespace ralo_coding::checkout_testing {

// The rule keeps its answer for each folder of a shared way: entries judged
// one after another by one rule get the answers a rule of their own gives.
TEST(PlantedRuleAnswers, KeptForSharedFoldersMatchThoseOfAFreshRule) {
    const UmaskScope umask(022);
    TempHome home;
    const fs::path h = fs::canonical(home.path());
    // Folders on the way of every kind the rule tells apart.
    const fs::path open = h / "open";
    // The folders are nested, not side by side, so the way to `deep` passes through every kind in
    // turn: open to all, sticky, plain, and writable by the group.
    const fs::path sticky = open / "sticky";
    const fs::path plain = sticky / "plain";
    const fs::path group = plain / "group";
    fs::create_directories(group / "deep");
    // The modes are set after creation, as the umask of 022 would have turned 0777 into 0755.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
    for (const fs::path& dir : {h, open, sticky, plain, group, group / "deep"}) write_text(dir / "f.md", "x");
    link_or_fail(plain / "f.md", h / "link.md");
    // Leads from `deep` up to the file in `group`, so the entry's target lies in another folder of
    // the same way.
    link_or_fail("../f.md", group / "deep" / "up.md");
    const auto look = project_look::ProjectLook::take(group / "deep");
    // "up.md" exists only in `deep` and "missing" in none of the folders made here; names that
    // don't open are passed over below.
    std::vector<std::string> names = {"f.md", "up.md", "missing"};
    std::vector<std::optional<std::string>> kept, fresh;
    for (const auto& folder : look.chain()) {
        for (const auto& name : names) {
            const auto opened = open_entry::open_in(*folder.dir, name);
            if (!opened.entry) continue;
            // Asks the look's one rule again and again, so later answers can draw on what it kept
            // for earlier folders. The line after it builds a new rule for each question, which
            // has nothing kept to draw on.
            kept.push_back(look.rule().reason(*opened.entry));
            fresh.push_back(planted_files::PlantedRule().reason(*opened.entry));
            EXPECT_EQ(look.rule().others_may_write(*folder.dir), planted_files::PlantedRule().others_may_write(*folder.dir))
                << folder.path;
        }
    }
    // The loop never opens this link, as its name is not in the list. It starts in `h` and leads
    // down into `plain`, so its way differs from that of the folder it is opened from.
    const auto linked = open_entry::open_in(*look.chain().back().dir, (h / "link.md").string());
    ASSERT_TRUE(linked.entry);
    kept.push_back(look.rule().reason(*linked.entry));
    fresh.push_back(planted_files::PlantedRule().reason(*linked.entry));
    EXPECT_EQ(kept, fresh);
    // The way's kinds were all met.
    EXPECT_NE(std::count(kept.begin(), kept.end(), std::nullopt), static_cast<std::ptrdiff_t>(kept.size()));
    // With the check before it, this demands both outcomes among the answers: some entries with a
    // reason and some without. A rule that always said the same would otherwise match its fresh
    // copy and prove nothing.
    EXPECT_NE(std::count(kept.begin(), kept.end(), std::nullopt), 0);
}

}  // namespace ralo_coding::checkout_testing
