// The pieces of a Cursor run's state: the outgoing queue, blob answers
// through it, the builder of a model call and its open blocks, and the
// endpoint, transport choice and common headers of every request.

#include "ralo_ai/api/cursor_run.hpp"
#include "env_home.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include "ralo_runtime/json/write.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/random.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ralo_ai::api::cursor {
namespace cursor_run_test {

namespace cp = cursor_protocol;
using V = std::vector<std::string>;

// Outgoing messages are encoded when they are queued, so the receiver sees raw protobuf bytes. An
// empty return value means the message was queued.
TEST(CursorRunState, QueueAndBlobAnswers) {
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    BlobMap blobs;
    const std::string id = store_blob("data", blobs);
    cp::KvServerMessage get;
    get.id = 4;
    // Field 2 of the request asks for a blob by the id that store_blob returned.
    get.message = cp::Field<2, cp::GetBlobArgs>{{id}};
    EXPECT_FALSE(handle_kv(get, blobs, queue));
    EXPECT_FALSE(handle_kv(cp::KvServerMessage{}, blobs, queue));  // no member: nothing sent
    cp::AgentClientMessage heartbeat;
    heartbeat.message = cp::AgentClientMessage::Heartbeat{};
    EXPECT_FALSE(send(queue, heartbeat));
    // 1A 0A is field 3 with 10 bytes, 08 04 repeats the request id, and 12 06 0A 04 wraps the four
    // bytes of the blob. The literal is split before "data" because d and a are hex digits and
    // would be read as part of the \x04 escape.
    EXPECT_EQ(receiver.try_recv(), std::string("\x1A\x0A\x08\x04\x12\x06\x0A\x04" "data", 12));
    // The heartbeat is an empty field 7. The explicit length keeps the zero byte, at which a plain
    // C string would end.
    EXPECT_EQ(receiver.try_recv(), std::string("\x3A\x00", 2));
    EXPECT_EQ(receiver.try_recv(), std::nullopt);

    // Once the receiver is closed, send reports an error, and handle_kv passes that failure on to
    // its caller.
    receiver.close();
    auto closed = send(queue, heartbeat);
    ASSERT_TRUE(closed);
    EXPECT_STREQ(closed->what(), "Cursor message upload closed");
    EXPECT_TRUE(handle_kv(get, blobs, queue));
}

// Follows two blocks that are open at once through the builder and checks the events a reader of
// the stream would get.
TEST(CursorRunState, BuilderAndOpenBlocks) {
    model::Model m;
    m.id = "claude-x";
    m.api = "cursor-agent";
    m.provider = "cursor";
    auto [sink, events] = event::EventStream::channel();
    {
        // The builder takes over the sink, and the scope ends its life before the events are
        // collected.
        PartialBuilder builder = new_builder(m, std::move(sink), "cursor:abc");
        EXPECT_EQ(builder.message().response_id, "cursor:abc");
        OpenBlocks open;
        close_blocks(builder, open);  // nothing open: nothing sent
        open.thinking = builder.begin_thinking();
        builder.append_thinking(*open.thinking, "t");
        open.text = builder.begin_text();
        builder.append_text(*open.text, "x");
        // Text is closed before thinking, whatever order they were opened in: the events end index
        // 1 first and then index 0. Both handles are reset, so closing again would send nothing.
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

// The variables are cleared first so that settings of the machine running the test cannot change
// the defaults checked here.
TEST(CursorEndpoint, UrlTransportAndHeaders) {
    testing::TempHome home;
    home.env().unset("RALO_CURSOR_URL");
    home.env().unset("RALO_CURSOR_TRANSPORT");
    home.env().unset("RALO_CURSOR_CLIENT_VERSION");

    // An empty model address selects the default endpoint. Trailing slashes are removed from a
    // given one, however many there are, and "///" shrinks to an empty string instead of falling
    // back to the default.
    EXPECT_EQ(cursor_url(""), "https://api2.cursor.sh");
    EXPECT_EQ(cursor_url("https://proxy.test/base//"), "https://proxy.test/base");
    EXPECT_EQ(cursor_url("///"), "");
    // A blank variable counts as unset and the model's address is used. Otherwise the variable
    // wins over the model.
    home.env().set("RALO_CURSOR_URL", "   ");
    EXPECT_EQ(cursor_url("https://model.test"), "https://model.test");
    home.env().set("RALO_CURSOR_URL", "  http://127.0.0.1:9///");
    EXPECT_EQ(cursor_url("https://model.test"), "  http://127.0.0.1:9");

    struct Case {
        const char* value;  // null: unset
        const char* result;
    };
    // Matching is exact, so "HTTP2" is refused. Unlike the URL variable, an empty value here is an
    // error and does not mean the default. The byte FF cannot occur in UTF-8 and gets a message
    // that does not repeat the value.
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
        // The result is either an error text or a transport. Both are turned into one string so
        // that a single table covers them.
        if (const auto* e = std::get_if<std::string>(&t)) {
            got = *e;
        } else {
            // Indexed by the enum's value, so the names must stay in the order of the
            // CursorTransport enumerators.
            constexpr const char* kNames[] = {"auto", "http1", "http2"};
            got = kNames[static_cast<int>(std::get<CursorTransport>(t))];
        }
        EXPECT_EQ(got, c.result) << (c.value ? c.value : "(unset)");
    }

    // The last argument picks the content type: true gives application/connect+proto, false
    // application/proto. The request id is random and is replaced by "*" before the list is
    // compared.
    const auto first = cursor_request("https://x.test/agent.v1.AgentService/Run", "tok", true);
    V names;
    for (const auto& h : first.headers) names.push_back(h.name + ": " + (h.name == "x-request-id" ? "*" : h.value));
    EXPECT_EQ(names, (V{"content-type: application/connect+proto", "connect-protocol-version: 1",
                        "authorization: Bearer tok", "x-ghost-mode: true", "x-cursor-client-type: cli",
                        "x-cursor-client-version: cli-2026.10.01-e373342", "x-request-id: *"}));
    EXPECT_EQ(first.method, "POST");
    // A version variable that is set but empty is sent as it is; the built-in version is used when
    // it is unset.
    home.env().set("RALO_CURSOR_CLIENT_VERSION", "");
    const auto second = cursor_request("https://x.test/u", "tok", false);
    // Headers are read by position here, following the order in the list above: 0 is the content
    // type, 5 the client version and 6 the request id.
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

// A small valid client message whose id tells one from the next. With an id below 128 it encodes
// to six bytes: 1A 04 08, the id, 1A 00.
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
    // The queue is unbounded, so the items can be sent before a reader runs. Dropping the sender
    // afterwards lets the upload see the end of the queue and return; with a sender still alive it
    // would wait for more.
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    for (auto& item : items) queue.send(std::move(item));
    { auto gone = std::move(queue); }
    // The address and receiver are passed as parameters and not captured, so the coroutine owns
    // them in its own frame.
    return ralo_runtime::block_on([](std::string u, ralo_runtime::Receiver<std::string> r) -> ralo_runtime::Task<std::string> {
        try {
            co_await upload_messages("11111111-2222-4333-8444-555555555555", u, "tok", std::move(r));
        } catch (const ralo_runtime::Error& e) {
            // The chain joins the error with its causes, which lets the tests check the outer
            // context and the reason in one string.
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
    // 12 26 opens field 2 with 38 bytes, and 0A 24 opens the nested field 1 with the 36 characters
    // of the id.
    const std::string id_field = std::string("\x12\x26\x0A\x24", 4) + id;
    EXPECT_EQ(reqs[0].target, "/aiserver.v1.BidiService/BidiAppend");
    // The first message has number 0, which protobuf leaves out as a default value. The second
    // carries it as 18 01 in field 3. Field 4 (22) holds the message, and its length fits in one
    // byte because it is below 128.
    EXPECT_EQ(reqs[0].body, id_field + "\x22" + std::string(1, static_cast<char>(message_bytes(1).size())) + message_bytes(1));
    EXPECT_EQ(reqs[1].body, id_field + std::string("\x18\x01\x22", 3) +
                                std::string(1, static_cast<char>(message_bytes(2).size())) + message_bytes(2));
    EXPECT_EQ(reqs[0].header("content-type"), "application/proto");
    EXPECT_EQ(reqs[0].header("x-cursor-streaming"), "true");
    // The request id header appears twice: first the fresh id from the common headers, then the id
    // of the run this upload belongs to.
    const auto ids = reqs[0].header_values("x-request-id");
    ASSERT_EQ(ids.size(), 2U);
    EXPECT_NE(ids[0], id);
    EXPECT_EQ(ids[1], id);

    // Nothing queued and the queue closed: success without a request.
    LoopbackServer idle;
    EXPECT_EQ(upload(idle.url("/x"), {}), "");
    EXPECT_TRUE(idle.requests().empty());
}

// Covers the three points where a post can fail: a refusing status, no connection, and a response
// that breaks off.
TEST(CursorUpload, FailuresEndTheUpload) {
    testing::TempHome home;
    LoopbackServer server;
    // One reply is enough for two messages, because the refusal ends the upload before the second
    // is posted. The response body becomes part of the error.
    server.enqueue(Reply::text(403, "denied"));
    const std::string url = server.url("/aiserver.v1.BidiService/BidiAppend");
    EXPECT_EQ(upload(url, {message_bytes(1), message_bytes(2)}),
              "Cursor BidiAppend returned HTTP 403 Forbidden: denied. Check that the endpoint and proxy permit Cursor "
              "HTTP/1 requests");
    EXPECT_EQ(server.requests().size(), 1U);

    // Nobody listening: the request is never answered.
    LoopbackServer gone;
    // The address is taken while the server still runs, so it names a port on which nothing
    // listens after the stop.
    const std::string gone_url = gone.url("/append");
    gone.stop();
    const std::string chain = upload(gone_url, {message_bytes(1)});
    // What follows the prefix comes from the system's connection error and may differ between
    // platforms, so it is not compared.
    EXPECT_TRUE(chain.starts_with("send Cursor input to " + gone_url + ": ")) << chain;

    // A body cut short after the head.
    LoopbackServer cut;
    // The head promises 10 bytes but the connection closes after 3. Status 200 alone is therefore
    // not success; the body must be read to its end too.
    cut.enqueue(std::move(Reply(200).header("content-length", "10").until_close().chunk("abc").close()));
    const std::string read = upload(cut.url("/append"), {message_bytes(1)});
    EXPECT_TRUE(read.starts_with("read Cursor BidiAppend response: ")) << read;
}

// An error is recognised by the presence of the "error" member, so even a null value counts. Valid
// JSON without that member ends the stream normally, including an array. Text that does not parse,
// or an empty payload, is reported as an error.
TEST(CursorStreamEnd, EndOfStreamPayloads) {
    const ralo_runtime::SecretMask none;
    EXPECT_EQ(end_of_stream_error("{}", none), std::nullopt);
    EXPECT_EQ(end_of_stream_error(R"({"metadata":{}})", none), std::nullopt);
    EXPECT_EQ(end_of_stream_error("[1]", none), std::nullopt);
    EXPECT_EQ(end_of_stream_error(R"({"error":null})", none), R"(stream ended: {"error":null})");
    EXPECT_EQ(end_of_stream_error("not json", none), "stream ended: not json");
    EXPECT_EQ(end_of_stream_error("", none), "stream ended: ");
}

TEST(CursorStreamEnd, ASecretAcrossTheShorteningIsHiddenBeforeTheCut) {
    // The error text is shortened to 600 bytes: a token that begins just
    // before that point keeps no piece of it before the cut.
    const std::string token = "cur-Zq81xK0vB7TnWJalrXUt9f3k2Lm";
    ralo_runtime::SecretMask hidden;
    hidden.add(token);
    // The token starts this many bytes before the 600 byte limit. The marker "[redacted]" has 10
    // characters, so with 1 or 6 it is cut itself, and with 11 or more it fits whole.
    for (const std::size_t before : {1, 6, 11, 12, 20}) {
        const std::string head = R"({"error":{"message":"refused )";
        // The padding makes the text before the token exactly 600 - before bytes long, whatever
        // the length of the head.
        const std::string payload = head + std::string(600 - before - head.size(), '.') + token + R"( tail of the refusal"}})";
        const auto text = end_of_stream_error(payload, hidden);
        const std::string masked = head + std::string(600 - before - head.size(), '.') + R"([redacted] tail of the refusal"}})";
        // Masking must come before shortening: a token already cut in two would no longer match
        // the mask, and its first part would stay readable. The three bytes at the end are the
        // UTF-8 ellipsis that marks the cut.
        EXPECT_EQ(text, "stream ended: " + masked.substr(0, 600) + "\xE2\x80\xA6") << before;
    }
}

}  // namespace cursor_upload_test
}  // namespace ralo_ai::api::cursor

