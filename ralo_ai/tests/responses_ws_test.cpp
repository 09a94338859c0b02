// Responses calls over a WebSocket against a loopback server: continuation
// across turns, the resend when the server forgot the previous response,
// falling back to server-sent events only before the reply started, the
// strict checks of the upgrade answer, and the socket cache under a driven
// clock.

#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/openai_responses_ws.hpp"
#include "ralo_ai/stream.hpp"
#include "ledgers.hpp"
#include "stream_events.hpp"
#include "ws_test_server.hpp"

#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ralo_ai::stream {
namespace responses_ws_test {

using api::openai_responses::WebSocketFailure;
using types::Json;
using V = std::vector<std::string>;
using ws_testing::WsAnswer;
using ws_testing::WsTestServer;

// A reply of one tool call (turn 1) or of one text (later turns).
std::vector<std::string> tool_turn(const std::string& id) {
    // The raw strings are closed and reopened around the id, which goes into both the created and
    // the completed event. The call's own ids are fixed, so tests can answer it as call_1|fc_1
    // whatever the response id is.
    return {
        R"({"type":"response.created","response":{"id":")" + id + R"("}})",
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls"}})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls","arguments":"{}"}})",
        R"({"type":"response.completed","response":{"id":")" + id + R"(","status":"completed"}})",
    };
}
// The id is the only part that varies, which lets a test tell from the final message which of
// several queued replies was used.
std::vector<std::string> text_turn(const std::string& id) {
    return {
        R"({"type":"response.created","response":{"id":")" + id + R"("}})",
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_2"}})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"ok"})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_2"}})",
        R"({"type":"response.completed","response":{"id":")" + id + R"(","status":"completed"}})",
    };
}

// Takes the provider "openai", unlike the default used by the tests over server-sent events.
model::Model ws_model(const std::string& base) {
    auto m = testing::completions_model(base, "openai");
    m.api = "openai-responses";
    return m;
}

// Leaves the transport unset, and with that a socket is tried first. Sockets and the choice to
// stay on server-sent events are remembered by session between calls, so each test needs a session
// name of its own.
StreamOptions ws_options(const std::string& session) {
    StreamOptions o;
    o.credential = ResolvedCredential{"sk-ws-" + session, false};
    o.session_id = session;
    return o;
}

// Holds exactly one message, so a full first request has one input item; the resend test tells its
// turns apart by that count.
types::Context first_context() {
    types::Context ctx;
    ctx.system_prompt = "S";
    ctx.messages.push_back(types::UserMessage{types::UserContent("List"), 1});
    ctx.tools.push_back({"ls", "List", Json::object({{"type", "object"}})});
    return ctx;
}

Json frame_json(const std::string& frame) { return ralo_runtime::json::parse(frame); }

// The call; when `vouched`, as a request builder makes it: one lineage
// vouching for all the messages, the context shared with the call.
event::EventStream call(const model::Model& model, const types::Context& ctx, StreamOptions options, bool vouched) {
    if (!vouched) return stream_simple(model, ctx, options);
    // The ledger is set on a copy, so the caller's context stays without one. The same object must
    // be put into the options and passed to the call, because the ledger vouches for the messages
    // of that object.
    auto shared = std::make_shared<types::Context>(ctx);
    shared->ledger.set(test_messages::ledger_of(shared->messages, 7));
    options.shared_context = shared;
    return stream_simple(model, *shared, options);
}

// With and without the builder's ledger: the continuation read from it
// sends what the whole comparison sends.
class ResponsesWebSocketLedger : public ::testing::TestWithParam<bool> {};

