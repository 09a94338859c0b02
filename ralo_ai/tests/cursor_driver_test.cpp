// Whole Cursor runs against a fake agent service on 127.0.0.1 speaking
// HTTP/1.1: the transport probe, the RunSSE stream with BidiAppend uploads, a
// tool request that parks the run, the next model call resuming it, and
// cancellation mid-stream, while parked and racing the hand-over.

#include "ralo_ai/api/cursor_run.hpp"
#include "ralo_ai/stream.hpp"
#include "env_home.hpp"
#include "stream_events.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include "ralo_runtime/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ralo_ai::api::cursor {
namespace cursor_driver_test {

namespace cp = cursor_protocol;
using ralo_test::Reply;
using V = std::vector<std::string>;

// Server messages, encoded by hand.
std::string text_delta(char c) { return cp::frame_bytes(std::string("\x0A\x05\x0A\x03\x0A\x01", 6) + c); }
// A shell request (request id 7, exec id "e") for "ls" with tool call id "t1".
std::string shell_request() {
    return cp::frame_bytes(std::string("\x12\x0F\x08\x07\x12\x08\x0A\x02ls\x22\x02t1\x7A\x01" "e", 17));
}
std::string end_of_stream() { return std::string("\x02\x00\x00\x00\x02{}", 7); }

// A fake service: the probe and every upload are answered 200; each RunSSE
// request takes the next scripted stream.
struct FakeService {
    // Declared before the server so that it outlives the server's threads: a
    // call cancelled as soon as its RunSSE request is recorded leaves the
    // handler still to run when the test ends.
    std::vector<Reply> streams;
    ralo_test::LoopbackServer server;

    explicit FakeService(std::vector<Reply> runs) : streams(std::move(runs)) {
        server.set_handler([this](const ralo_test::RecordedRequest& r) {
            if (r.target == "/agent.v1.AgentService/RunSSE" && !streams.empty()) {
                Reply next = std::move(streams.front());
                streams.erase(streams.begin());
                return next;
            }
            return Reply(200);
        });
    }

