// Instruction files and skills in the working directory and above it that
// another local user may have planted or changed (a world-writable folder
// such as the system temporary folder, a file of another user, a file
// others may write) are skipped with a warning; the user's own files are
// read.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/context/trust.hpp"
#include "ralo_coding/context/access_list.hpp"

#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"
#include "session_test_env.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/xattr.h>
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
// has (UmaskScope umask(022)); the cases open them up on purpose.
using ralo_runtime::testing::UmaskScope;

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
// A warning about what another owner has adds how to opt in where a saved
// trust of a folder of theirs holding it would use it.
std::string opt_in(const std::string& reason) {
    return reason + "; trust a folder holding it to use it (a saved trust)";
}
// No trust of the user's folders admits another user's file in them.
std::string other_owner(const fs::path&) { return "owned by another user (uid 65534)"; }
std::string open_file(const fs::path&) { return "it is writable by every user"; }
std::string shared_group(const fs::path&) {
    return "it is writable by its group (gid 65534), which holds other users";
}
void give_group(const fs::path& p, gid_t group) { ASSERT_EQ(::lchown(p.c_str(), 0, group), 0) << p; }

TEST(PlantedFiles, InstructionFilesInFoldersEveryoneMayWriteTo) {
    const UmaskScope umask(022);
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
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a file to another user needs root";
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
    const UmaskScope umask(022);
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
    // Whoever may write "mid" may also swap the working directory below it.
    EXPECT_EQ(names, (std::vector<std::string>{"own"}));
    EXPECT_EQ(lines_of(warnings),
              lines_of(skipping(t.mid / ".agents", "its folder " + t.mid.string() + " is writable by every user") +
                       "\n" +
                       skipping(t.cwd / ".agents",
                                "the folder " + t.mid.string() + " on its way is writable by every user") +
                       "\n" + skipping(open, "it is writable by every user") + "\n" +
                       skipping(rewritable, "it is writable by every user")));
}

// The working directory's own skills folder is judged like the others.
TEST(PlantedFiles, SkillsInTheWorkingDirectoryFollowTheRule) {
    const UmaskScope umask(022);
    SkillTree t;
    const fs::path folder = t.cwd / ".agents" / "skills";
    write_text(folder / "shared" / "SKILL.md", "");
    chmod_or_fail(folder, 0777);
    const fs::path ralo_skill = t.cwd / ".ralo" / "skills" / "mine.md";
    write_text(ralo_skill, "");
    chmod_or_fail(ralo_skill, 0666);

    const auto [names, warnings] = t.discover();
    EXPECT_EQ(names, (std::vector<std::string>{"own"}));
    EXPECT_EQ(lines_of(warnings), lines_of(skipping(folder, "it is writable by every user") + "\n" +
                                           skipping(ralo_skill, "it is writable by every user")));
}

TEST(PlantedFiles, SkillsOfAnotherUser) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a file to another user needs root";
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
// the name held when it was judged, the text read is never its file's, and
// as the folder lets it swap names, root's file is not read either.
TEST(PlantedFiles, AFileSwappedBetweenTheCheckAndTheReadIsNeverRead) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << kCannotSwitch;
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
    for (int round = 0; round < 300; ++round) {
        ::testing::internal::CaptureStderr();
        const auto files = context_files::discover(t.cwd);
        ::testing::internal::GetCapturedStderr();
        for (const auto& f : files) {
            ASSERT_EQ(f.content.find("PLANTED"), std::string::npos) << "round " << round << ": " << f.path;
            ASSERT_NE(f.content, "ROOT RULES") << "round " << round;
        }
    }
    swapper.stop();
}

// In a working directory every user may write to (the system temporary
// folder, a shared scratch folder), what another user put there reaches
// neither the prompt nor the session, "always" or not.
TEST(PlantedFiles, AnotherUsersFilesInAWorkingDirectoryEveryoneMayWriteTo) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << kCannotSwitch;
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