TEST_P(ResponsesWebSocketLedger, TwoTurnsContinueOnOneSocket) {
    // The reply depends on how the client asks: only a frame with previous_response_id gets the
    // text. If the client failed to continue, the second call would receive the tool call again
    // and the check of its lines would fail.
    WsTestServer server([](const std::string& frame, std::size_t) {
        const bool continued = frame_json(frame).contains("previous_response_id");
        return WsAnswer{continued ? text_turn("resp_2") : tool_turn("resp_1"), std::nullopt};
    });
    const auto model = ws_model(server.url("/v1"));
    auto ctx = first_context();
    // The two runs of this test use different sessions, so the second cannot pick up anything the
    // first left behind.
    const auto options = ws_options(GetParam() ? "two-turns-vouched" : "two-turns");
    const auto first = testing::collect(call(model, ctx, options, GetParam()));
    EXPECT_EQ(first.lines.back(), "done toolUse");
    // Continuing depends on this: the new context must repeat what was sent and received before,
    // and only what comes after that is new.
    ctx.messages.push_back(*first.final);
    types::ToolResultMessage result;
    result.tool_call_id = "call_1|fc_1";
    result.tool_name = "ls";
    result.content = {types::ContentBlock::text("a.cpp")};
    ctx.messages.push_back(std::move(result));
    const auto second = testing::collect(call(model, ctx, options, GetParam()));
    EXPECT_EQ(second.lines, (V{"start", "text_start 0", "text_delta 0 ok", "text_end 0 ok", "done stop"}));

    // Both turns went over one socket, so the first call gave it back in a state fit for reuse.
    EXPECT_EQ(server.connections(), 1u);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 2u);
    const Json f1 = frame_json(frames[0]);
    // A frame names its kind in "type" and has no "stream" key, which the POST body does carry.
    EXPECT_EQ(f1["type"], "response.create");
    EXPECT_FALSE(f1.contains("stream"));
    const Json f2 = frame_json(frames[1]);
    EXPECT_EQ(f2["previous_response_id"], "resp_1");
    // Of the three input items only the tool result is sent. The user message and the function
    // call are covered by resp_1.
    EXPECT_EQ(ralo_runtime::json::to_compact(f2["input"]),
              R"([{"type":"function_call_output","call_id":"call_1","output":"a.cpp"}])");
    const auto upgrade = server.upgrades().at(0);
    EXPECT_EQ(upgrade[boost::beast::http::field::authorization],
              GetParam() ? "Bearer sk-ws-two-turns-vouched" : "Bearer sk-ws-two-turns");
}

TEST_P(ResponsesWebSocketLedger, ForgottenResponseIsSentAgainInFull) {
    std::atomic<int> not_found{0};
    // Three frames are expected. The first has one input item and gets the tool call, the second
    // refers to resp_1 and is told that it is gone, and the third has three items and gets the
    // text.
    WsTestServer server([&](const std::string& frame, std::size_t) {
        if (frame_json(frame).contains("previous_response_id")) {
            ++not_found;
            return WsAnswer{{R"({"type":"error","error":{"code":"previous_response_not_found","message":"gone"}})"},
                            std::nullopt};
        }
        return WsAnswer{frame_json(frame)["input"].size() == 1 ? tool_turn("resp_1") : text_turn("resp_2"),
                        std::nullopt};
    });
    const auto model = ws_model(server.url("/v1"));
    auto ctx = first_context();
    const auto options = ws_options(GetParam() ? "resend-vouched" : "resend");
    const auto first = testing::collect(call(model, ctx, options, GetParam()));
    ctx.messages.push_back(*first.final);
    types::ToolResultMessage result;
    result.tool_call_id = "call_1|fc_1";
    result.tool_name = "ls";
    result.content = {types::ContentBlock::text("a.cpp")};
    ctx.messages.push_back(std::move(result));
    const auto second = testing::collect(call(model, ctx, options, GetParam()));
    // The server's error does not end the call; the caller sees an ordinary finish from the
    // resend.
    EXPECT_EQ(second.lines.back(), "done stop");
    // One refusal is enough: the resend must not refer to the lost response again.
    EXPECT_EQ(not_found.load(), 1);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_json(frames[1])["previous_response_id"], "resp_1");
    EXPECT_FALSE(frame_json(frames[2]).contains("previous_response_id"));
    // The full input is the user message, the function call and its output. The system prompt is
    // not an input item and does not count.
    EXPECT_EQ(frame_json(frames[2])["input"].size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Vouched, ResponsesWebSocketLedger, ::testing::Bool());

// The length is taken from the finished body, so the events have to be joined first. Each event
// ends with its blank line, and the connection is closed after the reply.
std::string sse_http_reply(const std::vector<std::string>& events) {
    std::string body;
    for (const auto& e : events) body += "data: " + e + "\n\n";
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\nconnection: close\r\n\r\n" + body;
}

