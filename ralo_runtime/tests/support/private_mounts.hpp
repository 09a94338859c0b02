#pragma once

// Runs the body of a test in a process with a mount namespace of its own,
// so that what the body mounts (a small tmpfs as the temporary folder) is
// seen by every thread of the engine in that process, by no other process,
// and goes away with it even when the test dies. The namespace must be made
// before any thread runs, so the test's process starts a child that makes
// it and then runs the same test again in a fresh copy of the test program;
// there the body runs. The child's verdict is reported by the test: its
// failures with its output, its skip as a skip.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ralo_runtime::testing {

inline void in_private_mounts(const std::function<void()>& body) {
    static constexpr std::string_view kMark = "RALO_TEST_IN_PRIVATE_MOUNTS=1";
    if (const char* mark = std::getenv("RALO_TEST_IN_PRIVATE_MOUNTS"); mark && std::string_view(mark) == "1") {
        body();
        return;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Everything the child needs is made before the fork: the child of a
    // process with threads may only make system calls until it executes.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string color = "--gtest_color=no";
    const std::string program = "/proc/self/exe";
    std::vector<std::string> env_text{std::string(kMark)};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("RALO_TEST_IN_PRIVATE_MOUNTS=")) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()),
                          const_cast<char*>(color.c_str()), nullptr};

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends with the test's process, should that be killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
        ::execve(argv[0], argv, env.data());
        ::_exit(79);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) GTEST_SKIP() << "no mount namespace of its own for the test here (unshare failed)";
    if (code == 78) GTEST_SKIP() << "the mounts of a new mount namespace cannot be made private here";
    ASSERT_NE(code, 79) << "the test program could not run itself again";
    ASSERT_EQ(code, 0) << "the test failed in its own mount namespace (status " << status << "):\n" << text;
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (text.find("[  SKIPPED ] " + name) != std::string::npos)
        GTEST_SKIP() << "skipped in its own mount namespace:\n" << text;
    EXPECT_NE(text.find("[       OK ] " + name), std::string::npos) << "the test did not run again:\n" << text;
}

}  // namespace ralo_runtime::testing
