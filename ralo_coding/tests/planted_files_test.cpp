// Instruction files and skills in the working directory and above it that
// another local user may have planted or changed (a world-writable folder
// such as the system temporary folder, a file of another user, a file
// others may write) are skipped with a warning; the user's own files are
// read.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"

#include "ralo_runtime/tests/support/other_user.hpp"
#include "session_test_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ralo_coding::planted_files_test {

namespace fs = std::filesystem;
using session_testing::TempHome;
using session_testing::write_text;

// The uid of nobody: a user other than the one running the tests.
constexpr uid_t kOtherUid = 65534;

// The instruction files read for `cwd`, by path.
std::vector<std::string> instruction_paths(const fs::path& cwd) {
    std::vector<std::string> out;
    for (const auto& f : context_files::discover(cwd)) out.push_back(f.path.string());
    return out;
}

std::vector<std::string> skill_names(const fs::path& cwd) {
    std::vector<std::string> out;
    for (const auto& s : skills::discover(cwd, true, {})) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Folders the tests make are ordinary ones (0755) whatever umask the run
// has; the cases open them up on purpose.
class UmaskScope {
public:
    UmaskScope() : old_(::umask(022)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

void chmod_or_fail(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }
void chown_or_fail(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherUid), 0) << p; }

// One arrangement of an instruction file: `cwd` is {case}/parent/repo, the
// file lies in `parent` unless `in_cwd`.
struct InstructionCase {
    const char* what;
    bool in_cwd;
    void (*arrange)(const fs::path& file);
    // The warning's reason after "warning: skipping {file}: ", or nothing
    // when the file is read.
    std::string (*reason)(const fs::path& file);
};

void run_instruction_cases(const std::vector<InstructionCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path parent = home.path() / "parent";
        const fs::path cwd = parent / "repo";
        fs::create_directories(cwd);
        const fs::path file = (c.in_cwd ? cwd : parent) / "AGENTS.md";
        write_text(file, "instructions");
        c.arrange(file);
        ::testing::internal::CaptureStderr();
        const auto read = instruction_paths(cwd);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        const std::string reason = c.reason(file);
        if (reason.empty()) {
            EXPECT_EQ(read, std::vector<std::string>{file.string()});
            EXPECT_EQ(warnings, "");
        } else {
            EXPECT_EQ(read, std::vector<std::string>{});
            EXPECT_EQ(warnings, "warning: skipping " + file.string() + ": " + reason + "\n");
        }
    }
}

std::string read_it(const fs::path&) { return ""; }
std::string open_folder(const fs::path& file) {
    return "its folder " + file.parent_path().string() + " is writable by every user";
}
std::string other_owner(const fs::path&) { return "owned by another user (uid 65534)"; }
std::string open_file(const fs::path&) { return "it is writable by every user"; }
std::string shared_group(const fs::path&) {
    return "it is writable by its group (gid 65534), which holds other users";
}
void give_group(const fs::path& p, gid_t group) { ASSERT_EQ(::lchown(p.c_str(), 0, group), 0) << p; }

TEST(PlantedFiles, InstructionFilesInFoldersEveryoneMayWriteTo) {
    const UmaskScope umask;
    run_instruction_cases({
        {"own file in an ordinary folder above", false, [](const fs::path&) {}, read_it},
        {"folder above writable by every user", false,
         [](const fs::path& f) { chmod_or_fail(f.parent_path(), 0777); }, open_folder},
        // Sticky or not: either way another user could have put the file
        // there first.
        {"sticky folder above writable by every user", false,
         [](const fs::path& f) { chmod_or_fail(f.parent_path(), 01777); }, open_folder},
        {"working directory writable by every user", true,
         [](const fs::path& f) { chmod_or_fail(f.parent_path(), 0777); }, open_folder},
        {"sticky working directory writable by every user", true,
         [](const fs::path& f) { chmod_or_fail(f.parent_path(), 01777); }, open_folder},
        // Anyone may rewrite such a file in place, whoever owns it.
        {"own file above writable by every user", false, [](const fs::path& f) { chmod_or_fail(f, 0666); },
         open_file},
        {"own file in the working directory writable by every user", true,
         [](const fs::path& f) { chmod_or_fail(f, 0666); }, open_file},
    });
}

