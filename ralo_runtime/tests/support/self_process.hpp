#pragma once

// Starts the running test again in another process of the same test
// program, with variables added to its environment, so that a test can act
// as two engine processes at once: the copy sees the variable and plays the
// other side. Its standard input and output may be given; they are its
// parent's otherwise.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ralo_runtime::testing {

inline pid_t start_self(const std::vector<std::string>& extra_env, int in = -1, int out = -1) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Everything the child needs is made before the fork: the child of a
    // process with threads may only make system calls until it executes.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string color = "--gtest_color=no";
    const std::string program = "/proc/self/exe";
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()),
                          const_cast<char*>(color.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        ::execve(argv[0], argv, env.data());
        ::_exit(127);
    }
    return pid;
}

// The exit code of child `pid` once it ended (-1 when a signal ended it).
inline int exit_code_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ralo_runtime::testing