namespace ralo_ai::api::cursor {
namespace cursor_park_test {

namespace cp = cursor_protocol;
using types::ContentBlock;

// The cast to unsigned char keeps bytes from 80 upwards at two digits, since a plain char may be
// negative.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// Takes what is queued without waiting, and leaves the queue empty so that the next check sees
// just its own messages.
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
    // "%%" is not base64. The image is still reported, with its type "image/png" but without a
    // data field.
    EXPECT_FALSE(send_tool_result(queue, 3, "e", tool_result({ContentBlock::image("%%", "image/png")}, false)));
    // An empty result still sends one content item, a text with nothing in it, which is the
    // innermost 0A 00.
    EXPECT_FALSE(send_tool_result(queue, 3, "e", tool_result({}, false)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{"12 18 08 03 5A 11 0A 0F 0A 0D 12 0B 12 09 69 6D 61 67 65 2F 70 6E 67 7A 01 65",
                                        "12 0D 08 03 5A 06 0A 04 0A 02 0A 00 7A 01 65"}));

    cp::ShellArgs ls;
    ls.command = "ls";
    ls.working_directory = "/w";
    // A streamed command takes four messages: an event with the text, an event with exit code 1
    // and the directory, the complete result, and a closing control message that names request 3.
    // The error flag puts the text in field 2 of its event and makes the exit code 1.
    EXPECT_FALSE(send_shell_result(queue, 3, "e", ls, true, tool_result({ContentBlock::text("oops")}, true)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{
                  "12 0F 08 03 72 08 12 06 0A 04 6F 6F 70 73 7A 01 65",
                  "12 0F 08 03 72 08 1A 06 08 01 12 02 2F 77 7A 01 65",
                  "12 19 08 03 12 12 12 10 0A 02 6C 73 12 02 2F 77 18 01 32 04 6F 6F 70 73 7A 01 65",
                  "2A 04 0A 02 08 03"}));
    // Without streaming just the complete result is sent. Success uses field 1 (0A) where the
    // failure above used field 2 (12), and empty output adds no field.
    EXPECT_FALSE(send_shell_result(queue, 3, "e", ls, false, tool_result({}, false)));
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{"12 11 08 03 12 0A 0A 08 0A 02 6C 73 12 02 2F 77 7A 01 65"}));

    receiver.close();
    auto closed = send_shell_result(queue, 3, "e", ls, true, tool_result({ContentBlock::text("x")}, false));
    ASSERT_TRUE(closed);
    EXPECT_STREQ(closed->what(), "Cursor message upload closed");
}

