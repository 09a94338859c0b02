// The HTTP client against the loopback server.

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "ralo_runtime/tests/support/suspended.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string_view>
#include <thread>

namespace ralo_runtime {
namespace {

using namespace std::chrono_literals;
using ralo_test::LoopbackServer;
using ralo_test::Reply;

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Sends and reads the whole body; the status and body are returned.
std::pair<int, std::string> fetch(Request request) {
    return block_on([](Request req) -> Task<std::pair<int, std::string>> {
        auto response = co_await http_client().send(std::move(req));
        EXPECT_TRUE(response.has_value());
        auto body = co_await response->read_all();
        co_return std::pair<int, std::string>{response->status(), body.value_or("<cancelled>")};
    }(std::move(request)));
}

class HttpClientTest : public ::testing::Test {
protected:
    LoopbackServer server;
};

TEST_F(HttpClientTest, ChunksArriveOneByOneBeforeTheBodyEnds) {
    server.enqueue(Reply::sse({"data: one"}).stall().chunk("data: two\n\n"));
    block_on([](LoopbackServer& srv) -> Task<void> {
        auto response = co_await http_client().send(get(srv.url("/stream?x=1")));
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
        // The server is stalled after the first event: it must be readable now.
        auto first = co_await response->next_chunk();
        EXPECT_EQ(first->data, "data: one\n\n");
        EXPECT_FALSE(first->end);
        srv.release();
        auto second = co_await response->next_chunk();
        EXPECT_EQ(second->data, "data: two\n\n");
        auto end = co_await response->next_chunk();
        EXPECT_TRUE(end->end);
        // Reading past the end keeps answering end.
        EXPECT_TRUE((co_await response->next_chunk())->end);
    }(server));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/stream?x=1");
    EXPECT_EQ(server.requests()[0].method, "GET");
}

// A cancel while the server is silent ends the call at once, frees the
// connection, and the client goes on working. The latency from cancel() to
// the call's return is printed (measured, not asserted).
TEST_F(HttpClientTest, CancelDuringAStallEndsTheCallAndTheNextRequestWorks) {
    struct Case {
        const char* name;
        Reply reply;
        bool read_first_chunk;  // cancel while reading the body, else while waiting for the head
    };
    Case cases[] = {
        {"waiting for the head", Reply(200).stall_before_head().chunk("late"), false},
        {"reading the body", Reply(200).chunked().chunk("partial").stall().chunk("rest"), true},
    };
    std::size_t closed = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        CancellationToken token;
        std::atomic<int> parked{0};
        bool cancelled = false;
        std::chrono::steady_clock::time_point returned;
        std::thread caller([&] {
            block_on([](std::string url, CancellationToken tok, bool read_first, std::atomic<int>& parked_at,
                        bool& was_cancelled) -> Task<void> {
                if (!read_first) co_await ralo_runtime::testing::count_once_suspended(parked_at);
                auto response = co_await http_client().send(get(url), tok);
                if (!response) {
                    was_cancelled = true;
                    co_return;
                }
                EXPECT_EQ((co_await response->next_chunk(tok))->data, "partial");
                co_await ralo_runtime::testing::count_once_suspended(parked_at);
                was_cancelled = !(co_await response->next_chunk(tok)).has_value();
                // Every later read of a cancelled response reports the cancel too.
                EXPECT_FALSE((co_await response->next_chunk()).has_value());
            }(server.url("/stall"), token, c.read_first_chunk, parked, cancelled));
            returned = std::chrono::steady_clock::now();
        });
        // The call waits (for the head, or for more body) before the cancel.
        ASSERT_TRUE(server.wait_until([&] { return parked.load() == 1 && server.requests().size() == closed + 1; }));
        const auto cancelled_at = std::chrono::steady_clock::now();
        token.cancel();
        caller.join();
        EXPECT_TRUE(cancelled);
        const auto latency = std::chrono::duration<double, std::milli>(returned - cancelled_at).count();
        std::cout << "[ measure  ] cancel latency " << c.name << " (cancel -> call returns): " << latency
                  << " ms" << std::endl;
        // The transfer was removed: the server sees its connection closed.
        ++closed;
        EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == closed; }));
    }
    server.enqueue(Reply::text(200, "fine"));
    EXPECT_EQ(fetch(get(server.url("/after"))), (std::pair<int, std::string>{200, "fine"}));
}

