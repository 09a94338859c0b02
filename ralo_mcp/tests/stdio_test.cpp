// The stdio transport against small scripted servers: a request cancelled
// while its line is still being written, and lines from the server that are
// not valid JSON.

#include "ralo_mcp/client.hpp"
#include "ralo_mcp/stdio_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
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
// cancels it; meanwhile it marks a full pipe with the file "full". Every line
// is answered: a line that is not JSON with an error naming the last id it
// contains (a cut line glued to the next one shows up that way), a good one
// with its method and the byte count of its params.
constexpr const char* kSlowReaderScript = R"PY(
import array, fcntl, json, os, re, sys, termios, time
here = os.path.dirname(os.path.abspath(__file__))
capacity = fcntl.fcntl(0, fcntl.F_GETPIPE_SZ)
while not os.path.exists(os.path.join(here, "go")):
    queued = array.array("i", [0])
    fcntl.ioctl(0, termios.FIONREAD, queued)
    if queued[0] >= capacity:
        open(os.path.join(here, "full"), "a").close()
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

// Before each answer writes the raw lines the request's params give in hex
// ("ID" in them becomes the request's id), then a line of "big" bytes when
// given; answers only when "answer" is true.
constexpr const char* kRawLinesScript = R"PY(
import json, sys
for line in sys.stdin:
    msg = json.loads(line)
    p = msg.get("params") or {}
    for raw in p.get("lines", []):
        sys.stdout.buffer.write(bytes.fromhex(raw).replace(b"ID", str(msg["id"]).encode()) + b"\n")
    if "big" in p:
        sys.stdout.buffer.write(b"x" * p["big"] + b"\n")
    if p.get("answer", True):
        sys.stdout.buffer.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"method": msg["method"]}}).encode() + b"\n")
    sys.stdout.flush()
)PY";

// Starts a process in its own group that writes its pid and its leader's
// pid to files beside the script, answers one request, then ends the leader
// when "leader_exits" is given (the grandchild stays), or ignores standard
// input's end and SIGTERM.
constexpr const char* kGroupScript = R"PY(
import json, os, signal, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
tag = sys.argv[1]
signal.signal(signal.SIGTERM, signal.SIG_IGN)
kid = subprocess.Popen(["/bin/sleep", "60"])
with open(os.path.join(here, tag + ".pids.tmp"), "w") as f:
    f.write("%d %d" % (os.getpid(), kid.pid))
os.rename(os.path.join(here, tag + ".pids.tmp"), os.path.join(here, tag + ".pids"))
line = sys.stdin.readline()
msg = json.loads(line)
sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {}}) + "\n")
sys.stdout.flush()
if msg.get("params", {}).get("leader_exits"):
    os._exit(0)
while True:
    signal.pause()
)PY";

struct ScriptedServer {
    ralo_mcp::testing::TempDirs dirs;
    std::filesystem::path script;

    explicit ScriptedServer(const char* text) : script(dirs.root.path() / "server.py") {
        ralo_mcp::testing::write_text_file(script, text);
    }

    std::unique_ptr<Session> start(const std::string& arg = "") const {
        ralo_runtime::Command command("/usr/bin/python3");
        command.arg(script.string())
            .arg(arg)
            .stdin_to(ralo_runtime::Stdio::pipe)
            .stdout_to(ralo_runtime::Stdio::pipe)
            .stderr_to(ralo_runtime::Stdio::inherit)
            .process_group()
            .kill_on_drop();
        return std::make_unique<Session>(ralo_mcp::client::stdio_transport(command.spawn()));
    }