TEST(ResponsesWebSocket, FallsBackToSseOnlyBeforeTheReplyStarted) {
    // Closed before any event: the same call goes over a POST, and the
    // session stays on server-sent events.
    {
        // Sends no event and closes with a code and a reason, so nothing has reached the caller
        // when the socket fails.
        WsTestServer server([](const std::string&, std::size_t) {
            return WsAnswer{{}, std::make_pair(std::uint16_t{1011}, std::string("overloaded"))};
        });
        // One reply for each of the two calls, with different ids to show which call got which.
        server.post_reply(sse_http_reply(text_turn("resp_sse")));
        server.post_reply(sse_http_reply(text_turn("resp_sse2")));
        const auto model = ws_model(server.url("/v1"));
        const auto options = ws_options("fallback");
        const auto r = testing::collect(stream_simple(model, first_context(), options));
        EXPECT_EQ(r.lines.back(), "done stop");
        EXPECT_EQ(r.final->response_id, "resp_sse");
        // The same session calls again, and the earlier failure is remembered: this call goes
        // straight to a POST.
        const auto again = testing::collect(stream_simple(model, first_context(), options));
        EXPECT_EQ(again.final->response_id, "resp_sse2");
        EXPECT_EQ(server.frames().size(), 1u);  // the second call tried no socket
    }
    // Closed after the first event: no fallback.
    {
        // The code 1000 means a normal closure, but the response was not completed, so the call
        // still fails. The caller has already seen "start", and a second attempt would begin the
        // reply anew.
        WsTestServer server([](const std::string&, std::size_t) {
            return WsAnswer{{R"({"type":"response.created","response":{"id":"r"}})"},
                            std::make_pair(std::uint16_t{1000}, std::string("bye"))};
        });
        const auto r = testing::collect(stream_simple(ws_model(server.url("/v1")), first_context(), ws_options("late")));
        EXPECT_EQ(r.lines, (V{"start", "error error WebSocket stream failed: WebSocket closed before response "
                                       "completion: 1000 bye"}));
    }
    // A refused upgrade falls back; an upgrade answered wrongly does not.
    {
        WsTestServer server([](const std::string&, std::size_t) { return WsAnswer{}; });
        // The first call meets the 426 and then uses the POST reply. The second meets the 101 with
        // a wrong accept value.
        server.raw_reply("HTTP/1.1 426 Upgrade Required\r\ncontent-length: 4\r\nconnection: close\r\n\r\nnope");
        server.post_reply(sse_http_reply(text_turn("resp_after_426")));
        server.raw_reply(
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
            "sec-websocket-accept: wrong\r\n\r\n");
        const auto model = ws_model(server.url("/v1"));
        StreamOptions no_session = ws_options("x");
        // Without a session the fallback of the first call is not remembered. With one, the second
        // call would go straight to a POST and not see the faulty upgrade answer.
        no_session.session_id.reset();
        const auto refused = testing::collect(stream_simple(model, first_context(), no_session));
        EXPECT_EQ(refused.final->response_id, "resp_after_426");
        const auto wrong = testing::collect(stream_simple(model, first_context(), no_session));
        // A server that claims to switch protocols but fails the check ends the call with an
        // error, unlike the plain refusal above, which is a reason to fall back.
        EXPECT_EQ(wrong.lines.back(),
                  "error error WebSocket stream failed: The server returned an invalid WebSocket upgrade. Use a "
                  "server and proxy that support the standard WebSocket handshake");
    }
}

