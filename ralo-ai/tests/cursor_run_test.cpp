// The pieces of a Cursor run's state: the outgoing queue, blob answers
// through it, the builder of a model call and its open blocks, and the
// endpoint, transport choice and common headers of every request.

#include "ralo_ai/api/cursor_run.hpp"
#include "env_home.hpp"
#include "support/loopback_server.hpp"
#include "stream_events.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::cursor {
namespace cursor_run_test {

namespace cp = cursor_protocol;
using V = std::vector<std::string>;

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
    EXPECT_EQ(receiver.try_recv(), std::string("\x1A\x0A\x08\x04\x12\x06\x0A\x04" "data", 12));
    EXPECT_EQ(receiver.try_recv(), std::string("\x3A\x00", 2));
    EXPECT_EQ(receiver.try_recv(), std::nullopt);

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
    home.env().unset("RALO_CURSOR_URL");
    home.env().unset("RALO_CURSOR_TRANSPORT");
    home.env().unset("RALO_CURSOR_CLIENT_VERSION");

    EXPECT_EQ(cursor_url(""), "https://api2.cursor.sh");
    EXPECT_EQ(cursor_url("https://proxy.test/base//"), "https://proxy.test/base");
    EXPECT_EQ(cursor_url("///"), "");
    home.env().set("RALO_CURSOR_URL", "   ");
    EXPECT_EQ(cursor_url("https://model.test"), "https://model.test");
    home.env().set("RALO_CURSOR_URL", "  http://127.0.0.1:9///");
    EXPECT_EQ(cursor_url("https://model.test"), "  http://127.0.0.1:9");

    struct Case {
        const char* value;  // null: unset
        const char* result;
    };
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
            got = kNames[static_cast<int>(std::get<CursorTransport>(t))];
        }
        EXPECT_EQ(got, c.result) << (c.value ? c.value : "(unset)");
    }

    const auto first = cursor_request("https://x.test/agent.v1.AgentService/Run", "tok", true);
    V names;
    for (const auto& h : first.headers) names.push_back(h.name + ": " + (h.name == "x-request-id" ? "*" : h.value));
    EXPECT_EQ(names, (V{"content-type: application/connect+proto", "connect-protocol-version: 1",
                        "authorization: Bearer tok", "x-ghost-mode: true", "x-cursor-client-type: cli",
                        "x-cursor-client-version: cli-2026.10.01-e373342", "x-request-id: *"}));
    EXPECT_EQ(first.method, "POST");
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
    for (auto& item : items) queue.send(std::move(item));
    { auto gone = std::move(queue); }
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
    EXPECT_EQ(reqs[0].body, id_field + "\x22" + std::string(1, static_cast<char>(message_bytes(1).size())) + message_bytes(1));
    EXPECT_EQ(reqs[1].body, id_field + std::string("\x18\x01\x22", 3) +
                                std::string(1, static_cast<char>(message_bytes(2).size())) + message_bytes(2));
    EXPECT_EQ(reqs[0].header("content-type"), "application/proto");
    EXPECT_EQ(reqs[0].header("x-cursor-streaming"), "true");
    const auto ids = reqs[0].header_values("x-request-id");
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
    server.enqueue(Reply::text(403, "denied"));
    const std::string url = server.url("/aiserver.v1.BidiService/BidiAppend");
    EXPECT_EQ(upload(url, {message_bytes(1), message_bytes(2)}),
              "Cursor BidiAppend returned HTTP 403 Forbidden: denied. Check that the endpoint and proxy permit Cursor "
              "HTTP/1 requests");
    EXPECT_EQ(server.requests().size(), 1U);

    // Nobody listening: the request is never answered.
    LoopbackServer gone;
    const std::string gone_url = gone.url("/append");
    gone.stop();
    const std::string chain = upload(gone_url, {message_bytes(1)});
    EXPECT_TRUE(chain.starts_with("send Cursor input to " + gone_url + ": ")) << chain;

    // A body cut short after the head.
    LoopbackServer cut;
    cut.enqueue(std::move(Reply(200).header("content-length", "10").until_close().chunk("abc").close()));
    const std::string read = upload(cut.url("/append"), {message_bytes(1)});
    EXPECT_TRUE(read.starts_with("read Cursor BidiAppend response: ")) << read;
}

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
