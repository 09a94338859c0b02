// The transfer driver thread at process exit: it ends the turn it is in
// (libcurl and OpenSSL calls included) before the exit handlers that free
// those libraries' global state run.

#include "ralo_runtime/detail/curl_transfer.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace http_exit_test {
namespace {

using namespace std::chrono_literals;
using namespace ralo_runtime::detail;

// Exits the process while the driver thread is busy inside a transfer's
// callback; the callback reports on stderr when it got to its end.
[[noreturn]] void exit_while_driver_is_busy() {
    ralo_test::LoopbackServer server;
    server.enqueue(ralo_test::Reply::text(200, "body"));
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    auto once = std::make_shared<std::once_flag>();
    TransferSpec spec;
    spec.method = "GET";
    spec.url = server.url("/");
    auto transfer = start_transfer(std::move(spec), [entered, once](TransferEvent) {
        std::call_once(*once, [&] {
            entered->set_value();
            // Long enough for an exit that does not wait to be over first.
            std::this_thread::sleep_for(300ms);
            std::fputs("driver turn finished\n", stderr);
        });
    });
    if (entered_future.wait_for(10s) != std::future_status::ready) ::_exit(3);
    std::exit(0);
}

TEST(HttpDriverExit, ExitWaitsForTheDriverTurnInProgress) {
    // A fresh process: the driver thread must exist in the child that exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_while_driver_is_busy(), ::testing::ExitedWithCode(0), "driver turn finished");
}

}  // namespace
}  // namespace http_exit_test
