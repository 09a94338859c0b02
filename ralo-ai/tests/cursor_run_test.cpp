// The pieces of a Cursor run's state: the outgoing queue, blob answers
// through it, the builder of a model call and its open blocks, and the
// endpoint, transport choice and common headers of every request.

#include "ralo_ai/api/cursor_run.hpp"
#include "env_home.hpp"
#include "support/loopback_server.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/random.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ralo_ai::api::cursor {
namespace cursor_run_test {

namespace cp = cursor_protocol;
using V = std::vector<std::string>;

// send() and handle_kv() return an error when they fail and nothing otherwise, so EXPECT_FALSE
// means the call went through.
TEST(CursorRunState, QueueAndBlobAnswers) {
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    BlobMap blobs;
    const std::string id = store_blob("data", blobs);
    cp::KvServerMessage get;
    get.id = 4;
    get.message = cp::Field<2, cp::GetBlobArgs>{{id}};
    EXPECT_FALSE(handle_kv(get, blobs, queue));
    EXPECT_FALSE(handle_kv(cp::KvServerMessage{}, blobs, queue));  // no member: nothing sent
    cp::AgentClientMessage heartbeat;
    heartbeat.message = cp::AgentClientMessage::Heartbeat{};
    EXPECT_FALSE(send(queue, heartbeat));
    // The literal is split because a hex escape takes every hex digit that follows, and the d and
    // a of "data" are such digits. The length is 8 escaped bytes plus 4 letters.
    EXPECT_EQ(receiver.try_recv(), std::string("\x1A\x0A\x08\x04\x12\x06\x0A\x04" "data", 12));
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(receiver.try_recv(), std::string("\x3A\x00", 2));
    EXPECT_EQ(receiver.try_recv(), std::nullopt);

    // With the receiver closed nothing can be queued, and the blob answer must report that just
    // like a direct send.
    receiver.close();
    auto closed = send(queue, heartbeat);
    ASSERT_TRUE(closed);
    EXPECT_STREQ(closed->what(), "Cursor message upload closed");
    EXPECT_TRUE(handle_kv(get, blobs, queue));
}

TEST(CursorRunState, BuilderAndOpenBlocks) {
    model::Model m;
    m.id = "claude-x";
    m.api = "cursor-agent";
    m.provider = "cursor";
    auto [sink, events] = event::EventStream::channel();
    {
        PartialBuilder builder = new_builder(m, std::move(sink), "cursor:abc");
        EXPECT_EQ(builder.message().response_id, "cursor:abc");
        OpenBlocks open;
        close_blocks(builder, open);  // nothing open: nothing sent
        open.thinking = builder.begin_thinking();
        builder.append_thinking(*open.thinking, "t");
        open.text = builder.begin_text();
        builder.append_text(*open.text, "x");
        // Ends the text before the thinking, though the thinking began first, and clears both
        // indices so that neither block can be closed twice.
        close_blocks(builder, open);
        EXPECT_FALSE(open.text);
        EXPECT_FALSE(open.thinking);
        std::move(builder).finish(types::StopReason::Stop, m);
    }
    const auto r = testing::collect(std::move(events));
    EXPECT_EQ(r.lines, (V{"start", "thinking_start 0", "thinking_delta 0 t", "text_start 1", "text_delta 1 x",
                          "text_end 1 x", "thinking_end 0 t", "done stop"}));
    ASSERT_TRUE(r.final);
    EXPECT_EQ(r.final->response_id, "cursor:abc");
}

TEST(CursorEndpoint, UrlTransportAndHeaders) {
    testing::TempHome home;
    // Cleared first, as values from the surrounding environment would change the defaults checked
    // below.
    home.env().unset("RALO_CURSOR_URL");
    home.env().unset("RALO_CURSOR_TRANSPORT");
    home.env().unset("RALO_CURSOR_CLIENT_VERSION");

    // Only an empty address takes the default; "///" is not empty and is stripped down to nothing.
    EXPECT_EQ(cursor_url(""), "https://api2.cursor.sh");
    EXPECT_EQ(cursor_url("https://proxy.test/base//"), "https://proxy.test/base");
    EXPECT_EQ(cursor_url("///"), "");
    // A variable of blanks counts as unset. The value set after it wins over the model's address
    // and loses its trailing slashes but keeps its leading spaces.
    home.env().set("RALO_CURSOR_URL", "   ");
    EXPECT_EQ(cursor_url("https://model.test"), "https://model.test");
    home.env().set("RALO_CURSOR_URL", "  http://127.0.0.1:9///");
    EXPECT_EQ(cursor_url("https://model.test"), "  http://127.0.0.1:9");

    struct Case {
        const char* value;  // null: unset
        const char* result;
    };
    // Matching is exact, so upper case is refused. An empty value is an error although an unset
    // variable means auto, and a byte that is not valid UTF-8 gets a message that does not repeat
    // it.
    static constexpr Case kCases[] = {
        {nullptr, "auto"},
        {"auto", "auto"},
        {"http1", "http1"},
        {"http2", "http2"},
        {"HTTP2", "RALO_CURSOR_TRANSPORT is 'HTTP2'. Use auto, http1, or http2. Set RALO_CURSOR_TRANSPORT to one of "
                  "these values or remove it to use auto"},
        {"", "RALO_CURSOR_TRANSPORT is ''. Use auto, http1, or http2. Set RALO_CURSOR_TRANSPORT to one of these "
             "values or remove it to use auto"},
        {"\xFF", "RALO_CURSOR_TRANSPORT is not valid text. Use auto, http1, or http2. Remove the variable to use auto"},
    };
    for (const auto& c : kCases) {
        if (c.value) {
            home.env().set("RALO_CURSOR_TRANSPORT", c.value);
        } else {
            home.env().unset("RALO_CURSOR_TRANSPORT");
        }
        const auto t = cursor_transport_from_env();
        std::string got;
        if (const auto* e = std::get_if<std::string>(&t)) {
            got = *e;
        } else {
            constexpr const char* kNames[] = {"auto", "http1", "http2"};
            // Uses the enum value as index, so kNames must keep the order of CursorTransport.
            got = kNames[static_cast<int>(std::get<CursorTransport>(t))];
        }
        EXPECT_EQ(got, c.result) << (c.value ? c.value : "(unset)");
    }

    const auto first = cursor_request("https://x.test/agent.v1.AgentService/Run", "tok", true);
    V names;
    // The request id differs from call to call and cannot be compared, so a star stands in for it.
    for (const auto& h : first.headers) names.push_back(h.name + ": " + (h.name == "x-request-id" ? "*" : h.value));
    EXPECT_EQ(names, (V{"content-type: application/connect+proto", "connect-protocol-version: 1",
                        "authorization: Bearer tok", "x-ghost-mode: true", "x-cursor-client-type: cli",
                        "x-cursor-client-version: cli-2026.10.01-e373342", "x-request-id: *"}));
    EXPECT_EQ(first.method, "POST");
    // Set but empty is taken as it is: the version header goes out empty and not with the default.
    home.env().set("RALO_CURSOR_CLIENT_VERSION", "");
    const auto second = cursor_request("https://x.test/u", "tok", false);
    EXPECT_EQ(second.headers[0].value, "application/proto");
    EXPECT_EQ(second.headers[5].value, "");
    EXPECT_EQ(second.headers[6].value.size(), 36U);
    EXPECT_NE(second.headers[6].value, first.headers[6].value);
}

}  // namespace cursor_run_test
}  // namespace ralo_ai::api::cursor