    void let_go() const { ralo_mcp::testing::write_text_file(dirs.root.path() / "go", ""); }
    // Waits (bounded) until the server has found its input pipe full: a
    // longer line's write waits for the server.
    bool pipe_filled() const {
        const auto full = dirs.root.path() / "full";
        for (int i = 0; i < 2000 && !std::filesystem::exists(full); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(full);
    }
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

// Cancels `token` from another thread once the server's input pipe is full,
// while the client's write of a longer line waits; `filled` tells whether it
// was.
std::thread stdio_cancel_when_full(const ScriptedServer& server, ralo_runtime::CancellationToken token, bool& filled) {
    return std::thread([&server, token, &filled] {
        filled = server.pipe_filled();
        token.cancel();
    });
}

TEST(McpStdio, CancelDuringAWriteLeavesNoCutLine) {
    ScriptedServer server(kSlowReaderScript);
    auto session = server.start();
    // Far more than a pipe holds, so the write waits for the server.
    ralo_runtime::CancellationToken token;
    bool filled = false;
    std::thread canceller = stdio_cancel_when_full(server, token, filled);
    // The cancel ends the request although the server still reads nothing.
    const bool cancelled =
        stdio_run(stdio_cancelled_request(session.get(), stdio_big_params(std::size_t{1} << 20, 'x'), token));
    canceller.join();
    ASSERT_TRUE(filled) << "the write never filled the pipe";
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
    bool filled = false;
    std::thread canceller = stdio_cancel_when_full(server, token, filled);
    EXPECT_TRUE(
        stdio_run(stdio_cancelled_request(session.get(), stdio_big_params(std::size_t{1} << 20, 'y'), token)));
    canceller.join();
    EXPECT_TRUE(filled) << "the write never filled the pipe";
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

std::string stdio_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// A message whose "result" nests `depth` arrays, with the "id" member before
// or after it.
std::string stdio_deep(std::string_view head, int depth, std::string_view tail) {
    return std::string(head) + std::string(depth, '[') + std::string(depth, ']') + std::string(tail);
}

// What a request met by `lines` before its answer ends with: its answer's
// method, or the error's message.
std::string stdio_outcome(Session* session, const std::vector<std::string>& lines, bool answer) {
    Json params = Json::object();
    params["lines"] = Json::array();
    for (const auto& line : lines) params["lines"].push_back(stdio_hex(line));
    params["answer"] = answer;
    try {
        return stdio_run(stdio_request(session, "m", std::move(params))).at("method").get<std::string>();
    } catch (const ralo_runtime::Error& e) {
        return e.message();
    }
}

TEST(McpStdio, UnreadableMessagesFailTheirRequestAtOnce) {
    ScriptedServer server(kRawLinesScript);
    auto session = server.start();
    const std::string not_utf8 = "MCP server sent a message that is not valid UTF-8";
    const std::string too_deep = "MCP server sent a message nested too deeply";
    const std::string batch = "MCP server sent a JSON-RPC batch, which this client does not accept";
    struct Case {
        std::string line;  // "ID" stands for the request's id
        bool answer;       // the right answer follows the line
        std::string outcome;
    };
    const Case cases[] = {
        // The request's own answer, unreadable: it fails at once (no answer
        // follows, so waiting would last for good).
        {"{\"jsonrpc\":\"2.0\",\"id\":ID,\"result\":{\"t\":\"\xff\"}}", false, not_utf8},
        {"{\"jsonrpc\":\"2.0\",\"result\":{\"t\":\"\xc3\"},\"id\":ID}", false, not_utf8},
        {stdio_deep(R"({"jsonrpc":"2.0","id":ID,"result":)", 200, "}"), false, too_deep},
        {stdio_deep(R"({"jsonrpc":"2.0","result":)", 200, R"(,"id" : ID})"), false, too_deep},
        {R"([{"jsonrpc":"2.0","id":ID,"result":{}}])", false, batch},
        // Nothing names another addressee: it can only be the request's.
        {"{\"t\":\"\xff\"}", false, not_utf8},
        {stdio_deep(R"({"result":)", 200, "}"), false, too_deep},
        {"[]", false, batch},
        {R"([{"jsonrpc":"2.0","method":"n"},{"result":1}])", false, batch},
        // Meant for someone else: passed over, the answer still comes.
        {"{\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{\"t\":\"\xff\"}}", true, "m"},
        {stdio_deep(R"({"jsonrpc":"2.0","id":"srv-1","method":"x","params":)", 200, "}"), true, "m"},
        {stdio_deep(R"({"jsonrpc":"2.0","method":"notifications/message","params":)", 200, "}"), true, "m"},
        {stdio_deep(R"({"jsonrpc":"2.0","id":999,"result":)", 200, "}"), true, "m"},
        {R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":999,"result":{}}])", true, "m"},
        // Not JSON at all: passed over as before.
        {"{\"id\":ID,\"result\"", true, "m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stdio_outcome(session.get(), {c.line}, c.answer), c.outcome) << c.line.substr(0, 80);
    }
    // The session goes on after each of them.
    EXPECT_EQ(stdio_outcome(session.get(), {}, true), "m");
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

TEST(McpStdio, OversizedMessageBreaksTheSessionAndSaysWhy) {
    ScriptedServer server(kRawLinesScript);
    auto session = server.start();
    const std::string too_large = "message from MCP server is too large";
    // A line just past the limit, whole, with the answer right behind it.
    Json params = Json::object();
    params["big"] = ralo_mcp::client::kMaxMessageBytes + 1;
    try {
        stdio_run(stdio_request(session.get(), "m", std::move(params)));
        ADD_FAILURE() << "the oversized line was passed over";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), too_large);
    }
    ASSERT_TRUE(session->broken());
    EXPECT_EQ(session->broken()->message(), too_large);
    // The server is still there, but the stream cannot be followed any more:
    // later requests give the same reason, not a closed output.
    EXPECT_EQ(stdio_outcome(session.get(), {}, true), too_large);
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

TEST(McpStdio, ClosedOutputBreaksTheSession) {
    ScriptedServer server("import sys\nsys.stdin.readline()\n");
    auto session = server.start();
    EXPECT_EQ(stdio_outcome(session.get(), {}, true), "MCP server closed its output");
    ASSERT_TRUE(session->broken());
    EXPECT_EQ(session->broken()->message(), "MCP server closed its output");
    EXPECT_TRUE(stdio_run(stdio_close(session.get())));
}

// The pids of a kGroupScript server's leader and grandchild.
std::pair<pid_t, pid_t> stdio_group_pids(const ScriptedServer& server, const std::string& tag) {
    const auto path = server.dirs.root.path() / (tag + ".pids");
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(ralo_mcp::testing::read_text_file(path));
    pid_t leader = 0, kid = 0;
    in >> leader >> kid;
    return {leader, kid};
}

Task<Json> stdio_group_request(Session* session, bool leader_exits) {
    Json params = Json::object();
    params["leader_exits"] = leader_exits;
    co_return co_await session->request("hello", std::move(params));
}

TEST(McpStdio, EndingASessionEndsTheServersProcessGroup) {
    struct Case {
        bool leader_exits;  // the server ends first, leaving its child behind
        bool close;         // closed, or dropped without a close
    };
    static constexpr Case kCases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    ScriptedServer server(kGroupScript);
    int n = 0;
    for (const auto& c : kCases) {
        const std::string tag = "s" + std::to_string(++n);
        auto session = server.start(tag);
        stdio_run(stdio_group_request(session.get(), c.leader_exits));
        const auto [leader, kid] = stdio_group_pids(server, tag);
        ASSERT_GT(kid, 0);
        if (c.leader_exits) {
            ASSERT_TRUE(ralo_mcp::testing::process_ends_within(leader, std::chrono::seconds(10)));
        }
        if (c.close) {
            EXPECT_TRUE(stdio_run(stdio_close(session.get())));
        }
        session.reset();
        EXPECT_TRUE(ralo_mcp::testing::process_ends_within(leader, std::chrono::seconds(10))) << tag;
        EXPECT_TRUE(ralo_mcp::testing::process_ends_within(kid, std::chrono::seconds(10))) << tag;
    }
}

TEST(McpStdio, StoppingAllServersEndsThemAndTheirGroups) {
    ScriptedServer server(kGroupScript);
    auto first = server.start("a");
    auto second = server.start("b");
    stdio_run(stdio_group_request(first.get(), false));
    stdio_run(stdio_group_request(second.get(), false));
    const auto a = stdio_group_pids(server, "a");
    const auto b = stdio_group_pids(server, "b");
    // They ignore both the end of their input and SIGTERM.
    ralo_mcp::client::stop_stdio_servers();
    for (const pid_t pid : {a.first, a.second, b.first, b.second}) {
        EXPECT_TRUE(ralo_mcp::testing::process_ends_within(pid, std::chrono::seconds(10))) << pid;
    }
    // A server started afterwards does not get to run.
    auto late = server.start("c");
    ralo_mcp::client::allow_stdio_servers_for_testing();
    try {
        stdio_run(stdio_group_request(late.get(), false));
        ADD_FAILURE() << "a server started after the stop answered";
    } catch (const ralo_runtime::Error& e) {
        // Killed before or after it read the request.
        EXPECT_TRUE(e.message() == "MCP server closed its output" || e.message() == "send to MCP server")
            << e.message();
    }
    // The sessions still close as usual.
    for (Session* s : {first.get(), second.get(), late.get()}) EXPECT_TRUE(stdio_run(stdio_close(s)));
}

}  // namespace
}  // namespace mcp_stdio_test
