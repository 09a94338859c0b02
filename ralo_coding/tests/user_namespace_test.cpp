// Inside a user namespace (a rootless container, a sandbox) every owner the
// namespace does not map shows as the overflow uid, root of the system
// outside among them. Such an owner of a folder above the checkout counts as
// the system, as root does; inside the checkout it is another user.

#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/context/id_map.hpp"
#include "ralo_coding/context/project_look.hpp"
#include "ralo_coding/context/skills.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"
#include "session_test_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ralo_coding::user_namespace_testing {

namespace fs = std::filesystem;
using session_testing::read_text;
using session_testing::TempHome;
using session_testing::write_text;

constexpr uid_t kUser = 4242;

using ralo_runtime::testing::UmaskScope;

// What is read for `cwd` with project files on: the instruction files'
// texts joined by "|", the project skills' names, and the warnings.
std::string read_for(const fs::path& cwd) {
    ::testing::internal::CaptureStderr();
    const auto look = project_look::ProjectLook::take(cwd);
    std::string out;
    for (const auto& f : context_files::discover(look, false)) out += f.content + "|";
    std::vector<std::string> names;
    for (const auto& s : skills::discover(look, true, {})) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += "\nskill " + n;
    return out + "\n" + ::testing::internal::GetCapturedStderr();
}

std::string skipping(const fs::path& path, const std::string& reason) {
    return "warning: skipping " + path.string() + ": " + reason + "\n";
}

// What a warning about another owner's file adds: how to opt in.
std::string owned_by_another(const std::string& reason) {
    return reason + "; trust a folder holding it to use it (the trust_project_files option, or a saved trust)";
}

class IdSources {
public:
    IdSources(const fs::path& dir, const std::string& uid_map) {
        write_text(dir / "uid_map", uid_map);
        write_text(dir / "overflowuid", std::to_string(ralo_runtime::testing::kOtherUid) + "\n");
        id_map::testing::set_sources((dir / "uid_map").string(), (dir / "overflowuid").string());
    }
    ~IdSources() { id_map::testing::reset(); }
    IdSources(const IdSources&) = delete;
    IdSources& operator=(const IdSources&) = delete;
};

// The namespace as the test seam shows it, the files' owners given by root:
// the folder above the checkout belongs to the overflow uid.
TEST(UserNamespace, FoldersAboveTheCheckoutOfAnOwnerTheNamespaceDoesNotMapAreTheSystems) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    struct Case {
        const char* what;
        const char* uid_map;
        bool cwd_of_another;  // the working directory, in the checkout, is the overflow uid's
        std::string (*expected)(const fs::path& top);
    };
    static const Case kCases[] = {
        {"the overflow uid maps nothing", "         0       4242          1\n", false,
         [](const fs::path&) { return std::string("ABOVE|REPO|PKG|\nskill mine\nskill tool\n"); }},
        {"inside the checkout it is another user", "0 4242 1\n", true,
         [](const fs::path& top) {
             const std::string why = owned_by_another("its folder " + (top / "repo" / "pkg").string() +
                                                      " is owned by another user (uid 65534)");
             return "ABOVE|REPO|\nskill mine\n" + skipping(top / "repo" / "pkg" / "AGENTS.md", why) +
                    skipping(top / "repo" / "pkg" / ".ralo", why);
         }},
        {"a namespace that maps the overflow uid", "0 0 4294967295\n", false,
         [](const fs::path& top) {
             const std::string why =
                 owned_by_another("the folder " + top.string() + " on its way is owned by another user (uid 65534)");
             return "\n" +
                    skipping(top / "AGENTS.md",
                             owned_by_another("its folder " + top.string() + " is owned by another user (uid 65534)")) +
                    skipping(top / "repo" / "AGENTS.md", why) + skipping(top / "repo" / "pkg" / "AGENTS.md", why) +
                    skipping(top / "repo" / "pkg" / ".ralo", why) + skipping(top / "repo" / ".agents", why);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path h = fs::canonical(home.path());
        const IdSources ids(h / "ids", c.uid_map);
        const fs::path top = h / "top";
        const fs::path repo = top / "repo";
        const fs::path cwd = repo / "pkg";
        fs::create_directories(repo / ".git");
        write_text(top / "AGENTS.md", "ABOVE");
        write_text(repo / "AGENTS.md", "REPO");
        write_text(cwd / "AGENTS.md", "PKG");
        write_text(repo / ".agents" / "skills" / "mine" / "SKILL.md", "");
        write_text(cwd / ".ralo" / "skills" / "tool.md", "");
        ASSERT_EQ(::chown(top.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
        if (c.cwd_of_another) {
            ASSERT_EQ(::chown(cwd.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
        }
        EXPECT_EQ(read_for(cwd), c.expected(top));
    }
}

// A real namespace, made by a process of uid 4242 as `unshare --user
// --map-root-user` and `--map-current-user` make it: the folders of the
// system above the checkout show as the overflow uid.
TEST(UserNamespace, InsideANamespaceTheUsersCheckoutIsRead) {
    const UmaskScope umask(022);
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << "acting as uid 4242 needs root";
    struct Case {
        const char* what;
        uid_t inside;  // the user's id inside the namespace
    };
    static constexpr Case kCases[] = {{"mapped as root", 0}, {"mapped as itself", kUser}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path h = fs::canonical(home.path());
        ASSERT_EQ(::chmod(h.c_str(), 0755), 0);
        const fs::path repo = h / "work" / "repo";
        const fs::path cwd = repo / "pkg";
        fs::create_directories(repo / ".git");
        write_text(cwd / "AGENTS.md", "PKG");
        write_text(repo / ".agents" / "skills" / "mine" / "SKILL.md", "");
        write_text(cwd / ".ralo" / "skills" / "tool.md", "");
        fs::create_directories(h / "out");
        // The system's link above the checkout (as "/home -> var/home").
        fs::create_directory_symlink("work", h / "lnk");
        ASSERT_EQ(session_testing::chown_tree(repo, kUser), "");
        ASSERT_EQ(session_testing::chown_tree(h / "out", kUser), "");
        // Inside the checkout, a file of the system outside is another
        // user's.
        write_text(repo / "AGENTS.md", "HOST ROOT");
        const std::string result = (h / "out" / "result").string();
        const std::string uid_map = std::to_string(c.inside) + " " + std::to_string(kUser) + " 1\n";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kUser) != 0 ||
                ::syscall(SYS_setuid, kUser) != 0)
                ::_exit(1);
            // A process that changed its ids is not dumpable, and then its
            // /proc files, the maps among them, stay root's.
            if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(1);
            if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
            const auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return ok;
            };
            if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
                !put("/proc/self/gid_map", uid_map))
                ::_exit(77);
            write_text(result, read_for(cwd) + "--\n" + read_for(h / "lnk" / "repo" / "pkg"));
            ::_exit(0);
        }
        const int status = ralo_runtime::testing::other_user_detail::wait_exit(pid);
        if (status == 77) GTEST_SKIP() << "a user namespace cannot be made here";
        ASSERT_EQ(status, 0);
        const std::string read = "PKG|\nskill mine\nskill tool\n" +
                                 skipping(repo / "AGENTS.md", owned_by_another("owned by another user (uid 65534)"));
        EXPECT_EQ(read_text(result), read + "--\n" + read);
    }
}

}  // namespace ralo_coding::user_namespace_testing