namespace ralo_ai::api::cursor {
namespace cursor_upload_test {

namespace cp = cursor_protocol;
using ralo_test::LoopbackServer;
using ralo_test::Reply;

std::string message_bytes(std::uint32_t kv_id) {
    cp::AgentClientMessage m;
    cp::KvClientMessage kv;
    kv.id = kv_id;
    kv.message = cp::Field<3, cp::Empty>{};
    m.message = cp::AgentClientMessage::Kv{kv};
    return protobuf::encode(m);
}

// Runs the upload of `items` (the queue closed after them) and returns the
// error chain it ended with, or "" for success.
std::string upload(const std::string& url, std::vector<std::string> items) {
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    // The items are queued before the upload starts. The block after the loop then destroys the
    // sender, which closes the queue; without that the upload would wait for more after the last
    // item.
    for (auto& item : items) queue.send(std::move(item));
    { auto gone = std::move(queue); }
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
    // frame. Captures would belong to the closure, which a suspended coroutine does not keep
    // alive.
    return ralo_runtime::block_on([](std::string u, ralo_runtime::Receiver<std::string> r) -> ralo_runtime::Task<std::string> {
        try {
            co_await upload_messages("11111111-2222-4333-8444-555555555555", u, "tok", std::move(r));
        } catch (const ralo_runtime::Error& e) {
            co_return e.chain();
        }
        co_return std::string();
    }(url, std::move(receiver)));
}

TEST(CursorUpload, MessagesArePostedInOrderAndNumbered) {
    testing::TempHome home;
    home.env().unset("RALO_CURSOR_CLIENT_VERSION");
    LoopbackServer server;
    server.enqueue(Reply(200));
    server.enqueue(Reply(200));
    const std::string url = server.url("/aiserver.v1.BidiService/BidiAppend");
    EXPECT_EQ(upload(url, {message_bytes(1), message_bytes(2)}), "");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2U);
    const std::string id = "11111111-2222-4333-8444-555555555555";
    const std::string id_field = std::string("\x12\x26\x0A\x24", 4) + id;
    EXPECT_EQ(reqs[0].target, "/aiserver.v1.BidiService/BidiAppend");
    // A single length byte is enough because these messages are shorter than 128 bytes; protobuf
    // needs a second byte from there on.
    EXPECT_EQ(reqs[0].body, id_field + "\x22" + std::string(1, static_cast<char>(message_bytes(1).size())) + message_bytes(1));
    EXPECT_EQ(reqs[1].body, id_field + std::string("\x18\x01\x22", 3) +
                                std::string(1, static_cast<char>(message_bytes(2).size())) + message_bytes(2));
    EXPECT_EQ(reqs[0].header("content-type"), "application/proto");
    EXPECT_EQ(reqs[0].header("x-cursor-streaming"), "true");
    const auto ids = reqs[0].header_values("x-request-id");
    // The header is sent twice: a separate request id first, then the upload's own id. ASSERT
    // stops the test before it could index past the end.
    ASSERT_EQ(ids.size(), 2U);
    EXPECT_NE(ids[0], id);
    EXPECT_EQ(ids[1], id);

