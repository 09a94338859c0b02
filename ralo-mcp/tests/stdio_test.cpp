// The stdio transport against small scripted servers: a request cancelled
// while its line is still being written, and lines from the server that are
// not valid JSON.

#include "ralo_mcp/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mcp_test_support.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

namespace mcp_stdio_test {
namespace {

namespace rj = ralo_runtime::json;
using ralo_mcp::client::Json;
using ralo_mcp::client::Session;
using ralo_runtime::Task;

// Waits for the file "go" beside it before reading anything, so the client's
// first line fills the pipe and its write is still going on when the test
// cancels it. Every line is answered: a line that is not JSON with an error
// naming the last id it contains (a cut line glued to the next one shows up
// that way), a good one with its method and the byte count of its params.
constexpr const char* kSlowReaderScript = R"PY(
import json, os, re, sys, time
here = os.path.dirname(os.path.abspath(__file__))
while not os.path.exists(os.path.join(here, "go")):
    time.sleep(0.01)
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        ids = re.findall(r'"id":(\d+)', line)
        if ids:
            sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": int(ids[-1]),
                                         "error": {"code": -32700, "message": "garbled line"}}) + "\n")
            sys.stdout.flush()
        continue
    size = len(json.dumps(msg.get("params")))
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"],
                                 "result": {"method": msg["method"], "size": size}}) + "\n")
    sys.stdout.flush()
)PY";

// Before each answer writes the lines the request's params name, then the
// answer itself.
constexpr const char* kNoisyScript = R"PY(
import json, sys
for line in sys.stdin:
    msg = json.loads(line)
    for noise in (msg.get("params") or {}).get("noise", []):
        sys.stdout.write(noise + "\n")
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"method": msg["method"]}}) + "\n")
    sys.stdout.flush()
)PY";

struct ScriptedServer {
    ralo_mcp::testing::TempDirs dirs;
    std::filesystem::path script;

    explicit ScriptedServer(const char* text) : script(dirs.root.path() / "server.py") {
        ralo_mcp::testing::write_text_file(script, text);
    }

    std::unique_ptr<Session> start() const {
        ralo_runtime::Command command("/usr/bin/python3");
        command.arg(script.string())
            .stdin_to(ralo_runtime::Stdio::pipe)
            .stdout_to(ralo_runtime::Stdio::pipe)
            .stderr_to(ralo_runtime::Stdio::inherit)
            .process_group()
            .kill_on_drop();
        return std::make_unique<Session>(ralo_mcp::client::stdio_transport(command.spawn()));
    }

    void let_go() const { ralo_mcp::testing::write_text_file(dirs.root.path() / "go", ""); }
};

// Runs `task` on the runtime, bounded so that a fault shows as a failure
// rather than a hung test.
template <class T>
T stdio_run(Task<T> task) {
    auto bounded = ralo_runtime::block_on(ralo_runtime::with_timeout(std::chrono::seconds(20), std::move(task)));
    if (!bounded) throw ralo_runtime::Error("test step timed out");
    return std::move(*bounded);
}

Task<Json> stdio_request(Session* session, std::string method, Json params) {
    co_return co_await session->request(std::move(method), std::move(params));
}

Task<bool> stdio_cancelled_request(Session* session, Json params, ralo_runtime::CancellationToken token) {
    auto request = stdio_request(session, "big", std::move(params));
    auto raced = co_await ralo_runtime::race(token, std::move(request));
    co_return !raced.has_value();
}

Task<bool> stdio_close(Session* session) {
    co_await session->close();
    co_return true;
}

// Params whose line is `size` bytes of `fill` and more.
Json stdio_big_params(std::size_t size, char fill) {
    Json big = Json::object();
    big["blob"] = std::string(size, fill);
    return big;
}

// Cancels `token` from another thread after `delay`.
std::thread stdio_cancel_later(ralo_runtime::CancellationToken token, std::chrono::microseconds delay) {
    return std::thread([token, delay] {
        std::this_thread::sleep_for(delay);
        token.cancel();
    });
}