namespace ralo_coding::planted_files_test {

using access_list::AclEntry;

// The extended attribute holding `entries` as the kernel stores an access
// list: a little-endian version 2, then tag, permissions and id of each.
std::string acl_bytes(std::initializer_list<AclEntry> entries) {
    std::string out;
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

constexpr std::uint16_t kR = 4;
constexpr std::uint16_t kRw = 6;
constexpr std::uint16_t kRwx = 7;
constexpr std::uint32_t kNoId = 0xffffffff;

// Sets the access list of `p`: the owner rw(x), `named` (a named user or
// group entry, in the kernel's order), the owning group `group`, the mask
// and others read.
void give_acl(const fs::path& p, std::initializer_list<AclEntry> named, std::uint16_t group, std::uint16_t mask) {
    std::vector<AclEntry> all{{AclEntry::kUserObj, kRwx, kNoId}};
    for (const AclEntry& e : named) {
        if (e.tag == AclEntry::kUser) all.push_back(e);
    }
    all.push_back({AclEntry::kGroupObj, group, kNoId});
    for (const AclEntry& e : named) {
        if (e.tag == AclEntry::kGroup) all.push_back(e);
    }
    all.push_back({AclEntry::kMask, mask, kNoId});
    all.push_back({AclEntry::kOther, kR, kNoId});
    std::string bytes = acl_bytes({});
    for (const AclEntry& e : all) bytes += acl_bytes({e}).substr(4);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
        << p << ": " << std::strerror(errno);
}

// Why access lists cannot be tried here, or nothing.
std::string no_access_lists() {
    TempHome home;
    const fs::path probe = home.path() / "probe";
    write_text(probe, "");
    const std::string bytes = acl_bytes({{AclEntry::kUserObj, kRw, kNoId},
                                         {AclEntry::kGroupObj, kR, kNoId},
                                         {AclEntry::kOther, kR, kNoId}});
    if (::setxattr(probe.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0) return "";
    return "the file system of the temporary folder keeps no access lists (" + std::string(std::strerror(errno)) +
           ")";
}

TEST(AccessList, TheStoredFormIsReadBack) {
    const auto entries = access_list::parse(
        acl_bytes({{AclEntry::kUserObj, kRw, kNoId}, {AclEntry::kUser, kRw, 65534}, {AclEntry::kGroupObj, kR, kNoId},
                   {AclEntry::kGroup, kRw, 65534}, {AclEntry::kMask, kRw, kNoId}, {AclEntry::kOther, kR, kNoId}}));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 6u);
    EXPECT_EQ((*entries)[1].tag, AclEntry::kUser);
    EXPECT_EQ((*entries)[1].id, 65534u);
    EXPECT_TRUE((*entries)[1].writes());
    EXPECT_FALSE((*entries)[2].writes());
    // Another version, a cut entry or an unknown kind is no list.
    std::string other_version = acl_bytes({{AclEntry::kUserObj, kRw, kNoId}});
    other_version[0] = 3;
    EXPECT_FALSE(access_list::parse(other_version));
    EXPECT_FALSE(access_list::parse(acl_bytes({{AclEntry::kUserObj, kRw, kNoId}}).substr(0, 10)));
    EXPECT_FALSE(access_list::parse(acl_bytes({{0x40, kRw, kNoId}})));
    EXPECT_FALSE(access_list::parse(""));
}

std::string by_named_user(const fs::path&) { return "it is writable by another user (uid 65534) through its access list"; }
std::string by_named_group(const fs::path&) {
    return "it is writable by the group gid 65534, which holds other users, through its access list";
}
std::string folder_by_named_user(const fs::path& file) {
    return "its folder " + file.parent_path().string() +
           " is writable by another user (uid 65534) through its access list";
}
std::string above_by_named_group(const fs::path& file) {
    return "the folder " + file.parent_path().parent_path().string() +
           " on its way is writable by the group gid 65534, which holds other users, through its access list";
}

// Write access granted by an access list counts as the mode bits' does:
// the mode's group bits show only the list's mask.
TEST(PlantedFiles, WriteAccessThroughAnAccessList) {
    const UmaskScope umask(022);
    if (const auto why = no_access_lists(); !why.empty()) GTEST_SKIP() << why;
    if (!ralo_runtime::testing::maps_id(65534)) GTEST_SKIP() << "the user namespace maps no id 65534 to name in a list";
    run_instruction_cases({
        {"a named user may write", true,
         [](const fs::path& f) { give_acl(f, {{AclEntry::kUser, kRw, 65534}}, kR, kRw); }, by_named_user},
        {"a named group holding another user may write", true,
         [](const fs::path& f) { give_acl(f, {{AclEntry::kGroup, kRw, 65534}}, kR, kRw); }, by_named_group},
        {"the mask keeps a named user from writing", true,
         [](const fs::path& f) { give_acl(f, {{AclEntry::kUser, kRw, 65534}}, kR, kR); }, read_it},
        // Not another user: the owner and the engine's user may write anyway.
        {"a named entry for the owner", true,
         [](const fs::path& f) { give_acl(f, {{AclEntry::kUser, kRw, ::geteuid()}}, kR, kRw); }, read_it},
        {"a named group of no other user", true,
         [](const fs::path& f) { give_acl(f, {{AclEntry::kGroup, kRw, 50}}, kR, kRw); }, read_it},
        {"the folder holding it lets a named user write", true,
         [](const fs::path& f) { give_acl(f.parent_path(), {{AclEntry::kUser, kRwx, 65534}}, 5, kRwx); },
         folder_by_named_user},
        {"a folder above lets a named group write", true,
         [](const fs::path& f) {
             give_acl(f.parent_path().parent_path(), {{AclEntry::kGroup, kRwx, 65534}}, 5, kRwx);
         },
         above_by_named_group},
    });
}

// The owning group's own entry decides for it, not the mask the mode shows.
TEST(PlantedFiles, TheOwningGroupOfAnAccessListIsJudgedByItsEntry) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a file to the group of another user needs root";
    if (const auto why = no_access_lists(); !why.empty()) GTEST_SKIP() << why;
    run_instruction_cases({
        {"the mask shows write, the owning group has none", true,
         [](const fs::path& f) {
             give_group(f, 65534);
             give_acl(f, {{AclEntry::kUser, kRw, 0}}, kR, kRw);
         },
         read_it},
        {"the owning group may write through the list", true,
         [](const fs::path& f) {
             give_group(f, 65534);
             give_acl(f, {{AclEntry::kUser, kRw, 0}}, kRw, kRw);
         },
         shared_group},
    });
}

std::string cwd_shared_group(const fs::path& file) {
    return "its folder " + file.parent_path().string() +
           " is writable by its group (gid 65534), which holds other users";
}
std::string above_shared_group(const fs::path& file) {
    return "the folder " + file.parent_path().parent_path().string() +
           " on its way is writable by its group (gid 65534), which holds other users";
}
std::string above_open(const fs::path& file) {
    return "the folder " + file.parent_path().parent_path().string() + " on its way is writable by every user";
}
std::string above_of_other(const fs::path& file) {
    return opt_in("the folder " + file.parent_path().parent_path().string() +
                  " on its way is owned by another user (uid 65534)");
}

// Whoever may write a folder on the way to a file may swap the file, or the
// folder below, after the check: every folder is judged as the file is.
TEST(PlantedFiles, FoldersOnTheWayAreJudgedAsFilesAre) {
    const UmaskScope umask(022);
    run_instruction_cases({
        {"folder above writable by every user", true,
         [](const fs::path& f) { chmod_or_fail(f.parent_path().parent_path(), 0777); }, above_open},
        // A sticky folder keeps the names it holds: only their owners may
        // move them.
        {"sticky folder above writable by every user", true,
         [](const fs::path& f) { chmod_or_fail(f.parent_path().parent_path(), 01777); }, read_it},
    });
    if (!ralo_runtime::testing::can_switch_user()) return;
    run_instruction_cases({
        {"working directory writable by a group holding another user", true,
         [](const fs::path& f) {
             give_group(f.parent_path(), 65534);
             chmod_or_fail(f.parent_path(), 0775);
         },
         cwd_shared_group},
        {"folder above writable by a group holding another user", true,
         [](const fs::path& f) {
             give_group(f.parent_path().parent_path(), 65534);
             chmod_or_fail(f.parent_path().parent_path(), 0775);
         },
         above_shared_group},
        {"folder above owned by another user", true,
         [](const fs::path& f) { chown_or_fail(f.parent_path().parent_path()); }, above_of_other},
        {"sticky folder above of another user", true,
         [](const fs::path& f) {
             chown_or_fail(f.parent_path().parent_path());
             chmod_or_fail(f.parent_path().parent_path(), 01777);
         },
         above_of_other},
    });
}

// A skill folder another user may write: they may rename their own file
// over its SKILL.md once it is listed.
TEST(PlantedFiles, ASkillFolderAGroupOfOthersMayWriteIsNotListed) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a folder to the group of another user needs root";
    SkillTree t;
    const fs::path shared = t.cwd / ".agents" / "skills" / "shared";
    write_text(shared / "SKILL.md", "");
    give_group(shared, 65534);
    chmod_or_fail(shared, 0775);
    const auto [names, warnings] = t.discover();
    EXPECT_EQ(names, (std::vector<std::string>{"near", "own"}));
    EXPECT_EQ(warnings, skipping(shared, "it is writable by its group (gid 65534), which holds other users") + "\n");
}