    // Nothing queued and the queue closed: success without a request.
    LoopbackServer idle;
    EXPECT_EQ(upload(idle.url("/x"), {}), "");
    EXPECT_TRUE(idle.requests().empty());
}

TEST(CursorUpload, FailuresEndTheUpload) {
    testing::TempHome home;
    LoopbackServer server;
    // Only one reply is prepared: the first refusal must end the upload, so the second message is
    // never posted.
    server.enqueue(Reply::text(403, "denied"));
    const std::string url = server.url("/aiserver.v1.BidiService/BidiAppend");
    EXPECT_EQ(upload(url, {message_bytes(1), message_bytes(2)}),
              "Cursor BidiAppend returned HTTP 403 Forbidden: denied. Check that the endpoint and proxy permit Cursor "
              "HTTP/1 requests");
    EXPECT_EQ(server.requests().size(), 1U);

    // Nobody listening: the request is never answered.
    LoopbackServer gone;
    // The address is taken while the server runs; after stop() it points to a port that no longer
    // answers.
    const std::string gone_url = gone.url("/append");
    gone.stop();
    const std::string chain = upload(gone_url, {message_bytes(1)});
    // Only the start is compared, as the rest is the connection error underneath, whose wording
    // can vary.
    EXPECT_TRUE(chain.starts_with("send Cursor input to " + gone_url + ": ")) << chain;

    // A body cut short after the head.
    LoopbackServer cut;
    // The head promises 10 bytes but only the 3 of "abc" arrive before the connection closes, so
    // even a 200 status ends in an error.
    cut.enqueue(std::move(Reply(200).header("content-length", "10").until_close().chunk("abc").close()));
    const std::string read = upload(cut.url("/append"), {message_bytes(1)});
    EXPECT_TRUE(read.starts_with("read Cursor BidiAppend response: ")) << read;
}

// A payload is an error when it is not JSON, the empty one included, or when it is an object with
// an "error" key, even a null one. Other JSON, such as [1], ends the stream normally. The message
// repeats the payload unchanged.
TEST(CursorStreamEnd, EndOfStreamPayloads) {
    EXPECT_EQ(end_of_stream_error("{}"), std::nullopt);
    EXPECT_EQ(end_of_stream_error(R"({"metadata":{}})"), std::nullopt);
    EXPECT_EQ(end_of_stream_error("[1]"), std::nullopt);
    EXPECT_EQ(end_of_stream_error(R"({"error":null})"), R"(stream ended: {"error":null})");
    EXPECT_EQ(end_of_stream_error("not json"), "stream ended: not json");
    EXPECT_EQ(end_of_stream_error(""), "stream ended: ");
}

}  // namespace cursor_upload_test
}  // namespace ralo_ai::api::cursor

