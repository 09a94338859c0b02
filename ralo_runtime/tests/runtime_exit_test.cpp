// The host's exit path: once stop_for_exit returns, no engine thread runs
// any more (the shared pool, the blocking pool, the HTTP driver with TLS
// transfers in flight), even after OpenSSL has torn itself down as a host's
// exit handler does, and the commands marked to end with the host are
// killed with their groups and reaped. The stop is for good, so each case
// runs in a fresh process.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "kit_test_util.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "ralo_runtime/tests/support/proc_state.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace runtime_exit_test {
namespace {

using namespace std::chrono_literals;
using namespace ralo_runtime;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

Counter counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

Task<void> stream_body(std::string url, Counter bytes) {
    Request request;
    request.url = std::move(url);
    auto response = co_await http_client().send(std::move(request));
    if (!response) co_return;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk || chunk->end) co_return;
        *bytes += chunk->data.size();
    }
}

Task<void> tick(Counter ticks) {
    for (;;) {
        co_await sleep_for(1ms);
        ++*ticks;
    }
}

Task<void> block_in_turn(Counter jobs) {
    for (;;) {
        auto job = [jobs] {
            std::this_thread::sleep_for(1ms);
            ++*jobs;
        };
        co_await spawn_blocking(std::move(job));
    }
}

Task<void> count_once(Counter runs) {
    ++*runs;
    co_return;
}

bool wait_until(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// '?' when the process is gone, else its state letter ('Z' for a zombie).
char process_state(pid_t pid) {
    const char state = ralo_test::process_state(pid);
    return state == '\0' ? '?' : state;
}

// The child process's whole case; its exit code tells the first thing that
// went wrong.
[[noreturn]] void stop_with_work_in_flight(int round) {
    ralo_test::LoopbackServer server(ralo_test::TlsConfig{{"localhost"}});
    ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
    server.set_handler([](const ralo_test::RecordedRequest&) {
        ralo_test::Reply reply(200);
        reply.chunked();
        for (int i = 0; i < 20000; ++i) reply.chunk(std::string(512, 'x')).delay(1ms);
        return reply;
    });
    constexpr int kTransfers = 3;
    std::vector<Counter> bytes;
    for (int i = 0; i < kTransfers; ++i) {
        bytes.push_back(counter());
        spawn(stream_body(server.url("/stream"), bytes.back()));
    }
    const Counter ticks = counter(), jobs = counter();
    spawn(tick(ticks));
    spawn(block_in_turn(jobs));

    // A command with a job in the background, in a group of its own.
    Child shell = Command("sh")
                      .arg("-c")
                      .arg("sleep 60 & echo $!; sleep 60")
                      .stdout_to(Stdio::pipe)
                      .process_group()
                      .kill_at_exit()
                      .spawn();
    auto out = shell.take_stdout();
    const pid_t background = std::atoi(block_on(out->read_chunk()).c_str());
    if (background <= 0) std::_Exit(10);

    if (!wait_until([&] {
            for (const auto& b : bytes)
                if (*b == 0) return false;
            return *ticks > 0 && *jobs > 0;
        }))
        std::_Exit(11);
    // The stop lands at a different moment of the transfers in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));

    if (!stop_for_exit(10s)) std::_Exit(12);
    std::uint64_t seen = *ticks + *jobs;
    for (const auto& b : bytes) seen += *b;
    const Counter late = counter();
    spawn(count_once(late));

    // What a host's exit handlers do next; the server's own TLS threads go
    // first.
    server.stop();
    OPENSSL_cleanup();
    std::this_thread::sleep_for(100ms);

    std::uint64_t now = *ticks + *jobs;
    for (const auto& b : bytes) now += *b;
    if (now != seen) std::_Exit(13);
    if (*late != 0) std::_Exit(14);
    // Not one engine thread is left: the main thread is the only one (beside
    // a sanitizer's own).
    if (!wait_until([] {
            return ralo_runtime::testing::thread_count() == 1 + ralo_runtime::testing::kSanitizerThreads;
        }))
        std::_Exit(17);
    // The shell is reaped, the job it left in its group killed.
    int status = 0;
    if (::waitpid(shell.id(), &status, WNOHANG) != -1 || errno != ECHILD) std::_Exit(15);
    if (!wait_until([&] {
            const char state = process_state(background);
            return state == '?' || state == 'Z';
        }))
        std::_Exit(16);
    std::_Exit(0);
}

TEST(RuntimeExit, NothingRunsOnceStoppedAndMarkedCommandsAreGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 6; ++round) {
        EXPECT_EXIT(stop_with_work_in_flight(round), ::testing::ExitedWithCode(0), "") << "round " << round;
    }
}

}  // namespace
}  // namespace runtime_exit_test
