#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ralo_mcp/client.hpp"
#include "ralo_mcp/http_link.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

namespace http_link_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp::client;
using ralo_runtime::Task;

// A server held in memory: each request gets the next event stream of
// `streams`; the requests and the waits of the transport are kept.
struct HeldServer {
    std::vector<std::vector<std::string>> streams;
    std::size_t next = 0;
    std::vector<ralo_runtime::Request> requests;
    std::vector<std::chrono::milliseconds> waits;

    HttpLink link() {
        HttpLink l;
        l.send = [this](ralo_runtime::Request request) { return answer(std::move(request)); };
        l.wait = [this](std::chrono::milliseconds wait) { return record_wait(wait); };
        return l;
    }

    Task<std::optional<HttpAnswer>> answer(ralo_runtime::Request request) {
        requests.push_back(std::move(request));
        if (next >= streams.size()) co_return held_answer(404, {}, {"gone"});
        ralo_runtime::Headers headers;
        headers.push_back({"content-type", "text/event-stream"});
        co_return held_answer(200, std::move(headers), streams[next++]);
    }

    Task<void> record_wait(std::chrono::milliseconds wait) {
        waits.push_back(wait);
        co_return;
    }
};

Json call(Transport& transport) {
    return ralo_runtime::block_on(
        transport.round_trip(rj::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"), 1));
}

constexpr const char* kAnswer = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";

// A stream closed before its answer is resumed after the wait the server
// asked for (a second when it named none, a minute at most), with the last
// event id it gave, pieces of the stream cut anywhere.
TEST(McpHttpLink, ResumeWaitsWhatTheServerAsked) {
    struct Case {
        const char* first;   // the stream closed early, cut in two at `cut`
        std::size_t cut;
        std::int64_t wait_ms;
        const char* last_event_id;
    };
    static constexpr Case kCases[] = {
        {"id: e-1\ndata:\n\n", 3, 1000, "e-1"},
        {"id: e-2\nretry: 5\ndata:\n\n", 12, 5, "e-2"},
        {"retry: 3600000\nid: e-3\n\n", 7, 60000, "e-3"},
        {"id: e-4\nretry: 70\n\nid: e-5\n\n", 20, 70, "e-5"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first);
        const std::string first = c.first;
        HeldServer server;
        server.streams = {{first.substr(0, c.cut), first.substr(c.cut)}, {kAnswer}};
        HttpSettings settings;
        settings.endpoint = "http://mcp.invalid/mcp";
        auto transport = http_transport(std::move(settings), server.link());
        EXPECT_EQ(rj::to_compact(call(*transport)), R"({"jsonrpc":"2.0","id":1,"result":{}})");
        ASSERT_EQ(server.waits.size(), 1u);
        EXPECT_EQ(server.waits[0].count(), c.wait_ms);
        ASSERT_EQ(server.requests.size(), 2u);
        EXPECT_EQ(server.requests[1].method, "GET");
        EXPECT_EQ(ralo_runtime::find_header(server.requests[1].headers, "last-event-id"), c.last_event_id);
    }
}

// A stream that keeps ending without anything new is given up after a few
// resumes, each after its wait.
TEST(McpHttpLink, IdleResumesEnd) {
    HeldServer server;
    server.streams.assign(20, {"id: same\nretry: 1\n\n"});
    HttpSettings settings;
    settings.endpoint = "http://mcp.invalid/mcp";
    auto transport = http_transport(std::move(settings), server.link());
    try {
        call(*transport);
        FAIL() << "no error";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.message(), "MCP server ended its event stream without a response 7 times");
    }
    EXPECT_EQ(server.waits.size(), 6u);
    EXPECT_EQ(server.requests.size(), 7u);
}

}  // namespace
}  // namespace http_link_test