    std::vector<ralo_test::RecordedRequest> to(std::string_view path) const {
        std::vector<ralo_test::RecordedRequest> out;
        for (auto& r : server.requests()) {
            if (r.target == path) out.push_back(r);
        }
        return out;
    }
};

model::Model cursor_model(const std::string& base_url) {
    model::Model m;
    m.id = "claude-x";
    m.name = "Claude X";
    m.api = "cursor-agent";
    m.provider = "cursor";
    m.base_url = base_url;
    return m;
}

types::Context first_context() {
    types::Context c;
    c.system_prompt = "be brief";
    c.messages.push_back(types::UserMessage{types::UserContent("list the files"), 1});
    c.tools.push_back({"bash", "", types::Json::object()});
    return c;
}

stream::StreamOptions keyed(const std::string& session) {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{"tok", true};
    o.session_id = session;
    return o;
}

Reply streamed(std::vector<std::string> chunks, bool stall_after_first_batch, std::vector<std::string> later = {}) {
    Reply r(200);
    r.header("content-type", "application/connect+proto").chunked();
    for (auto& c : chunks) r.chunk(std::move(c));
    if (stall_after_first_batch) r.stall();
    for (auto& c : later) r.chunk(std::move(c));
    return r;
}

class CursorDriver : public ::testing::Test {
protected:
    void SetUp() override {
        home_.env().unset("RALO_CURSOR_URL");
        home_.env().unset("RALO_CURSOR_TRANSPORT");
    }
    testing::TempHome home_;
    const std::string session_ = ralo_runtime::uuid_v4();
};

TEST_F(CursorDriver, ToolRequestParksAndTheNextCallResumesWithTheResult) {
    FakeService service({streamed({text_delta('a'), shell_request()}, true, {text_delta('b'), end_of_stream()})});
    const auto model = cursor_model(service.server.url("/"));
    const auto context = first_context();

    const auto first = testing::collect(stream::stream_simple(model, context, keyed(session_)));
    EXPECT_EQ(first.lines, (V{"start", "text_start 0", "text_delta 0 a", "text_end 0 a", "toolcall_start 1 t1 bash",
                              R"(toolcall_end 1 t1 bash {"command":"ls"})", "done toolUse"}));
    ASSERT_TRUE(first.final);
    ASSERT_TRUE(first.final->response_id);
    EXPECT_TRUE(pending::is_parked(session_));

    auto next = context;
    next.tools.clear();  // the run keeps the first call's tools
    next.messages.push_back(*first.final);
    types::ToolResultMessage result;
    result.tool_call_id = "t1";
    result.tool_name = "bash";
    result.content.push_back(types::ContentBlock::text("out"));
    next.messages.push_back(result);
    // Like the service, the stream goes on once the result has come up: the
    // shell result with stdout "out" for the command "ls".
    auto resumed = stream::stream_simple(model, next, keyed(session_));
    ASSERT_TRUE(service.server.wait_until([&] {
        const auto uploads = service.to("/aiserver.v1.BidiService/BidiAppend");
        return std::any_of(uploads.begin(), uploads.end(), [](const auto& u) {
            return u.body.find(std::string("\x0A\x02ls", 4)) != std::string::npos &&
                   u.body.find(std::string("\x2A\x03out", 5)) != std::string::npos;
        });
    }));
    service.server.release();
    const auto second = testing::collect(std::move(resumed));
    EXPECT_EQ(second.lines, (V{"start", "text_start 0", "text_delta 0 b", "text_end 0 b", "done stop"}));
    ASSERT_TRUE(second.final);
    EXPECT_EQ(second.final->response_id, first.final->response_id);
    EXPECT_FALSE(pending::is_parked(session_));

    // Auto probed the endpoint once, over HTTP/1.1, so the run took RunSSE
    // with uploads tied to it by the second request id.
    EXPECT_EQ(service.to("/agent.v1.AgentService/GetUsableModels").size(), 1U);
    const auto runs = service.to("/agent.v1.AgentService/RunSSE");
    ASSERT_EQ(runs.size(), 1U);
    const auto ids = runs[0].header_values("x-request-id");
    ASSERT_EQ(ids.size(), 2U);
    EXPECT_EQ(runs[0].header("authorization"), "Bearer tok");
    const auto uploads = service.to("/aiserver.v1.BidiService/BidiAppend");
    ASSERT_FALSE(uploads.empty());
    for (const auto& u : uploads) EXPECT_EQ(u.header_values("x-request-id").back(), ids[1]);
}

TEST_F(CursorDriver, ResumedCallWithoutTheToolResultFails) {
    FakeService service({streamed({shell_request()}, true)});
    const auto model = cursor_model(service.server.url());
    const auto first = testing::collect(stream::stream_simple(model, first_context(), keyed(session_)));
    ASSERT_EQ(first.lines.back(), "done toolUse");
    const auto second = testing::collect(stream::stream_simple(model, first_context(), keyed(session_)));
    EXPECT_EQ(second.lines, (V{"start", "error error Cursor request failed: RALO returned no result for Cursor tool "
                                        "call t1"}));
    service.server.release();
}

TEST_F(CursorDriver, CancelMidStreamEndsTheCallAborted) {
    FakeService service({streamed({text_delta('a')}, true)});
    const auto model = cursor_model(service.server.url());
    auto options = keyed(session_);
    auto events = stream::stream_simple(model, first_context(), options);
    ASSERT_TRUE(service.server.wait_until([&] { return !service.to("/agent.v1.AgentService/RunSSE").empty(); }));
    options.cancel_token.cancel();
    const auto r = testing::collect(std::move(events));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "error aborted Cursor request failed: request cancelled");
    service.server.release();
}

TEST_F(CursorDriver, CancelWhileParkedEndsTheRunAndTheNextCallStartsAnew) {
    FakeService service({streamed({shell_request()}, true), streamed({text_delta('n'), end_of_stream()}, false)});
    const auto model = cursor_model(service.server.url());
    auto options = keyed(session_);
    const auto first = testing::collect(stream::stream_simple(model, first_context(), options));
    ASSERT_EQ(first.lines.back(), "done toolUse");
    options.cancel_token.cancel();
    // The run's end closes its stream, which the server sees.
    ASSERT_TRUE(service.server.wait_until([&] { return !pending::is_parked(session_); }));

    const auto next = testing::collect(stream::stream_simple(model, first_context(), keyed(session_)));
    EXPECT_EQ(next.lines, (V{"start", "text_start 0", "text_delta 0 n", "text_end 0 n", "done stop"}));
    EXPECT_EQ(service.to("/agent.v1.AgentService/RunSSE").size(), 2U);
}