TEST(McpStdio, CancelDuringAWriteLeavesNoCutLine) {
    ScriptedServer server(kSlowReaderScript);
    auto session = server.start();
    // Far more than a pipe holds, so the write waits for the server.
    ralo_runtime::CancellationToken token;
    std::thread canceller = stdio_cancel_later(token, std::chrono::milliseconds(100));
    // The cancel ends the request although the server still reads nothing.
    const bool cancelled =
        stdio_run(stdio_cancelled_request(session.get(), stdio_big_params(std::size_t{1} << 20, 'x'), token));
    canceller.join();
    ASSERT_TRUE(cancelled);

    server.let_go();
    Json small = Json::object();
    small["n"] = 1;
    const Json reply = stdio_run(stdio_request(session.get(), "small", std::move(small)));
    EXPECT_EQ(rj::to_compact(reply), R"({"method":"small","size":8})");
    // The cancelled request's line reached the server whole as well: a second
    // request still gets its own answer after the stale one is passed over.
    const Json again = stdio_run(stdio_request(session.get(), "again", nullptr));
    EXPECT_EQ(rj::to_compact(again), R"({"method":"again","size":4})");
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

TEST(McpStdio, CancelsAtShiftingMomentsKeepTheSessionUsable) {
    ScriptedServer server(kSlowReaderScript);
    server.let_go();  // the server reads all along
    auto session = server.start();
    for (int round = 0; round < 24; ++round) {
        ralo_runtime::CancellationToken token;
        std::thread canceller = stdio_cancel_later(token, std::chrono::microseconds((round % 8) * 150));
        stdio_run(stdio_cancelled_request(
            session.get(), stdio_big_params(std::size_t{256} << 10, static_cast<char>('a' + round % 26)), token));
        canceller.join();
        Json small = Json::object();
        small["n"] = round % 10;
        const Json reply = stdio_run(stdio_request(session.get(), "small", std::move(small)));
        EXPECT_EQ(rj::to_compact(reply), R"({"method":"small","size":8})") << "round " << round;
    }
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

TEST(McpStdio, CloseEndsAWriteTheServerNeverReads) {
    ScriptedServer server(kSlowReaderScript);  // never let go
    auto session = server.start();
    ralo_runtime::CancellationToken token;
    std::thread canceller = stdio_cancel_later(token, std::chrono::milliseconds(50));
    EXPECT_TRUE(
        stdio_run(stdio_cancelled_request(session.get(), stdio_big_params(std::size_t{1} << 20, 'y'), token)));
    canceller.join();
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
    // After the close nothing more is sent.
    try {
        stdio_run(stdio_request(session.get(), "late", nullptr));
        ADD_FAILURE() << "a request after close succeeded";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "MCP server is closed");
    }
}

TEST(McpStdio, LinesThatAreNotJsonArePassedOver) {
    ScriptedServer server(kNoisyScript);
    auto session = server.start();
    struct Case {
        const char* noise;  // JSON array of the lines written before the answer
    };
    static constexpr Case kCases[] = {
        {R"(["{not json"])"},
        {R"(["[1,", "{\"jsonrpc\":\"2.0\",\"id\":"])"},
        {R"(["plain text", "   ", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}"])"},
        {R"(["{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}", "{\"a\":1"])"},
    };
    int n = 0;
    for (const auto& c : kCases) {
        Json params = Json::object();
        params["noise"] = rj::parse(c.noise);
        const std::string method = "m" + std::to_string(++n);
        const Json reply = stdio_run(stdio_request(session.get(), method, std::move(params)));
        EXPECT_EQ(rj::to_compact(reply), R"({"method":")" + method + R"("})") << c.noise;
    }
    // The bad lines are gone for good: a later request is answered too.
    const Json last = stdio_run(stdio_request(session.get(), "last", nullptr));
    EXPECT_EQ(rj::to_compact(last), R"({"method":"last"})");
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

}  // namespace
}  // namespace mcp_stdio_test