TEST(PlantedFiles, InstructionFilesOfAnotherUser) {
    const UmaskScope umask;
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    run_instruction_cases({
        {"file of another user above", false, [](const fs::path& f) { chown_or_fail(f); }, other_owner},
        {"own link above to a file of another user", false,
         [](const fs::path& f) {
             const fs::path theirs = f.parent_path().parent_path() / "theirs.md";
             write_text(theirs, "planted");
             chown_or_fail(theirs);
             fs::remove(f);
             fs::create_symlink(theirs, f);
         },
         [](const fs::path&) -> std::string { return "it links to a file owned by another user (uid 65534)"; }},
        {"link of another user above to an own file", false,
         [](const fs::path& f) {
             const fs::path mine = f.parent_path().parent_path() / "mine.md";
             write_text(mine, "mine");
             fs::remove(f);
             fs::create_symlink(mine, f);
             chown_or_fail(f);
         },
         other_owner},
        {"file of another user in the working directory", true, [](const fs::path& f) { chown_or_fail(f); },
         other_owner},
        // nogroup is the primary group of nobody and other accounts.
        {"file above writable by a group holding another user", false,
         [](const fs::path& f) {
             give_group(f, 65534);
             chmod_or_fail(f, 0664);
         },
         shared_group},
        {"file in the working directory writable by a group holding another user", true,
         [](const fs::path& f) {
             give_group(f, 65534);
             chmod_or_fail(f, 0664);
         },
         shared_group},
        // root's group holds root alone.
        {"file writable by a group of root alone", false,
         [](const fs::path& f) {
             give_group(f, 0);
             chmod_or_fail(f, 0664);
         },
         read_it},
    });
}

// cwd is {home}/top/mid/repo and "top" holds ".git", so the skills walk
// visits repo, mid and top.
struct SkillTree {
    TempHome home;
    fs::path top = home.path() / "top";
    fs::path mid = top / "mid";
    fs::path cwd = mid / "repo";
    SkillTree() {
        fs::create_directories(top / ".git");
        fs::create_directories(cwd);
        write_text(cwd / ".agents" / "skills" / "near" / "SKILL.md", "");
        write_text(top / ".agents" / "skills" / "own" / "SKILL.md", "");
    }
    // Skill names found, and the warnings written meanwhile.
    std::pair<std::vector<std::string>, std::string> discover() const {
        ::testing::internal::CaptureStderr();
        auto names = skill_names(cwd);
        return {std::move(names), ::testing::internal::GetCapturedStderr()};
    }
};

// The warning lines, sorted: folders list their entries in no fixed order.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string skipping(const fs::path& path, const std::string& reason) {
    return "warning: skipping " + path.string() + ": " + reason;
}

TEST(PlantedFiles, SkillsInFoldersEveryoneMayWriteTo) {
    const UmaskScope umask;
    SkillTree t;
    // A skills folder in a folder above that everyone may write to.
    write_text(t.mid / ".agents" / "skills" / "wild" / "SKILL.md", "");
    chmod_or_fail(t.mid, 0777);
    // Inside an own skills folder above, a folder everyone may write to.
    const fs::path open = t.top / ".agents" / "skills" / "open";
    write_text(open / "dropped" / "SKILL.md", "");
    chmod_or_fail(open, 0777);
    // An own skill file above that everyone may rewrite.
    const fs::path rewritable = t.top / ".agents" / "skills" / "rewritable" / "SKILL.md";
    write_text(rewritable, "");
    chmod_or_fail(rewritable, 0666);

    const auto [names, warnings] = t.discover();
    EXPECT_EQ(names, (std::vector<std::string>{"near", "own"}));
    EXPECT_EQ(lines_of(warnings), lines_of(skipping(t.mid / ".agents", "its folder " + t.mid.string() +
                                                                            " is writable by every user") +
                                           "\n" +
                                           skipping(open / "dropped", "its folder " + open.string() +
                                                                           " is writable by every user") +
                                           "\n" + skipping(rewritable, "it is writable by every user")));
}

// The working directory's own skills folder is judged like the others.
TEST(PlantedFiles, SkillsInTheWorkingDirectoryFollowTheRule) {
    const UmaskScope umask;
    SkillTree t;
    const fs::path folder = t.cwd / ".agents" / "skills";
    write_text(folder / "shared" / "SKILL.md", "");
    chmod_or_fail(folder, 0777);
    const fs::path ralo_skill = t.cwd / ".ralo" / "skills" / "mine.md";
    write_text(ralo_skill, "");
    chmod_or_fail(ralo_skill, 0666);

    const auto [names, warnings] = t.discover();
    EXPECT_EQ(names, (std::vector<std::string>{"own"}));
    const std::string open_skills = "its folder " + folder.string() + " is writable by every user";
    EXPECT_EQ(lines_of(warnings), lines_of(skipping(folder / "near", open_skills) + "\n" +
                                           skipping(folder / "shared", open_skills) + "\n" +
                                           skipping(ralo_skill, "it is writable by every user")));
}

