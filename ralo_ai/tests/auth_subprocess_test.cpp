// Credential helper programs run from blocking code: their output and exit
// status come back right whatever the host process does with its children.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ralo_ai/auth/subprocess.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/pidfd_status.hpp"

namespace auth_subprocess_test {
namespace {

using ralo_ai::auth::ProgramOutput;

// The helper tells the host it has started (a byte into the FIFO $2),
// writes "out" and exits 3, while a job it leaves behind keeps its standard
// output open until the host opens the gate (a line into the FIFO $1): so
// the caller's wait for the exit comes only after whatever the host did when
// the helper ended. Children get no inherited descriptors, hence the FIFOs.
constexpr const char* kHelper = "printf s > \"$2\"; (read x < \"$1\") & printf out; exit 3";

// What the host does beside the call, given the read end of the started
// FIFO and a descriptor of the gate; whether it did its part.
using Host = bool (*)(int started, int gate);

// The helper's exit code as `run_program_blocking` tells it; -1 when it
// tells none, -2 when the output is wrong, -3 when the test could not set
// up, -4 when the host failed to do its part.
int helper_code_under_host(Host host, bool on_blocking_pool) {
    const auto dir = ralo_runtime::TempDir::create("ralo-auth-helper-");
    const std::string gate_path = (dir.path() / "gate").string(), started_path = (dir.path() / "started").string();
    if (::mkfifo(gate_path.c_str(), 0600) != 0 || ::mkfifo(started_path.c_str(), 0600) != 0) return -3;
    // Neither open waits for the other end. The gate stays open here until
    // the call is over, so a line written before the job opens it waits
    // in the FIFO for the job.
    const int gate = ::open(gate_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int started = ::open(started_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (gate < 0 || started < 0) return -3;
    bool host_did_its_part = false;
    std::thread beside([&] { host_did_its_part = host(started, gate); });
    auto run = [gate_path, started_path] {
        return ralo_ai::auth::run_program_blocking("/bin/sh", {"-c", kHelper, "sh", gate_path, started_path});
    };
    // The credential look-ups call it from the blocking pool.
    const std::optional<ProgramOutput> output =
        on_blocking_pool ? ralo_runtime::block_on(ralo_runtime::spawn_blocking(run)) : run();
    beside.join();
    ::close(gate);
    ::close(started);
    if (!host_did_its_part) return -4;
    if (!output) return -1;
    if (output->out != "out") return -2;
    return output->status.code.value_or(-1);
}

bool open_the_gate(int gate) { return ::write(gate, "\n", 1) == 1; }

bool open_the_gate_at_once(int, int gate) { return open_the_gate(gate); }

// Reaps the helper as it ends, before the caller looks, then opens the gate.
bool reap_any_child(int started, int gate) {
    pollfd ready{started, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, 30000) != 1 || ::read(started, &byte, 1) != 1) return false;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
    }
    return open_the_gate(gate) && reaped > 0;
}

// A host that ignores SIGCHLD (the kernel then reaps children itself), and
// one that reaps any child with waitpid(-1, ...) as it ends. Each case runs
// in a fresh process of its own, since both change the whole process.
TEST(AuthSubprocess, HelperStatusSurvivesTheHostsChildHandling) {
    if (!ralo_test::pidfd_keeps_exit_status()) GTEST_SKIP() << "the kernel keeps no exit status with a pidfd";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*setup)();
        Host host;
        bool on_blocking_pool;
    };
    static constexpr Case cases[] = {
        {"SIGCHLD ignored", [] { std::signal(SIGCHLD, SIG_IGN); }, open_the_gate_at_once, false},
        {"waitpid(-1) reaper", [] {}, reap_any_child, false},
        {"waitpid(-1) reaper, blocking pool", [] {}, reap_any_child, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.setup();
                const int code = helper_code_under_host(c.host, c.on_blocking_pool);
                std::fprintf(stderr, "code %d\n", code);
                std::_Exit(code == 3 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "code 3");
    }
}

}  // namespace
}  // namespace auth_subprocess_test