// A stream that ends before its end-of-stream frame was cut short, here in
// the middle of a shell request: the call fails and nothing of it runs; so
// does a stream reset there. Both failures pass, so the call may be made
// again, as does an answer of 429 or 5xx; one of 400 does not.
TEST_F(CursorDriver, AStreamCutBeforeItsEndFails) {
    const std::string request = shell_request();
    const std::string half = request.substr(0, request.size() / 2);
    struct Case {
        const char* name;
        Reply reply;
        const char* ending;  // the start of the error text
        bool transient;
    };
    Case cases[] = {
        {"the body ends", streamed({text_delta('a'), half}, false),
         "Cursor request failed: Cursor response ended before the end of its stream", true},
        {"the connection is reset", streamed({text_delta('a'), half}, false).reset(),
         "Cursor request failed: read Cursor response", true},
        {"429", Reply::text(429, "slow down"), "Cursor request failed: HTTP 429 Too Many Requests: slow down", true},
        {"529", Reply::text(529, "busy"), "Cursor request failed: HTTP 529 <unknown status code>: busy", true},
        {"400", Reply::text(400, "bad"), "Cursor request failed: HTTP 400 Bad Request: bad", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service({std::move(c.reply)});
        const auto r = testing::collect(
            stream::stream_simple(cursor_model(service.server.url()), first_context(), keyed(session_)));
        ASSERT_TRUE(r.final);
        EXPECT_EQ(r.final->stop_reason, types::StopReason::Error);
        EXPECT_EQ(r.lines.back().rfind(std::string("error error ") + c.ending, 0), 0u) << r.lines.back();
        EXPECT_EQ(r.final->transient_failure, c.transient);
        EXPECT_TRUE(r.final->tool_calls().empty());
    }
}

// A tool result for the shell request "t1" after the first call's message.
types::Context with_result(const types::AssistantMessage& first) {
    auto next = first_context();
    next.messages.push_back(first);
    types::ToolResultMessage result;
    result.tool_call_id = "t1";
    result.tool_name = "bash";
    result.content.push_back(types::ContentBlock::text("out"));
    next.messages.emplace_back(std::move(result));
    return next;
}

// Reads a call to its end, bounded so that a stream that never ends fails the
// test instead of hanging it.
testing::CallRecord collect_within(event::EventStream stream, std::chrono::seconds limit) {
    auto read = [](event::EventStream s, std::chrono::seconds l) -> ralo_runtime::Task<std::optional<testing::CallRecord>> {
        co_return co_await ralo_runtime::with_timeout(l, testing::drain_events(&s));
    };
    auto r = ralo_runtime::block_on(read(std::move(stream), limit));
    if (!r) {
        testing::CallRecord hung;
        hung.lines.push_back("<no end>");
        return hung;
    }
    return std::move(*r);
}

TEST_F(CursorDriver, ResumeRacingACancelEndsTheResumedCallAborted) {
    // The agent's token is shared by both calls, so cancelling it hits the
    // parked run and the call that resumes it at once, in either order.
    home_.env().set("RALO_CURSOR_TRANSPORT", "http1");
    for (int round = 0; round < 40; ++round) {
        FakeService service({streamed({shell_request()}, true)});
        const auto model = cursor_model(service.server.url());
        auto options = keyed(ralo_runtime::uuid_v4());
        const auto first = testing::collect(stream::stream_simple(model, first_context(), options));
        ASSERT_EQ(first.lines.back(), "done toolUse");
        const auto next = with_result(*first.final);

        std::thread canceller([token = options.cancel_token, round] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((round % 8) * 25);
            while (std::chrono::steady_clock::now() < until) {
            }
            token.cancel();
        });
        auto resumed = stream::stream_simple(model, next, options);
        const auto r = collect_within(std::move(resumed), std::chrono::seconds(20));
        canceller.join();
        const auto terminals = std::count_if(r.events.begin(), r.events.end(), [](const auto& e) { return e.is_terminal(); });
        ASSERT_EQ(terminals, 1) << "round " << round << ": " << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.lines.back(), "error aborted Cursor request failed: request cancelled") << "round " << round;
        EXPECT_TRUE(service.server.wait_until([&] { return !pending::is_parked(*options.session_id); }));
        service.server.release();
    }
}

TEST_F(CursorDriver, HandOverToARunThatIsGone) {
    // A parked entry whose run has stopped listening: the call fails at once,
    // as aborted when its own token was cancelled.
    const auto model = cursor_model("http://127.0.0.1:9");
    for (const bool cancelled : {false, true}) {
        auto options = keyed(ralo_runtime::uuid_v4());
        {
            auto [tx, rx] = ralo_runtime::unbounded_channel<Resume>();
            pending::park(*options.session_id, std::move(tx));
        }
        if (cancelled) options.cancel_token.cancel();
        const auto r = testing::collect(stream::stream_simple(model, first_context(), options));
        EXPECT_EQ(r.lines, (V{"start", cancelled ? "error aborted Cursor request failed: request cancelled"
                                                 : "error error Cursor tool continuation ended before RALO returned "
                                                   "its result"}));
        EXPECT_FALSE(pending::is_parked(*options.session_id));
    }
}