// A server that takes the frame and never answers: cancelling from another
// thread ends the call as aborted, never as a fallback to a POST.
TEST(ResponsesWebSocket, CancelWhileWaitingIsAnAbortNotAFallback) {
    // An empty answer means no event and no close, which leaves the call waiting for the reply.
    WsTestServer server([](const std::string&, std::size_t) { return WsAnswer{}; });
    // Queued so that a wrong fallback would succeed and show itself in the last line and in the
    // number of requests.
    server.post_reply(sse_http_reply(text_turn("must_not_be_used")));
    auto options = ws_options("cancel");
    std::thread canceller([&] {
        // Waits until the server has the frame, so that the cancel comes during the wait for the
        // reply and not while connecting. The wait is bounded at 400 times 5 milliseconds, about
        // two seconds, after which it cancels anyway.
        for (int i = 0; i < 400 && server.frames().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        options.cancel_token.cancel();
    });
    const auto r = testing::collect(stream_simple(ws_model(server.url("/v1")), first_context(), options));
    // The thread uses options and server by reference, so it has to end before they do; destroying
    // a thread that is still joinable would also terminate the program.
    canceller.join();
    EXPECT_EQ(r.lines.back(), "error aborted Request aborted");
    EXPECT_EQ(server.upgrades().size(), 1u);  // no POST followed
    // The upgrade request carries no user-agent header.
    EXPECT_FALSE(server.upgrades()[0].count(boost::beast::http::field::user_agent));
}

TEST(ResponsesWebSocket, UpgradeAnswerChecks) {
    using ralo_runtime::Headers;
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The accept value that belongs to the key above. WebSocket servers compute it from the key,
    // so the two can only be changed together.
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct Case {
        const char* name;
        Headers answer;
        // The request's own headers, needed because a subprotocol in the answer is acceptable only
        // if the request offered it.
        Headers sent;
        bool ok;
    };
    // Names and values match without regard to case, and Connection is read as a list, so
    // "keep-alive, Upgrade" passes. An extension is refused outright. A subprotocol must be one of
    // those offered, and the offer is split at commas and trimmed, so "a, b " includes "b".
    const Case cases[] = {
        {"mixed case, keep-alive first",
         {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Accept", accept}}, {}, true},
        {"web-socket", {{"upgrade", "web-socket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept}}, {}, false},
        {"wrong accept", {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", "x"}}, {}, false},
        {"extensions",
         {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept},
          {"sec-websocket-extensions", "permessage-deflate"}},
         {},
         false},
        {"unasked subprotocol",
         {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept},
          {"sec-websocket-protocol", "a"}},
         {},
         false},
        {"asked subprotocol chosen",
         {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept},
          {"sec-websocket-protocol", "b"}},
         {{"sec-websocket-protocol", "a, b "}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is 101 throughout, so the headers alone decide each case.
        ralo_runtime::WsUpgradeAnswer a{101, c.answer, ""};
        // The check returns a failure or nothing, so having no value means the answer was
        // accepted.
        EXPECT_EQ(!api::openai_responses::check_upgrade_answer(a, key, c.sent).has_value(), c.ok);
    }
}

// A cache whose clock the test sets and whose idle waits end when the test
// says so.
struct DrivenTime {
    // Declared before the cache, like the token below, because the cache's functions use both
    // through this; members are destroyed in reverse order, so the cache goes first.
    std::atomic<std::int64_t> seconds{0};
    ralo_runtime::CancellationToken fire;
    // The first function is the clock and the second the idle wait. The wait ignores the length it
    // is given and ends only when fire is cancelled, so moving the clock does not by itself remove
    // an entry.
    api::openai_responses::SocketCache cache{
        [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); },
        [this](std::chrono::seconds) -> ralo_runtime::Task<void> { return fire.cancelled(); }};
};

TEST(ResponsesWebSocket, CacheReusesExpiresAndClosesIdleSockets) {
    WsTestServer server([](const std::string&, std::size_t) { return WsAnswer{}; });
    DrivenTime time;
    const auto model = ws_model(server.url("/v1"));
    // The cache takes the complete endpoint URL, not the model's base.
    const std::string url = server.url("/v1/responses");
    const auto options = ws_options("cache");
    using api::openai_responses::SocketLease;
    const auto acquire = [&]() {
        return ralo_runtime::block_on(time.cache.acquire(url, "sk", "", model, options));
    };
    const auto release = [&](SocketLease lease, bool reusable) {
        ralo_runtime::block_on(time.cache.release(std::move(lease), reusable));
    };
    const auto entries = [&] { return ralo_runtime::block_on(time.cache.size_for_tests()); };

    auto a = acquire();
    ASSERT_TRUE(std::holds_alternative<SocketLease>(a));
    // A second call while the first holds the socket gets its own, uncached.
    auto b = acquire();
    ASSERT_TRUE(std::holds_alternative<SocketLease>(b));
    // The missing key marks a lease that the cache does not own. Releasing it as reusable still
    // does not store it, as the entry count of one further down shows.
    EXPECT_FALSE(std::get<SocketLease>(b).key);
    release(std::move(std::get<SocketLease>(b)), true);
    EXPECT_EQ(server.connections(), 2u);
    // Released while the clock is at 0, which is the time the next step measures from.
    release(std::move(std::get<SocketLease>(a)), true);

    // 299 seconds after the last use, one short of the limit, so the socket is handed out again
    // and the count of connections stays at two.
    time.seconds = 299;
    auto c = acquire();  // reused
    EXPECT_EQ(server.connections(), 2u);
    release(std::move(std::get<SocketLease>(c)), true);  // last used at 299

    // 599 minus 299 is 300, so the limit itself already counts as expired. Had the reuse not
    // renewed the time of last use, this step could not tell 300 from 599.
    time.seconds = 599;
    auto d = acquire();  // idle for 300 seconds: connects anew
    EXPECT_EQ(server.connections(), 3u);
    release(std::move(std::get<SocketLease>(d)), true);
    // The new socket took the place of the expired one under the same key.
    EXPECT_EQ(entries(), 1u);

    // The idle waits end: only the latest release's task removes the entry.
    // Polled with a generous bound: the tasks run on the pool at their own pace.
    time.fire.cancel();
    // The bound is 2000 rounds of 5 milliseconds, about ten seconds, and the loop stops as soon as
    // the entry is gone.
    for (int i = 0; i < 2000 && entries() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(entries(), 0u);

    time.seconds = 5000;
    auto e = acquire();
    // The cache is empty at this point, so the fourth connection is due to the removal and not to
    // the later clock.
    EXPECT_EQ(server.connections(), 4u);
    // A socket given back as not reusable is not kept, even though this lease was the only one for
    // its key.
    release(std::move(std::get<SocketLease>(e)), false);
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace ralo_ai::stream