namespace ralo_ai::api::cursor {
namespace cursor_park_test {

namespace cp = cursor_protocol;
using types::ContentBlock;

std::string hex_of(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        // Without the cast a byte above 0x7F is negative where char is signed and would print with
        // a minus sign.
        out += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// Takes what is queued without waiting and leaves the queue empty, so each check sees only the
// messages sent since the one before.
std::vector<std::string> drain(const ralo_runtime::Receiver<std::string>& r) {
    std::vector<std::string> out;
    while (auto item = r.try_recv()) out.push_back(hex_of(*item));
    return out;
}

types::ToolResultMessage tool_result(std::vector<ContentBlock> content, bool error) {
    types::ToolResultMessage m;
    m.tool_call_id = "c";
    m.tool_name = "bash";
    m.content = std::move(content);
    m.is_error = error;
    return m;
}

TEST(CursorToolResults, McpAndShellAnswers) {
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    // Neither an image payload that is not base64 nor an empty result is refused: each still
    // queues one answer, so the two calls give two messages.
    EXPECT_FALSE(send_tool_result(queue, 3, "e", tool_result({ContentBlock::image("%%", "image/png")}, false)));
    EXPECT_FALSE(send_tool_result(queue, 3, "e", tool_result({}, false)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{"12 18 08 03 5A 11 0A 0F 0A 0D 12 0B 12 09 69 6D 61 67 65 2F 70 6E 67 7A 01 65",
                                        "12 0D 08 03 5A 06 0A 04 0A 02 0A 00 7A 01 65"}));

    cp::ShellArgs ls;
    ls.command = "ls";
    ls.working_directory = "/w";
    // With true, one call queues four messages in a fixed order, even for a failed command; with
    // false, further down, the same command gives a single message.
    EXPECT_FALSE(send_shell_result(queue, 3, "e", ls, true, tool_result({ContentBlock::text("oops")}, true)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{
                  "12 0F 08 03 72 08 12 06 0A 04 6F 6F 70 73 7A 01 65",
                  "12 0F 08 03 72 08 1A 06 08 01 12 02 2F 77 7A 01 65",
                  "12 19 08 03 12 12 12 10 0A 02 6C 73 12 02 2F 77 18 01 32 04 6F 6F 70 73 7A 01 65",
                  "2A 04 0A 02 08 03"}));
    EXPECT_FALSE(send_shell_result(queue, 3, "e", ls, false, tool_result({}, false)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{"12 11 08 03 12 0A 0A 08 0A 02 6C 73 12 02 2F 77 7A 01 65"}));

    receiver.close();
    auto closed = send_shell_result(queue, 3, "e", ls, true, tool_result({ContentBlock::text("x")}, false));
    ASSERT_TRUE(closed);
    EXPECT_STREQ(closed->what(), "Cursor message upload closed");
}

types::Message cursor_reply(std::optional<std::string> response_id, std::string provider = "cursor") {
    auto m = types::AssistantMessage::empty("cursor-agent", std::move(provider), "m");
    m.response_id = std::move(response_id);
    return m;
}

TEST(CursorParkedRuns, TakeResumeFindsTheRunOnce) {
    // Random keys, because parked runs are kept outside the test and a fixed key could meet a run
    // parked elsewhere.
    const std::string session = "session-" + ralo_runtime::uuid_v4();
    const std::string response = "cursor:" + ralo_runtime::uuid_v4();

    // Under the session id, also with no cursor message in the context.
    auto [by_session, session_rx] = ralo_runtime::unbounded_channel<Resume>();
    pending::park(session, by_session);
    stream::StreamOptions with_session;
    with_session.session_id = session;
    // Taking a run also removes it, so the second call finds nothing.
    EXPECT_TRUE(take_resume({}, with_session));
    EXPECT_FALSE(take_resume({}, with_session));

    // Under the latest cursor response id that is present.
    auto [by_response, response_rx] = ralo_runtime::unbounded_channel<Resume>();
    pending::park(response, by_response);
    types::Context context;
    // The two newer messages must be passed over to reach this one: the last is from another
    // provider, and the one before it has no response id.
    context.messages.push_back(cursor_reply(response));
    context.messages.push_back(cursor_reply(std::nullopt));
    context.messages.push_back(cursor_reply("other:1", "openai"));
    stream::StreamOptions none;
    EXPECT_TRUE(take_resume(context, none));
    EXPECT_FALSE(take_resume(context, none));

    // A second park under the same key drops the first run's sender.
    auto first = ralo_runtime::unbounded_channel<Resume>();
    auto second = ralo_runtime::unbounded_channel<Resume>();
    // Both senders are moved in, not copied: recv() returns empty only once the last sender is
    // gone, and a copy held here would keep the first channel open and the wait endless.
    pending::park(session, std::move(first.first));
    pending::park(session, std::move(second.first));
    auto waited = ralo_runtime::block_on(
        [](ralo_runtime::Receiver<Resume> r) -> ralo_runtime::Task<bool> { co_return (co_await r.recv()).has_value(); }(
            std::move(first.second)));
    EXPECT_FALSE(waited);
    // Drops the second run without resuming it, so nothing is left to take for the session.
    pending::remove(session);
    EXPECT_FALSE(take_resume({}, with_session));
}

}  // namespace cursor_park_test
}  // namespace ralo_ai::api::cursor