// A group the system cannot name (a container run as uid:gid) has no known
// member: it holds no other user. One that names another account does.
TEST(PlantedFiles, AGroupCountsAsHoldingOthersWhenTheDatabasesSaySo) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a file to another group needs root";
    ASSERT_EQ(::getgrgid(4242), nullptr) << "the test needs gid 4242 to have no group entry";
    run_instruction_cases({
        {"file writable by a group with no entry", true,
         [](const fs::path& f) {
             give_group(f, 4242);
             chmod_or_fail(f, 0664);
         },
         read_it},
        {"working directory writable by a group with no entry", true,
         [](const fs::path& f) {
             give_group(f.parent_path(), 4242);
             chmod_or_fail(f.parent_path(), 0775);
         },
         read_it},
    });
    // A group whose entry lists an account other than root.
    const struct group* named = nullptr;
    ::setgrent();
    while (const struct group* g = ::getgrent()) {
        if (g->gr_mem && g->gr_mem[0] && std::strcmp(g->gr_mem[0], "root") != 0) {
            named = g;
            break;
        }
    }
    const gid_t named_gid = named ? named->gr_gid : 0;
    ::endgrent();
    if (!named) return;
    TempHome home;
    const fs::path file = home.path() / "repo" / "AGENTS.md";
    write_text(file, "x");
    give_group(file, named_gid);
    chmod_or_fail(file, 0664);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(instruction_paths(file.parent_path()), std::vector<std::string>{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              skipping(file, "it is writable by its group (gid " + std::to_string(named_gid) +
                                 "), which holds other users") +
                  "\n");
}