// A silent call must not hold up a second call to the same plain-HTTP
// origin: each gets its own connection at once (two model calls to one local
// server run side by side).
TEST_F(HttpClientTest, AStalledCallDoesNotHoldUpAnotherToTheSameOrigin) {
    server.enqueue(Reply(200).stall_before_head().chunk("late"));
    server.enqueue(Reply::text(200, "fine"));
    std::thread first([&] { EXPECT_EQ(fetch(get(server.url("/slow"))).second, "late"); });
    ASSERT_TRUE(server.wait_until([&] { return server.requests().size() == 1; }));
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        EXPECT_EQ(fetch(get(server.url("/quick"))), (std::pair<int, std::string>{200, "fine"}));
        second_done = true;
    });
    EXPECT_TRUE(server.wait_until([&] { return second_done.load(); }, 5s));
    server.release();
    first.join();
    second.join();
}

TEST_F(HttpClientTest, TokenCancelledBeforeSendingSendsNothing) {
    CancellationToken token;
    token.cancel();
    auto response = block_on(http_client().send(get(server.url("/")), token));
    EXPECT_FALSE(response.has_value());
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, HeadersAreSentInOrderAndRepeatedNamesTwice) {
    server.enqueue(Reply::text(200, "ok"));
    Request r = get(server.url("/h"));
    r.headers = {{"X-Twice", "one"}, {"X-Middle", "m"}, {"x-twice", "two"}, {"X-Empty", ""}, {"X-Blank", "  "}};
    EXPECT_EQ(fetch(r).first, 200);
    const auto rec = server.requests().at(0);
    EXPECT_EQ(rec.header_values("x-twice"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(rec.header("x-empty"), "");
    EXPECT_EQ(rec.header("x-blank"), "");
    std::vector<std::string> custom;
    for (const auto& [name, value] : rec.headers) {
        if (name.starts_with("X-") || name.starts_with("x-")) custom.push_back(name + "=" + value);
    }
    EXPECT_EQ(custom, (std::vector<std::string>{"X-Twice=one", "X-Middle=m", "x-twice=two", "X-Empty=", "X-Blank="}));
}

TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
    const std::string secret = "sk-live-abcdef";
    const Header bad[] = {
        {"authorization", "Bearer " + secret + "\r\nX-Injected: yes"},
        {"x-api-key", secret + "\n"},
        {"x-api-key", secret + std::string(1, '\0') + "tail"},
        {"x-bad\r\nname", secret},
    };
    for (const auto& h : bad) {
        Request r = get(server.url("/inject"));
        r.headers = {{"accept", "*/*"}, h};
        try {
            block_on(http_client().send(std::move(r)));
            ADD_FAILURE() << "header was not refused";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, ErrorStatusWithHeadersIsReadable) {
    server.enqueue(Reply::json(429, R"({"error":"rate limited"})")
                       .header("retry-after", "30")
                       .header("anthropic-ratelimit-unified-reset", "1700000000"));
    block_on([](std::string url) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        EXPECT_EQ(response->status(), 429);
        EXPECT_EQ(response->reason(), "Too Many Requests");
        EXPECT_EQ(response->header("Retry-After"), "30");
        EXPECT_EQ(response->header("anthropic-ratelimit-unified-reset"), "1700000000");
        EXPECT_EQ(co_await response->read_all(), R"({"error":"rate limited"})");
    }(server.url("/limited")));
}

TEST_F(HttpClientTest, EmptyBodiesEndAtOnce) {
    server.enqueue(Reply(204));
    server.enqueue(Reply::text(200, "not sent for HEAD"));
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        Request r = get(server.url("/empty"));
        r.method = method;
        block_on([](Request req) -> Task<void> {
            auto response = co_await http_client().send(std::move(req));
            EXPECT_TRUE((co_await response->next_chunk())->end);
        }(std::move(r)));
    }
    EXPECT_EQ(server.requests().at(1).method, "HEAD");
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    server.enqueue(Reply::text(200, "first"));
    server.enqueue(Reply::sse({"data: x"}));
    EXPECT_EQ(fetch(get(server.url("/1"))).second, "first");
    EXPECT_EQ(fetch(get(server.url("/2"))).second, "data: x\n\n");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST_F(HttpClientTest, BytesBodyIsSentAsGivenWithoutAddedHeaders) {
    server.enqueue(Reply::text(201, "made"));
    Request r = get(server.url("/v1/things"));
    r.method = "POST";
    r.headers = {{"content-type", "application/json"}};
    r.body = std::string(R"({"a":1})");
    EXPECT_EQ(fetch(r), (std::pair<int, std::string>{201, "made"}));

    server.enqueue(Reply::text(200, "no type"));
    Request plain = get(server.url("/plain"));
    plain.method = "PUT";
    plain.body = std::string(3000, 'x');
    EXPECT_EQ(fetch(plain).first, 200);

    // Bytes the caller keeps (to build its next body in): sent as they are,
    // and none is an empty body.
    const auto kept_bytes = std::make_shared<const std::string>(std::string(70000, 'k'));
    for (const auto& kept : {kept_bytes, std::shared_ptr<const std::string>()}) {
        server.enqueue(Reply::text(200, "kept"));
        Request r2 = get(server.url("/kept"));
        r2.method = "POST";
        r2.body = kept;
        EXPECT_EQ(fetch(r2).first, 200);
    }

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].body, std::string(70000, 'k'));
    EXPECT_EQ(*kept_bytes, std::string(70000, 'k'));
    EXPECT_EQ(reqs[3].method, "POST");
    EXPECT_EQ(reqs[3].body, "");
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header_values("content-type"), (std::vector<std::string>{"application/json"}));
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, std::string(3000, 'x'));
    // The library adds neither a form content type nor a 100-continue handshake.
    EXPECT_FALSE(reqs[1].header("content-type"));
    EXPECT_FALSE(reqs[1].header("expect"));
}

