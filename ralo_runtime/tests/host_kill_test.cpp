// A host process SIGKILLed at the moment its first command has started:
// nothing the command started outlives it, whether the command was started
// from the caller's thread or from a pool thread (as the agent's tools
// start theirs), and whether a job stays in the command's group, clears its
// environment there, or leaves the group.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "ralo_runtime/process.hpp"
#include "ralo_runtime/process_testing.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/self_process.hpp"

namespace host_kill_test {
namespace {

// The host's side: which case it plays, and where its command reports.
constexpr const char* kCaseVariable = "RALO_HOST_KILL_CASE";
constexpr const char* kReportVariable = "RALO_HOST_KILL_REPORT";
// Bounds a failing case only (the job lives on, and the test stops waiting),
// all of them within the test's time limit.
constexpr int kBoundMs = 15000;

struct Case {
    const char* name;
    bool from_pool;
    // Starts one job in the background and prints its pid.
    const char* script;
};

constexpr Case kCases[] = {
    {"job in the group, caller's thread", false, "sleep 1000 >/dev/null 2>&1 & echo $!"},
    {"job in the group, pool thread", true, "sleep 1000 >/dev/null 2>&1 & echo $!"},
    {"job without the environment, caller's thread", false, "env -i sleep 1000 >/dev/null 2>&1 & echo $!"},
    {"job without the environment, pool thread", true, "env -i sleep 1000 >/dev/null 2>&1 & echo $!"},
    {"job out of the group, caller's thread", false, "setsid sleep 1000 >/dev/null 2>&1 & echo $!"},
    {"job out of the group, pool thread", true, "setsid sleep 1000 >/dev/null 2>&1 & echo $!"},
};

// Held in the seam until the test kills the process.
[[noreturn]] void hold_for_ever(pid_t) {
    for (;;) ::pause();
}

// The host: its first command starts with standard output on the report
// pipe, and the host stays at the moment the command has started.
void play_host(const Case& c, int report) {
    ralo_runtime::testing::on_command_started(hold_for_ever);
    ::dup2(report, STDOUT_FILENO);
    ralo_runtime::Command command("sh");
    command.arg("-c").arg(c.script).process_group().kill_at_exit();
    if (c.from_pool) {
        ralo_runtime::block_on([](ralo_runtime::Command cmd) -> ralo_runtime::Task<void> {
            cmd.spawn();
            co_return;
        }(command));
    } else {
        command.spawn();
    }
    std::_Exit(3);  // never reached: the seam holds the host
}

// The first line on `fd`, read within the bound; empty at its end.
std::string read_line(int fd) {
    std::string line;
    char ch = 0;
    while (line.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kBoundMs) != 1 || ::read(fd, &ch, 1) != 1) return line;
        line += ch;
    }
    return line;
}

// Whether the process behind `pidfd` ends within the bound.
bool ends(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, kBoundMs) == 1;
}

TEST(HostKill, NothingOutlivesAHostKilledAsItsFirstCommandStarts) {
    if (const char* played = std::getenv(kCaseVariable)) {
        play_host(kCases[std::atoi(played)], std::atoi(std::getenv(kReportVariable)));
    }
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        // The host's copy of the write end is its only one: the pipe ends
        // with the host and its command.
        const int host_end = ::fcntl(report[1], F_DUPFD, 3);
        ::close(report[1]);
        const pid_t host = ralo_runtime::testing::start_self(
            {std::string(kCaseVariable) + "=" + std::to_string(i), std::string(kReportVariable) + "=" +
                                                                       std::to_string(host_end)});
        ::close(host_end);
        const std::string line = read_line(report[0]);
        ::close(report[0]);
        const pid_t job = static_cast<pid_t>(std::atol(line.c_str()));
        const int job_fd = job > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, job, 0)) : -1;
        ::kill(host, SIGKILL);
        ralo_runtime::testing::exit_code_of(host);
        ASSERT_GT(job, 0) << "the command never reported its job: " << line;
        ASSERT_GE(job_fd, 0) << "the job ended before the host was killed";
        const bool ended = ends(job_fd);
        if (!ended) ::syscall(SYS_pidfd_send_signal, job_fd, SIGKILL, nullptr, 0);
        ::close(job_fd);
        EXPECT_TRUE(ended) << "the job outlived the host";
    }
}

}  // namespace
}  // namespace host_kill_test