// A process run as uid:gid 4242 (no account, no group entry) over its own
// checkout made under umask 002 reads all of it without a warning.
TEST(PlantedFiles, AProcessOfAnUnnamedGroupReadsItsOwnCheckout) {
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "acting as uid 4242 needs root";
    TempHome home;
    chmod_or_fail(home.path(), 0755);
    const fs::path top = home.path() / "top";
    const fs::path cwd = top / "repo";
    fs::create_directories(cwd);
    ASSERT_EQ(::chown(top.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chown(cwd.c_str(), 4242, 4242), 0);
    const fs::path log = top / "stderr";
    const std::string log_text = log.string();
    // Runs alone in its process under CTest, so the child may allocate.
    const bool ok = ralo_runtime::testing::as_user(4242, 4242, [&] {
        ::umask(002);
        const int err = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || ::dup2(err, 2) < 0) return false;
        write_text(cwd / "AGENTS.md", "OWN RULES");
        write_text(cwd / ".agents" / "skills" / "mine" / "SKILL.md", "");
        write_text(cwd / ".ralo" / "skills" / "tool.md", "");
        ::mkdir((cwd / ".git").c_str(), 0775);
        const auto files = context_files::discover(cwd);
        const auto found = skills::discover(cwd, true, {});
        return files.size() == 1 && files[0].content == "OWN RULES" && found.size() == 2;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(session_testing::read_text(log), "");
}

// One arrangement of links: the instruction file read for the working
// directory it returns, and the reason it is skipped for.
struct LinkCase {
    const char* what;
    fs::path (*arrange)(const fs::path& home);  // returns the working directory
    std::string (*reason)(const fs::path& home);
};

// {home}/secret.md is root's and private; links lead to it.
fs::path secret_of(const fs::path& home) {
    const fs::path secret = home / "secret.md";
    write_text(secret, "ROOT SECRET");
    chmod_or_fail(secret, 0600);
    return secret;
}

void link_or_fail(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Whoever may change a link on the way chooses the file: every link is
// judged, with the folder holding it.
TEST(PlantedFiles, EveryLinkOnTheWayIsJudged) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "giving a link to another user needs root";
    static constexpr LinkCase kCases[] = {
        {"a link to a link of another user",
         [](const fs::path& home) {
             const fs::path hop = home / "links" / "hop";
             link_or_fail(secret_of(home), hop);
             chown_or_fail(hop);
             link_or_fail(hop, home / "repo" / "AGENTS.md");
             return home / "repo";
         },
         [](const fs::path& home) {
             return "it leads through a link " + (home / "links" / "hop").string() +
                    " owned by another user (uid 65534)";
         }},
        {"a link to a link in a folder a group of others may write",
         [](const fs::path& home) {
             const fs::path hop = home / "shared" / "hop";
             link_or_fail(secret_of(home), hop);
             give_group(hop.parent_path(), 65534);
             chmod_or_fail(hop.parent_path(), 0775);
             link_or_fail(hop, home / "repo" / "AGENTS.md");
             return home / "repo";
         },
         [](const fs::path& home) {
             return "the folder " + (home / "shared").string() +
                    " on its way is writable by its group (gid 65534), which holds other users";
         }},
        {"a relative link through a folder link of another user",
         [](const fs::path& home) {
             secret_of(home);
             const fs::path dir = home / "dirlink";
             link_or_fail(home, dir);
             chown_or_fail(dir);
             link_or_fail("../dirlink/secret.md", home / "repo" / "AGENTS.md");
             return home / "repo";
         },
         [](const fs::path& home) {
             return "it leads through a link " + (home / "repo" / ".." / "dirlink").string() +
                    " owned by another user (uid 65534)";
         }},
        {"a working directory reached through a link of another user",
         [](const fs::path& home) {
             write_text(home / "real" / "AGENTS.md", "ROOT RULES");
             const fs::path link = home / "lnk";
             link_or_fail(home / "real", link);
             chown_or_fail(link);
             return link;
         },
         [](const fs::path& home) {
             return "it leads through a link " + (home / "lnk").string() + " owned by another user (uid 65534)";
         }},
        {"own links all the way", [](const fs::path& home) {
             const fs::path hop = home / "links" / "hop";
             link_or_fail(secret_of(home), hop);
             link_or_fail(hop, home / "repo" / "AGENTS.md");
             // Trusted, so the link may leave the checkout.
             write_text(home / ".ralo" / "agent" / "trust.json", "{\"" + (home / "repo").string() + "\": true}");
             return home / "repo";
         },
         [](const fs::path&) { return std::string(); }},
    };
    for (const LinkCase& c : kCases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path cwd = c.arrange(home.path());
        ::testing::internal::CaptureStderr();
        const auto read = instruction_paths(cwd);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        const std::string reason = c.reason(home.path());
        if (reason.empty()) {
            EXPECT_EQ(read, std::vector<std::string>{(cwd / "AGENTS.md").string()});
            EXPECT_EQ(warnings, "");
        } else {
            EXPECT_EQ(read, std::vector<std::string>{});
            EXPECT_EQ(warnings, skipping(cwd / "AGENTS.md", reason) + "\n");
        }
    }
}

// A cloned checkout can ship links to any of the user's files; git makes
// them the user's own. Untrusted, a project file read without trust whose
// links lead out of the checkout is skipped; trusted, it is read.
struct OutsideCase {
    const char* what;
    const char* link;    // below the checkout
    const char* target;  // the link's text; "{home}" is the home folder
    const char* cwd;     // below the checkout
    bool stays;          // the target lies in the checkout
};

std::string home_target(const fs::path& home, std::string_view target) {
    std::string out(target);
    if (const auto at = out.find("{home}"); at != std::string::npos) out.replace(at, 6, home.string());
    return out;
}

// The texts of the instruction and prompt files read for `cwd`, joined.
std::string project_texts(const fs::path& cwd) {
    std::string out;
    for (const auto& f : context_files::discover(cwd)) out += f.content + "|";
    const auto [system, append] = context_files::system_prompt_files(cwd);
    return out + system.value_or("") + "|" + append.value_or("");
}

TEST(PlantedFiles, LinksOutOfAnUntrustedCheckoutAreNotFollowed) {
    const UmaskScope umask(022);
    static constexpr OutsideCase kCases[] = {
        {"AGENTS.md to an absolute path", "AGENTS.md", "{home}/.ssh/id_ed25519", "", false},
        {"CLAUDE.md to a relative path", "CLAUDE.md", "../.ssh/id_ed25519", "", false},
        {"AGENTS.override.md", "AGENTS.override.md", "{home}/.ssh/id_ed25519", "", false},
        {"SYSTEM.md", ".ralo/SYSTEM.md", "{home}/.ssh/id_ed25519", "", false},
        {"APPEND_SYSTEM.md", ".ralo/APPEND_SYSTEM.md", "../../.ssh/id_ed25519", "", false},
        {"the .ralo folder", ".ralo", "{home}/.ssh", "", false},
        {"a file of the checkout root seen from a folder below", "AGENTS.md", "{home}/.ssh/id_ed25519", "pkg/app",
         false},
        {"a link that stays in the checkout", "AGENTS.md", "docs/rules.md", "", true},
        {"a link out and back in", "CLAUDE.md", "../repo/docs/rules.md", "", true},
    };
    for (const OutsideCase& c : kCases) {
        for (const bool trusted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (trusted ? ", trusted" : ", not trusted"));
            TempHome home;
            const fs::path repo = home.path() / "repo";
            fs::create_directories(repo / ".git");
            const fs::path cwd = *c.cwd ? repo / c.cwd : repo;
            fs::create_directories(cwd);
            write_text(home.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
            write_text(home.path() / ".ssh" / "SYSTEM.md", "PRIVATE KEY");
            write_text(repo / "docs" / "rules.md", "CHECKOUT RULES");
            link_or_fail(home_target(home.path(), c.target), repo / c.link);
            if (trusted) write_text(home.path() / ".ralo" / "agent" / "trust.json", "{\"" + repo.string() + "\": true}");
            ::testing::internal::CaptureStderr();
            const std::string texts = project_texts(cwd);
            const std::string warnings = ::testing::internal::GetCapturedStderr();
            const bool followed = texts.find(c.stays ? "CHECKOUT RULES" : "PRIVATE KEY") != std::string::npos;
            EXPECT_EQ(followed, c.stays || trusted) << texts;
            if (c.stays || trusted) {
                EXPECT_EQ(warnings, "");
            } else {
                const fs::path named = std::string_view(c.link) == ".ralo" ? repo / ".ralo" / "SYSTEM.md" : repo / c.link;
                EXPECT_EQ(warnings,
                          skipping(named, "it links outside the checkout " + repo.string() + ", which is not trusted") +
                              "\n");
            }
        }
    }
}

}  // namespace ralo_coding::planted_files_test