TEST_F(HttpClientTest, HandlerAnswersFromTheWholeRequest) {
    server.set_handler([](const ralo_test::RecordedRequest& req) {
        return Reply::text(200, req.method + " " + req.target + " " + req.body);
    });
    Request r = get(server.url("/echo?q=1"));
    r.method = "POST";
    r.body = std::string("payload");
    EXPECT_EQ(fetch(r).second, "POST /echo?q=1 payload");
}

// The caller keeps writing the request body while the response is read.
TEST_F(HttpClientTest, StreamingChunkedUploadWhileReadingTheResponse) {
    server.enqueue(Reply(200)
                       .chunked()
                       .before_request_body()
                       .chunk("ready\n")
                       .await_request_body()
                       .chunk("bye\n"));
    block_on([](LoopbackServer& srv) -> Task<void> {
        auto [writer, body] = streaming_body();
        Request r = get(srv.url("/upload"));
        r.method = "POST";
        r.headers = {{"content-type", "application/octet-stream"}};
        r.body = std::move(body);
        EXPECT_TRUE(writer.write("hello "));
        auto response = co_await http_client().send(std::move(r));
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ((co_await response->next_chunk())->data, "ready\n");
        // The first part reached the server while the body is still open.
        EXPECT_TRUE(srv.wait_until([&] {
            auto reqs = srv.requests();
            return reqs.size() == 1 && reqs[0].body == "hello ";
        }));
        EXPECT_FALSE(srv.requests()[0].complete);
        EXPECT_TRUE(writer.write("world"));
        writer.finish();
        EXPECT_FALSE(writer.write("late"));
        EXPECT_EQ((co_await response->next_chunk())->data, "bye\n");
        EXPECT_TRUE((co_await response->next_chunk())->end);
    }(server));
    const auto rec = server.requests().at(0);
    EXPECT_TRUE(rec.chunked);
    EXPECT_TRUE(rec.complete);
    EXPECT_EQ(rec.body, "hello world");
}