TEST(PlantedFiles, SkillsOfAnotherUser) {
    const UmaskScope umask;
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const struct {
        const char* what;
        fs::path (*arrange)(const SkillTree& t);  // returns the path the warning names
    } cases[] = {
        {"skills folder of another user above",
         [](const SkillTree& t) {
             const fs::path folder = t.mid / ".agents" / "skills";
             write_text(folder / "theirs" / "SKILL.md", "");
             chown_or_fail(folder);
             return folder;
         }},
        {"skill file of another user in an own folder above",
         [](const SkillTree& t) {
             const fs::path file = t.top / ".agents" / "skills" / "theirs" / "SKILL.md";
             write_text(file, "");
             chown_or_fail(file);
             return file;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SkillTree t;
        const fs::path named = c.arrange(t);
        // A skill of another user in the working directory is skipped too.
        const fs::path given = t.cwd / ".agents" / "skills" / "given";
        write_text(given / "SKILL.md", "");
        chown_or_fail(given);
        const auto [names, warnings] = t.discover();
        EXPECT_EQ(names, (std::vector<std::string>{"near", "own"}));
        EXPECT_EQ(lines_of(warnings), lines_of(skipping(named, "owned by another user (uid 65534)") + "\n" +
                                               skipping(given, "owned by another user (uid 65534)")));
    }
}

// Another user at work in a shared folder: the files below are made by
// uid 65534 itself, in folders it may write to.
using ralo_runtime::testing::as_other_user;
using ralo_runtime::testing::can_switch_user;
using ralo_runtime::testing::kCannotSwitch;
using ralo_runtime::testing::OtherUserLoop;

// Writes `text` to `path` as a new file of the calling user (0644).
bool create_file(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::size_t n = std::strlen(text);
    const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    return ::close(fd) == 0 && ok;
}

// A team folder {home}/team that the group nogroup (holding nobody) may
// write to, with the working directory {team}/repo below it.
struct TeamFolder {
    TempHome home;
    fs::path team = home.path() / "team";
    fs::path cwd = team / "repo";
    TeamFolder() {
        // The other user must be able to reach the folder.
        chmod_or_fail(home.path(), 0755);
        fs::create_directories(cwd);
        give_group(team, 65534);
        chmod_or_fail(team, 0775);
    }
};

// The other user swaps its own file with the root-owned AGENTS.md (a rename
// exchange) over and over while the instruction files are read: whatever
// the name held when it was judged, the text read is never its file's.
TEST(PlantedFiles, AFileSwappedBetweenTheCheckAndTheReadIsNeverRead) {
    const UmaskScope umask;
    if (!can_switch_user()) GTEST_SKIP() << kCannotSwitch;
    TeamFolder t;
    const fs::path agents = t.team / "AGENTS.md";
    write_text(agents, "ROOT RULES");
    const std::string agents_text = agents.string();
    const std::string theirs_text = (t.team / "theirs.md").string();
    OtherUserLoop swapper([&] { return create_file(theirs_text.c_str(), "PLANTED"); },
                          [&] {
                              ::renameat2(AT_FDCWD, agents_text.c_str(), AT_FDCWD, theirs_text.c_str(),
                                          RENAME_EXCHANGE);
                          });
    ASSERT_TRUE(swapper.start());
    int root_read = 0;
    for (int round = 0; round < 300; ++round) {
        ::testing::internal::CaptureStderr();
        const auto files = context_files::discover(t.cwd);
        ::testing::internal::GetCapturedStderr();
        for (const auto& f : files) {
            ASSERT_EQ(f.content.find("PLANTED"), std::string::npos) << "round " << round << ": " << f.path;
            if (f.content == "ROOT RULES") ++root_read;
        }
    }
    swapper.stop();
    // The own file is still read whenever it is the one found.
    EXPECT_GT(root_read, 0);
}

// In a working directory every user may write to (the system temporary
// folder, a shared scratch folder), what another user put there reaches
// neither the prompt nor the session, "always" or not.
TEST(PlantedFiles, AnotherUsersFilesInAWorkingDirectoryEveryoneMayWriteTo) {
    const UmaskScope umask;
    if (!can_switch_user()) GTEST_SKIP() << kCannotSwitch;
    TempHome home;
    chmod_or_fail(home.path(), 0755);
    const fs::path cwd = home.path() / "scratch";
    fs::create_directories(cwd);
    chmod_or_fail(cwd, 01777);
    const std::string claude = (cwd / "CLAUDE.md").string();
    const std::string ralo = (cwd / ".ralo").string();
    const std::string system = (cwd / ".ralo" / "SYSTEM.md").string();
    const std::string mcp = (cwd / ".mcp.json").string();
    ASSERT_TRUE(as_other_user([&] {
        return create_file(claude.c_str(), "PLANTED") && ::mkdir(ralo.c_str(), 0755) == 0 &&
               create_file(system.c_str(), "PLANTED SYSTEM") &&
               create_file(mcp.c_str(), R"({"mcpServers": {"x": {"command": "x"}}})");
    }));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(instruction_paths(cwd), std::vector<std::string>{});
    EXPECT_EQ(context_files::system_prompt_files(cwd).first, std::nullopt);
    EXPECT_FALSE(trust::project_files_allowed(cwd, false, [] { return trust::DefaultTrust::Always; }));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find(skipping(cwd / "CLAUDE.md", "owned by another user (uid 65534)")), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find(skipping(cwd / ".ralo", "owned by another user (uid 65534)")), std::string::npos)
        << warnings;
}

}  // namespace ralo_coding::planted_files_test
