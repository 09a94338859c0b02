// Instruction files and skills above the working directory that another
// local user may have planted (a world-writable folder such as the system
// temporary folder, a file of another user) are skipped with a warning;
// the working directory's own files and the user's files are read.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/skills.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
         [](const fs::path& f) { chmod_or_fail(f.parent_path(), 0777); }, read_it},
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
    // The working directory's own skills folder is read all the same.
    chmod_or_fail(t.cwd / ".agents" / "skills", 0777);
    write_text(t.cwd / ".agents" / "skills" / "shared" / "SKILL.md", "");

    const auto [names, warnings] = t.discover();
    EXPECT_EQ(names, (std::vector<std::string>{"near", "own", "shared"}));
    EXPECT_EQ(warnings, "warning: skipping " + (t.mid / ".agents").string() + ": its folder " + t.mid.string() +
                            " is writable by every user\n" + "warning: skipping " + (open / "dropped").string() +
                            ": its folder " + open.string() + " is writable by every user\n");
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
        // A skill of another user in the working directory is still read.
        write_text(t.cwd / ".agents" / "skills" / "given" / "SKILL.md", "");
        chown_or_fail(t.cwd / ".agents" / "skills" / "given");
        const auto [names, warnings] = t.discover();
        EXPECT_EQ(names, (std::vector<std::string>{"given", "near", "own"}));
        EXPECT_EQ(warnings, "warning: skipping " + named.string() + ": owned by another user (uid 65534)\n");
    }
}

}  // namespace ralo_coding::planted_files_test