TEST_F(HttpClientTest, BodyFailuresAndLimitsAreErrors) {
    // The server closes in the middle of the body.
    server.enqueue(Reply(200).chunk("0123456789").close().chunk("never"));
    block_on([](std::string url) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        EXPECT_EQ(response->status(), 200);
        std::string got;
        try {
            for (;;) {
                auto chunk = co_await response->next_chunk();
                EXPECT_FALSE(chunk->end) << "a cut body must not read as complete";
                if (chunk->end) break;
                got += chunk->data;
            }
        } catch (const Error& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_EQ(got, "0123456789");
    }(server.url("/cut")));

    // A whole-body read with a cap.
    server.enqueue(Reply::text(200, std::string(100, 'a')));
    block_on([](std::string url) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        EXPECT_THROW(co_await response->read_all({}, 99), Error);
    }(server.url("/big")));
    server.enqueue(Reply::text(200, std::string(100, 'a')));
    block_on([](std::string url) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        EXPECT_EQ((co_await response->read_all({}, 100))->size(), 100u);
    }(server.url("/exact")));
}

// A body read that failed at its size cap stays failed: later reads report
// the error at once, also when data was still queued and the server has gone
// silent (the stopped transfer sends nothing more).
TEST_F(HttpClientTest, ReadsAfterTheSizeCapReportItsErrorAtOnce) {
    server.enqueue(Reply(200).chunked().chunk(std::string(64, 'a')).chunk(std::string(64, 'b')).stall());
    const auto outcome = block_on([](std::string url) -> Task<std::optional<std::string>> {
        auto response = co_await http_client().send(get(url));
        std::string first;
        try {
            co_await response->read_all({}, 10);
        } catch (const Error& e) {
            first = e.what();
        }
        EXPECT_EQ(first, "response body is larger than 10 bytes");
        // A hang is the fault; the limit only turns it into a report.
        auto later = [](std::shared_ptr<Response> r) -> Task<std::string> {
            try {
                auto chunk = co_await r->next_chunk();
                co_return chunk ? "chunk of " + std::to_string(chunk->data.size()) : "cancelled";
            } catch (const Error& e) {
                co_return e.what();
            }
        };
        auto shared = std::make_shared<Response>(std::move(*response));
        co_return co_await with_timeout(20s, later(shared));
    }(server.url("/capped")));
    EXPECT_EQ(outcome, std::optional<std::string>("response body is larger than 10 bytes"));
    server.release();
}