TEST_F(CursorDriver, FailuresBeforeTheStream) {
    // No credential: nothing is sent.
    FakeService service({});
    auto options = keyed(session_);
    options.credential.reset();
    const auto model = cursor_model(service.server.url());
    EXPECT_EQ(testing::collect(stream::stream_simple(model, first_context(), options)).lines,
              (V{"start", "error error Cursor authentication is required. Run `ralo login cursor` or set "
                          "CURSOR_ACCESS_TOKEN"}));
    EXPECT_TRUE(service.server.requests().empty());

    // A bad transport setting names the value.
    home_.env().set("RALO_CURSOR_TRANSPORT", "HTTP2");
    EXPECT_EQ(testing::collect(stream::stream_simple(model, first_context(), keyed(session_))).lines,
              (V{"start", "error error Cursor request failed: RALO_CURSOR_TRANSPORT is 'HTTP2'. Use auto, http1, or "
                          "http2. Set RALO_CURSOR_TRANSPORT to one of these values or remove it to use auto"}));

    // A refused run: the HTTP error text; forced HTTP/1.1 makes no probe.
    home_.env().set("RALO_CURSOR_TRANSPORT", "http1");
    service.streams.push_back(Reply::text(401, "no entry"));
    const auto refused = testing::collect(stream::stream_simple(model, first_context(), keyed(session_))).lines;
    ASSERT_EQ(refused.size(), 2U);
    EXPECT_EQ(refused[1].rfind("error error Cursor request failed: HTTP 401 Unauthorized: no entry", 0), 0U)
        << refused[1];
    EXPECT_TRUE(service.to("/agent.v1.AgentService/GetUsableModels").empty());
}

TEST_F(CursorDriver, AutoModelTakesTheServiceDefault) {
    home_.env().set("RALO_CURSOR_TRANSPORT", "http1");
    const std::string no_default =
        "error error Cursor request failed: Cursor returned no valid default model for cursor/auto. Choose a concrete "
        "Cursor model with /model";
    struct Case {
        Reply answer;
        V lines;
    };
    Case cases[] = {
        {Reply::text(200, std::string("\x0A\x04\x0A\x02m1", 6), "application/proto"), {"start", "done stop"}},
        {Reply::text(200, std::string("\x0A\x06\x0A\x04" "auto", 8), "application/proto"), {"start", no_default}},
        {Reply::text(200, std::string("\x0A\x05\x0A\x03   ", 7), "application/proto"), {"start", no_default}},
        {Reply::text(200, "", "application/proto"), {"start", no_default}},
        {Reply::text(503, "busy"),
         {"start", "error error Cursor request failed: Cursor default model lookup returned HTTP 503 Service "
                   "Unavailable: busy. Choose a concrete Cursor model with /model"}},
    };
    for (auto& c : cases) {
        FakeService service({streamed({}, true, {end_of_stream()})});
        service.server.enqueue(std::move(c.answer));
        auto model = cursor_model(service.server.url());
        model.id = "auto";
        auto events = stream::stream_simple(model, first_context(), keyed(ralo_runtime::uuid_v4()));
        const bool runs = c.lines.back() == "done stop";
        if (runs) {
            // The stream ends once the run request, asking for the default, is up.
            EXPECT_TRUE(service.server.wait_until([&] {
                const auto uploads = service.to("/aiserver.v1.BidiService/BidiAppend");
                return !uploads.empty() && uploads[0].complete && uploads[0].body.find("m1") != std::string::npos;
            }));
            service.server.release();
        }
        const auto r = testing::collect(std::move(events));
        EXPECT_EQ(r.lines, c.lines);
        const auto lookups = service.to("/agent.v1.AgentService/GetDefaultModelForCli");
        ASSERT_EQ(lookups.size(), 1U);
        EXPECT_EQ(lookups[0].header("content-type"), "application/proto");
        EXPECT_EQ(service.to("/agent.v1.AgentService/RunSSE").size(), runs ? 1U : 0U);
        if (runs) {
            EXPECT_EQ(r.final->model, "auto");  // the messages keep the model of the call
        }
    }
}

}  // namespace cursor_driver_test
}  // namespace ralo_ai::api::cursor