// An assistant message of which just the provider and response id matter, as those decide whether
// it can lead to a parked run.
types::Message cursor_reply(std::optional<std::string> response_id, std::string provider = "cursor") {
    auto m = types::AssistantMessage::empty("cursor-agent", std::move(provider), "m");
    m.response_id = std::move(response_id);
    return m;
}

TEST(CursorParkedRuns, TakeResumeFindsTheRunOnce) {
    // Parked runs live in storage shared by the whole process, so random keys keep this test apart
    // from others.
    const std::string session = "session-" + ralo_runtime::uuid_v4();
    const std::string response = "cursor:" + ralo_runtime::uuid_v4();

    // Under the session id, also with no cursor message in the context.
    auto [by_session, session_rx] = ralo_runtime::unbounded_channel<Resume>();
    pending::park(session, by_session);
    stream::StreamOptions with_session;
    with_session.session_id = session;
    // Taking a run also removes it, so the second call with the same session finds nothing.
    EXPECT_TRUE(take_resume({}, with_session));
    EXPECT_FALSE(take_resume({}, with_session));

    // Under the latest cursor response id that is present.
    auto [by_response, response_rx] = ralo_runtime::unbounded_channel<Resume>();
    pending::park(response, by_response);
    types::Context context;
    // The two later messages must be passed over: one has no response id, the other belongs to
    // another provider.
    context.messages.push_back(cursor_reply(response));
    context.messages.push_back(cursor_reply(std::nullopt));
    context.messages.push_back(cursor_reply("other:1", "openai"));
    stream::StreamOptions none;
    EXPECT_TRUE(take_resume(context, none));
    EXPECT_FALSE(take_resume(context, none));

    // A second park under the same key drops the first run's sender.
    auto first = ralo_runtime::unbounded_channel<Resume>();
    auto second = ralo_runtime::unbounded_channel<Resume>();
    // The senders are moved in, unlike the copies parked above, so the storage holds the sole
    // sender of each channel.
    pending::park(session, std::move(first.first));
    pending::park(session, std::move(second.first));
    // recv returns no value once the last sender is gone. If the second park kept the first sender
    // alive, this wait would not end.
    auto waited = ralo_runtime::block_on(
        [](ralo_runtime::Receiver<Resume> r) -> ralo_runtime::Task<bool> { co_return (co_await r.recv()).has_value(); }(
            std::move(first.second)));
    EXPECT_FALSE(waited);
    // Takes the second run out again, and shows that a removed run can no longer be resumed.
    pending::remove(session);
    EXPECT_FALSE(take_resume({}, with_session));
}

}  // namespace cursor_park_test
}  // namespace ralo_ai::api::cursor