// Requests that must not go out: a URL that libcurl would cut at a NUL or
// send as plain http for want of a scheme, and time limits that leave no
// time. Each is refused before anything reaches the server.
TEST_F(HttpClientTest, UnsafeUrlsAndNoTimeLimitsAreRefusedBeforeSending) {
    const std::string base = server.url("");
    const std::string authority = base.substr(std::string("http://").size());
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::chrono::milliseconds> timeout;
        std::string message;
    };
    const std::string bad_url = "invalid URL: it must start with http:// or https://";
    const Case cases[] = {
        {"NUL inside the path", base + std::string("/x\0y", 4), {}, "invalid URL: it contains a control character"},
        {"line break", base + "/x\r\nHost: elsewhere", {}, "invalid URL: it contains a control character"},
        {"no scheme", authority + "/", {}, bad_url},
        {"no scheme, key in query", authority + "/v1?key=sk-secret", {}, bad_url},
        {"scheme without slashes", "http:" + authority + "/", {}, bad_url},
        {"other scheme", "ftp://" + authority + "/", {}, bad_url},
        {"blank before scheme", " " + base + "/", {}, bad_url},
        {"zero time limit", base + "/slow", std::chrono::milliseconds(0), "request timed out: its time limit is 0 ms"},
        {"negative time limit", base + "/slow", std::chrono::milliseconds(-5),
         "request timed out: its time limit is -5 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = get(c.url);
        r.timeout = c.timeout;
        try {
            auto sent = block_on(with_timeout(20s, http_client().send(std::move(r))));
            ADD_FAILURE() << (sent ? "sent" : "hung");
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // The scheme is matched in any case.
    server.enqueue(Reply::text(200, "fine"));
    EXPECT_EQ(fetch(get("HTTP://" + authority + "/upper")), (std::pair<int, std::string>{200, "fine"}));
}

// A reader that falls behind pauses the download instead of buffering it
// all; the body still arrives whole and in order.
TEST_F(HttpClientTest, LargeBodyReadLateArrivesWhole) {
    std::string big(12u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    server.enqueue(Reply(200).chunk(big.substr(0, big.size() / 2)).chunk(big.substr(big.size() / 2)));
    block_on([](std::string url, std::string expected) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        co_await sleep_for(200ms);  // the driver fills its buffer and pauses meanwhile
        auto body = co_await response->read_all();
        EXPECT_EQ(body->size(), expected.size());
        EXPECT_TRUE(*body == expected);
    }(server.url("/big"), big));
}

TEST_F(HttpClientTest, DroppingAResponseStopsItsTransfer) {
    server.enqueue(Reply(200).chunked().chunk("head").stall().chunk("tail"));
    block_on([](std::string url) -> Task<void> {
        auto response = co_await http_client().send(get(url));
        EXPECT_EQ((co_await response->next_chunk())->data, "head");
    }(server.url("/drop")));
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
}

TEST_F(HttpClientTest, TransportFailuresAndRedirects) {
    // A port nobody listens on: bound and never listened on, so connections
    // are refused, and held until the attempt is over, so that no server of
    // a test running beside this one can take it meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    try {
        block_on(http_client().send(get(dead)));
        ADD_FAILURE() << "connection to a closed port succeeded";
    } catch (const Error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
    ::close(fd);
    EXPECT_THROW(block_on(http_client().send(get("not a url"))), Error);
    // A request may set an overall limit; there is none by default.
    server.enqueue(Reply(200).stall_before_head());
    Request limited = get(server.url("/slow"));
    limited.timeout = 50ms;
    EXPECT_THROW(block_on(http_client().send(limited)), Error);
    EXPECT_THROW(block_on(http_client().send(get("file:///etc/passwd"))), Error);

    // Redirects are answers, not followed. (Only the targets are counted: the
    // server may record the timed-out "/slow" request late.)
    server.enqueue(Reply(302).header("location", server.url("/elsewhere")).chunk("moved"));
    EXPECT_EQ(fetch(get(server.url("/from"))), (std::pair<int, std::string>{302, "moved"}));
    const auto seen = server.requests();
    const auto sent_to = [&](std::string_view target) {
        return std::count_if(seen.begin(), seen.end(), [&](const ralo_test::RecordedRequest& r) { return r.target == target; });
    };
    EXPECT_EQ(sent_to("/from"), 1);
    EXPECT_EQ(sent_to("/elsewhere"), 0);
}

}  // namespace
}  // namespace ralo_runtime

namespace ralo_runtime {
namespace {

// The version an HTTP/1.1 server's answer came over, or the error's text.
std::string h1_test_version_of(const std::string& u, std::optional<HttpVersion> wanted) {
    try {
        return block_on([](std::string u, std::optional<HttpVersion> wanted) -> Task<std::string> {
            Request r;
            r.url = std::move(u);
            r.http_version = wanted;
            auto response = co_await http_client().send(std::move(r));
            (void)co_await response->read_all();
            co_return response->http_version() == HttpVersion::Http1_1 ? "1.1" : "other";
        }(u, wanted));
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(HttpClientVersion, AnswersTellTheirVersionAndOnlyOneOrTwoCanBeForced) {
    ralo_test::LoopbackServer server;
    server.set_handler([](const ralo_test::RecordedRequest&) { return ralo_test::Reply::text(200, "ok"); });
    struct Case {
        std::optional<HttpVersion> wanted;
        const char* result;
    };
    const Case cases[] = {
        {std::nullopt, "1.1"},
        {HttpVersion::Http1_1, "1.1"},
        // Asked for without TLS, HTTP/2 falls back to what the server speaks.
        {HttpVersion::Http2, "1.1"},
        {HttpVersion::Http1_0, "error: unsupported HTTP version requested: only HTTP/1.1 or HTTP/2 can be forced"},
        {HttpVersion::Http3, "error: unsupported HTTP version requested: only HTTP/1.1 or HTTP/2 can be forced"},
    };
    for (const auto& c : cases) EXPECT_EQ(h1_test_version_of(server.url("/v"), c.wanted), c.result);
    EXPECT_EQ(server.requests().size(), 3U);  // the refused ones sent nothing
}

}  // namespace
}  // namespace ralo_runtime