namespace ralo_ai::api::cursor {
namespace cursor_loop_test {

namespace cp = cursor_protocol;
using V = std::vector<std::string>;

// The reverse of hex_of: spaces are skipped and digits are read in pairs, so a byte must be
// written with both digits, as in "0A".
std::string bytes_of(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Flag 0 marks a frame that carries a message. The end of the stream uses flag 2 and JSON, as in
// the last cases below.
cp::Frame data(std::string_view hex) { return {0, bytes_of(hex)}; }

// One model call served by reactions to `frames`, until one asks to stop.
struct Served {
    V events;
    std::vector<std::string> sent;  // raw client messages
    std::vector<Reaction> reactions;
    // Set when the last reaction was a tool call.
    std::optional<PendingToolCall> call;
};

// Stands in for the caller of react: it feeds the frames one by one and then finishes or fails the
// builder as the last reaction demands. At least one frame is needed, because the last reaction is
// read without a check.
Served serve(const std::vector<cp::Frame>& frames, const types::Context& first) {
    model::Model m;
    m.id = "claude-x";
    m.api = "cursor-agent";
    m.provider = "cursor";
    auto [queue, receiver] = ralo_runtime::unbounded_channel<std::string>();
    auto [sink, events] = event::EventStream::channel();
    Served out;
    {
        PartialBuilder builder = new_builder(m, std::move(sink), "cursor:r");
        OpenBlocks open;
        BlobMap blobs;
        // react works on the builder, blocks and queue declared here, so its effects appear in the
        // events and messages gathered below.
        LoopState state{builder, open, blobs, queue, first};
        for (const auto& f : frames) {
            out.reactions.push_back(react(f, state));
            // Later frames are not delivered, so a test can add one to prove that the run stopped
            // before it.
            if (out.reactions.back().kind != Reaction::Kind::Continue) break;
        }
        const auto& last = out.reactions.back();
        if (last.kind == Reaction::Kind::Finish) std::move(builder).finish(types::StopReason::Stop, m);
        if (last.kind == Reaction::Kind::ToolCall) {
            out.call = last.call;
            std::move(builder).finish(types::StopReason::ToolUse, m);
        }
        if (last.kind == Reaction::Kind::Fail) std::move(builder).fail(last.error->chain(), false, m);
    }
    out.events = testing::collect(std::move(events)).lines;
    while (auto item = receiver.try_recv()) out.sent.push_back(std::move(*item));
    return out;
}

types::Context offering(std::vector<std::string> tools, std::optional<std::string> prompt = std::nullopt) {
    types::Context c;
    c.system_prompt = std::move(prompt);
    for (auto& t : tools) c.tools.push_back({std::move(t), "", types::Json::object()});
    return c;
}

// A change between text and thinking closes the open block and starts one with the next index. The
// frames with 42 and 1A 00 produce no events. 0A 02 72 00 finishes the call, so of eight frames
// seven get a reaction and the "z" is not seen.
TEST(CursorLoop, UpdatesBecomeBlocks) {
    const auto s = serve({data("0A 05 0A 03 0A 01 61"), data("0A 05 22 03 0A 01 74"), data("0A 04 42 02 08 0C"),
                          data("0A 0D 42 0B 08 FF FF FF FF FF FF FF FF FF 01"), data("0A 05 0A 03 0A 01 62"),
                          data("1A 00"), data("0A 02 72 00"), data("0A 05 0A 03 0A 01 7A")},
                         offering({}));
    EXPECT_EQ(s.events, (V{"start", "text_start 0", "text_delta 0 a", "text_end 0 a", "thinking_start 1",
                           "thinking_delta 1 t", "thinking_end 1 t", "text_start 2", "text_delta 2 b", "text_end 2 b",
                           "done stop"}));
    EXPECT_EQ(s.reactions.size(), 7U);
}

TEST(CursorLoop, ShellArguments) {
    struct Case {
        std::int32_t timeout;
        std::optional<std::int32_t> hard;
        const char* json;
    };
    // Timeouts arrive in milliseconds and leave in seconds: 30000 with a hard timeout of 10000
    // gives 10.0. A hard timeout of 0 is passed over, so 5000 gives 5.0. Where neither value is
    // above zero, the member is left out.
    const Case cases[] = {
        {0, std::nullopt, R"({"command":"ls"})"},        {30000, 10000, R"({"command":"ls","timeout":10.0})"},
        {0, 10000, R"({"command":"ls","timeout":10.0})"}, {5000, 0, R"({"command":"ls","timeout":5.0})"},
        {5000, std::nullopt, R"({"command":"ls","timeout":5.0})"}, {0, 0, R"({"command":"ls"})"},
        {-5, -1, R"({"command":"ls"})"},
    };
    for (const auto& c : cases) {
        cp::ShellArgs args;
        args.command = "ls";
        args.timeout = c.timeout;
        args.hard_timeout = c.hard;
        EXPECT_EQ(ralo_runtime::json::to_compact(shell_arguments(args)), c.json) << c.timeout;
    }
    cp::ShellArgs with_dir;
    with_dir.command = "ls";
    with_dir.working_directory = "/w";
    EXPECT_EQ(ralo_runtime::json::to_compact(shell_arguments(with_dir)), R"({"command":"ls","cwd":"/w"})");
}

TEST(CursorLoop, ToolRequestsAndRefusals) {
    // Refused: a tool not offered, and a tool of the service's own; then a
    // streamed shell request for the offered bash tool.
    const auto s = serve({data("0A 05 0A 03 0A 01 61"),
                          data("12 14 08 08 5A 10 0A 0E 6D 63 70 5F 72 61 6C 6F 5F 77 72 69 74 65"), data("12 02 08 09"),
                          data("12 0B 08 07 72 04 0A 02 6C 73 7A 01 65"), data("0A 05 0A 03 0A 01 62")},
                         offering({"read", "bash"}));
    ASSERT_TRUE(s.call);
    EXPECT_EQ(s.call->tool_name, "bash");
    EXPECT_EQ(s.call->tool_call_id.size(), 36U);  // drawn when the request had none
    EXPECT_TRUE(s.call->streaming);
    EXPECT_EQ(s.call->request_id, 7U);
    EXPECT_EQ(s.call->exec_id, "e");
    // The open text block ends before the tool call starts, and the shell request appears as a
    // call of the bash tool with JSON arguments.
    EXPECT_EQ(s.events, (V{"start", "text_start 0", "text_delta 0 a", "text_end 0 a",
                           "toolcall_start 1 " + s.call->tool_call_id + " bash",
                           "toolcall_end 1 " + s.call->tool_call_id + " bash {\"command\":\"ls\"}", "done toolUse"}));
    ASSERT_EQ(s.sent.size(), 3U);
    // The refusal names the tool without its mcp_ralo_ prefix.
    EXPECT_NE(s.sent[0].find("Cursor requested write, but this RALO tool is disabled. Enable it with --tools write or "
                             "select an enabled tool"),
              std::string::npos);
    EXPECT_EQ(s.sent[0].substr(0, 1), "\x2A");
    EXPECT_NE(s.sent[1].find("This Cursor-native tool is not supported by RALO"), std::string::npos);
    // The start event of the streamed shell call.
    EXPECT_EQ(s.sent[2], bytes_of("12 09 08 07 72 02 22 00 7A 01 65"));
}

TEST(CursorLoop, AnswersToTheServiceRequests) {
    // Five requests but four answers: the last one ends the call with an error and sends nothing
    // back.
    const auto s = serve({data("12 04 08 0A 52 00"), data("3A 04 08 09 32 00"), data("3A 04 08 02 22 00"),
                          data("22 06 08 01 12 02 0A 00"), data("3A 04 08 03 42 00")},
                         offering({"read"}, " be brief "));
    ASSERT_EQ(s.sent.size(), 4U);
    EXPECT_NE(s.sent[0].find("/ralo/system-prompt.mdc"), std::string::npos);
    // The system prompt travels as the text of a rule file and keeps its outer spaces.
    EXPECT_NE(s.sent[0].find(" be brief "), std::string::npos);
    EXPECT_NE(s.sent[0].find("ralo"), std::string::npos);
    // The query's id 9 is repeated in the response, where field 5 with an empty field 1 gives the
    // permission.
    EXPECT_EQ(s.sent[1], bytes_of("32 06 08 09 2A 02 0A 00"));
    EXPECT_EQ(s.sent[2][0], '\x32');  // interaction_response
    EXPECT_NE(s.sent[2].find("Cursor requested a native interaction that RALO cannot perform"), std::string::npos);
    EXPECT_EQ(s.sent[3], bytes_of("1A 04 08 01 12 00"));  // missing blob
    EXPECT_EQ(s.events.back(),
              "error error Cursor requested VM setup (query 3). RALO runs tools on your machine. Ask Cursor to use the "
              "registered mcp_ralo tools instead of a VM");

    struct Case {
        cp::Frame frame;
        const char* last;
    };
    // The first frame is a query with an id but no member. In the last one the text delta holds
    // the single byte FF, whose high bit announces another byte that does not come; the error
    // names the path of fields down to it.
    const Case cases[] = {
        {data("3A 02 08 04"),
         "error error Cursor sent an unknown interaction type (query 4). RALO supports web search and fetch "
         "permissions. Ask Cursor to use the registered mcp_ralo tools instead"},
        {{2, "{}"}, "done stop"},
        {{2, R"({"error":{"code":"x"}})"}, R"(error error stream ended: {"error":{"code":"x"}})"},
        {data("0A 03 0A 01 FF"),
         "error error decode Cursor server message: AgentServerMessage.interaction_update > InteractionUpdate.text_delta: "
         "message ends inside a varint"},
    };
    // Each frame gets a fresh run, since the outcome of one would stop the next from being read.
    for (const auto& c : cases) EXPECT_EQ(serve({c.frame}, offering({})).events.back(), c.last);
}

}  // namespace cursor_loop_test
}  // namespace ralo_ai::api::cursor
