// The Anthropic Messages stream: events mapped onto the builder whatever
// the byte boundaries, error events, and whole calls against the loopback
// server (headers and authentication forms, refusals, cancellation).

#include "ralo_ai/api/anthropic.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "env_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ralo_ai::api::anthropic {
namespace anthropic_stream_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using testing::CallRecord;
using V = std::vector<std::string>;

model::Model claude(std::string base_url, std::string provider = "anthropic") {
    model::Model m;
    m.id = "claude-x";
    m.api = "anthropic-messages";
    m.provider = std::move(provider);
    m.base_url = std::move(base_url);
    m.max_tokens = 4096;
    m.cost.input = 3.0;
    m.cost.output = 15.0;
    m.cost.cache_read = 0.3;
    return m;
}

stream::StreamOptions keyed(std::string secret = "sk-ant-test", bool bearer = false) {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{std::move(secret), bearer};
    return o;
}

types::Context question() {
    types::Context c;
    c.system_prompt = "Be brief.";
    c.messages.push_back(types::UserMessage{types::UserContent("List the files"), 1});
    c.tools.push_back({"ls", "List a directory", types::Json::object({{"type", "object"}})});
    return c;
}

std::string ev(const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

// A reply with a signed thought, a redacted thought, text in two scripts,
// a server-side block that must be skipped and a tool call whose arguments
// arrive in pieces; events after message_stop must be ignored.
std::string conversation_body() {
    std::string b;
    b += ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x-2026","usage":{"input_tokens":1000,"cache_read_input_tokens":200,"cache_creation_input_tokens":null,"output_tokens":1}}})");
    b += ev("ping", R"({"type":"ping"})");
    b += ev("content_block_start", R"({"index":0,"content_block":{"type":"thinking","thinking":""}})");
    b += ev("content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"Look"}})");
    b += "event: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"s1\"}}\r\n\r\n";
    b += ev("content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"s2"}})");
    b += ev("content_block_stop", R"({"index":0})");
    b += ev("content_block_start", R"({"index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})");
    b += ev("content_block_stop", R"({"index":1})");
    b += ev("content_block_start", R"({"index":2,"content_block":{"type":"server_tool_use","id":"srv"}})");
    b += ev("content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
    b += ev("content_block_stop", R"({"index":2})");
    b += ev("content_block_start", R"({"index":3,"content_block":{"type":"text","text":""}})");
    b += ev("content_block_delta", R"({"index":3,"delta":{"type":"text_delta","text":"Voilà "}})");
    b += ev("content_block_delta", R"({"index":3,"delta":{"type":"text_delta","text":"日本"}})");
    b += ev("content_block_stop", R"({"index":3})");
    b += ev("content_block_start", R"({"index":4,"content_block":{"type":"tool_use","id":"toolu_1","name":"ls","input":{}}})");
    b += ev("content_block_delta", R"({"index":4,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})");
    b += ev("content_block_delta", R"({"index":4,"delta":{"type":"input_json_delta","partial_json":"th\":\"src\"}"}})");
    b += ev("content_block_stop", R"({"index":4})");
    b += ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":50}})");
    b += "data: {\"type\":\"message_stop\"}\n\n";
    b += ev("content_block_start", R"({"index":5,"content_block":{"type":"text"}})");
    return b;
}

const V kConversationLines = {
    "start", "thinking_start 0", "thinking_delta 0 Look", "thinking_end 0 Look", "thinking_start 1",
    "thinking_end 1 ", "text_start 2", "text_delta 2 Voilà ", "text_delta 2 日本", "text_end 2 Voilà 日本",
    "toolcall_start 3 toolu_1 ls", "toolcall_delta 3 {\"pa", "toolcall_delta 3 th\":\"src\"}",
    "toolcall_end 3 toolu_1 ls {\"path\":\"src\"}", "done toolUse"};

void expect_conversation_message(const types::AssistantMessage& m) {
    EXPECT_EQ(m.response_id, "msg_1");
    EXPECT_EQ(m.response_model, "claude-x-2026");
    EXPECT_EQ(m.raw_stop_reason, "tool_use");
    const auto* thought = m.content[0].get_if<types::ContentBlock::Thinking>();
    ASSERT_NE(thought, nullptr);
    EXPECT_EQ(thought->thinking_signature, "s2");
    const auto* redacted = m.content[1].get_if<types::ContentBlock::Thinking>();
    ASSERT_NE(redacted, nullptr);
    EXPECT_TRUE(redacted->redacted);
    EXPECT_EQ(redacted->thinking_signature, "opaque");
    EXPECT_EQ(m.usage.input, 1000u);
    EXPECT_EQ(m.usage.cache_read, 200u);
    EXPECT_EQ(m.usage.output, 50u);
    EXPECT_TRUE(m.usage.cache_read_available);
    EXPECT_DOUBLE_EQ(m.usage.cost.total, (1000 * 3.0 + 50 * 15.0 + 200 * 0.3) / 1e6);
}

TEST(AnthropicStream, EventsDoNotDependOnByteBoundaries) {
    const auto call = std::make_shared<stream::Call>(stream::Call{claude("https://a.test"), question(), keyed()});
    const std::string body = conversation_body();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()}) {
        const CallRecord r = testing::replay_body(call, make_adapter, body, piece);
        EXPECT_EQ(r.lines, kConversationLines) << piece;
        ASSERT_TRUE(r.final) << piece;
        expect_conversation_message(*r.final);
    }
}

TEST(AnthropicStream, SingleEventsAndErrorTexts) {
    struct Case {
        std::string name;
        sse::SseEvent event;
        StepAnswer::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ping", {"ping", "{}"}, StepAnswer::Kind::Continue, ""},
        {"type from the data", {std::nullopt, R"({"type":"message_stop"})"}, StepAnswer::Kind::Finish, ""},
        {"the name wins over the data", {"ping", R"({"type":"message_stop"})"}, StepAnswer::Kind::Continue, ""},
        {"named stop with data that is not JSON", {"message_stop", "{"}, StepAnswer::Kind::Continue, ""},
        {"error with type and message", {"error", R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"},
         StepAnswer::Kind::Fail, "overloaded_error: Overloaded"},
        {"error without fields", {"error", R"({"error":{}})"}, StepAnswer::Kind::Fail, "provider error"},
        {"error with a message only", {"error", R"({"error":{"message":"M"}})"}, StepAnswer::Kind::Fail, "M"},
        {"error with a type only", {"error", R"({"error":{"type":"T"}})"}, StepAnswer::Kind::Fail, "T: provider error"},
        {"delta for a block never started", {"content_block_delta", R"({"index":9,"delta":{"type":"text_delta","text":"x"}})"},
         StepAnswer::Kind::Continue, ""},
    };
    for (const auto& c : cases) {
        auto [sink, events] = event::EventStream::channel();
        PartialBuilder builder(claude("https://a.test"), std::move(sink));
        DecodeState state;
        const StepAnswer answer = handle_event(c.event, builder, state);
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        EXPECT_EQ(answer.text, c.text) << c.name;
        EXPECT_TRUE(builder.message().content.empty()) << c.name;
    }
}

// Whole calls: the request on the wire for each way of authenticating.
TEST(AnthropicStream, HeadersAndAuthenticationOnTheWire) {
    testing::TempHome home;
    home.env().set("ANTHROPIC_AUTH_TOKEN", "tok-bearer");
    home.env().set("ANTHROPIC_OAUTH_TOKEN", "tok-oauth");
    struct Case {
        std::string name;
        std::string provider;
        std::string secret;
        bool mid_effort;
        V headers;
    };
    const std::vector<Case> cases = {
        {"API key", "anthropic", "sk-ant-1", false,
         {"anthropic-version: 2023-06-01", "content-type: application/json", "x-api-key: sk-ant-1", "anthropic-version: 9",
          "x-b: 2"}},
        {"auth token variable", "anthropic", "tok-bearer", false,
         {"anthropic-version: 2023-06-01", "content-type: application/json", "authorization: Bearer tok-bearer",
          "anthropic-version: 9", "x-b: 2"}},
        {"OAuth access token", "anthropic", "tok-oauth", false,
         {"anthropic-version: 2023-06-01", "content-type: application/json", "anthropic-beta: oauth-2025-04-20",
          "authorization: Bearer tok-oauth", "anthropic-version: 9", "x-b: 2"}},
        {"gateway provider with mid-conversation effort", "acme", "tok-oauth", true,
         {"anthropic-version: 2023-06-01", "content-type: application/json",
          "anthropic-beta: mid-conversation-output-config-2026-07-01,thinking-binding-controls-2026-08-01",
          "x-api-key: tok-oauth", "anthropic-version: 9", "x-b: 2"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(Reply::sse({ev("message_start", R"({"message":{"usage":{}}})"),
                                   ev("message_delta", R"({"delta":{"stop_reason":"max_tokens"}})"),
                                   ev("message_stop", "{}")}));
        auto model = claude(server.url("/base//"), c.provider);
        model.headers = {{"x-b", "2"}, {"anthropic-version", "9"}};
        if (c.mid_effort) {
            model.reasoning = true;  // so the level stays medium
            model.compat.emplace();
            model.compat->supports_mid_convo_effort = true;
        }
        auto options = keyed(c.secret);
        options.thinking_level = types::ThinkingLevel::Medium;
        const CallRecord r = testing::collect(stream::stream_simple(model, question(), options));
        EXPECT_EQ(r.lines, (V{"start", "done length"})) << c.name;
        EXPECT_EQ(r.final->provider_thinking_level,
                  c.mid_effort ? std::optional<std::string>("medium") : std::nullopt) << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        const auto requests = server.requests();
        const auto& req = requests[0];
        EXPECT_EQ(req.target, "/base/v1/messages") << c.name;
        EXPECT_EQ(testing::headers_named(req, {"anthropic-version", "content-type", "anthropic-beta", "x-api-key",
                                               "authorization", "x-b"}),
                  c.headers)
            << c.name;
    }
}

TEST(AnthropicStream, ConversationEndToEnd) {
    testing::TempHome home;
    LoopbackServer server;
    server.enqueue(testing::sse_in_pieces(conversation_body(), 3));
    const CallRecord r = testing::collect(stream::stream_simple(claude(server.url()), question(), keyed()));
    EXPECT_EQ(r.lines, kConversationLines);
    expect_conversation_message(*r.final);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"model":"claude-x","max_tokens":4096,"stream":true,)"
              R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
              R"("tools":[{"name":"ls","description":"List a directory","input_schema":{"type":"object"}}],)"
              R"("messages":[{"role":"user","content":[{"type":"text","text":"List the files","cache_control":{"type":"ephemeral"}}]}]})");
}

TEST(AnthropicStream, ErrorsRefusalsAndCancel) {
    testing::TempHome home;
    struct Case {
        std::string name;
        std::function<Reply()> reply;
        V lines;
    };
    const std::vector<Case> cases = {
        {"error event mid-stream; nothing after it is read",
         [] {
             return Reply::sse({ev("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"ls"}})"),
                                ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
                                ev("content_block_start", R"({"index":1,"content_block":{"type":"text"}})")});
         },
         {"start", "toolcall_start 0 t ls", "toolcall_end 0 t ls {}", "error error overloaded_error: Overloaded"}},
        {"overloaded status", [] { return Reply::json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"); },
         {"start", R"(error error HTTP 529 <unknown status code>: {"type":"error","error":{"type":"overloaded_error"}})"}},
        {"server error", [] { return Reply::text(503, "  busy \n"); }, {"start", "error error HTTP 503 Service Unavailable: busy"}},
        {"missing credential", [] { return Reply(200); },
         {"start", "error error no API key for provider anthropic (set ANTHROPIC_API_KEY or use /login)"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.reply());
        auto options = keyed();
        if (c.name == "missing credential") options.credential.reset();
        const CallRecord r = testing::collect(stream::stream_simple(claude(server.url()), question(), options));
        EXPECT_EQ(r.lines, c.lines) << c.name;
    }

    LoopbackServer server;
    server.enqueue(std::move(Reply(200)
                                 .header("content-type", "text/event-stream")
                                 .chunked()
                                 .chunk(ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
                                        ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})"))
                                 .stall()));
    const auto options = keyed();
    const CallRecord r = testing::read_cancelling_at_first_delta(
        stream::stream_simple(claude(server.url()), question(), options), options.cancel_token);
    EXPECT_EQ(r.lines, (V{"start", "text_start 0", "text_delta 0 a", "error aborted Request aborted"}));
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
    server.release();
}

// The message_delta that carries the stop reason makes the reply whole: a
// body that ends after it, without message_stop, ends with that reason. A
// body cut before that point fails, and the failure passes (the call may be
// made again); none of its calls is handed on.
TEST(AnthropicStream, AReplyIsWholeOnceItsStopReasonCame) {
    testing::TempHome home;
    using types::StopReason;
    const std::string start =
        ev("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})");
    const std::string text = ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
                             ev("content_block_stop", R"({"index":0})");
    const std::string open_call =
        ev("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{}}})") +
        ev("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"src\"}"}})");
    const std::string call = open_call + ev("content_block_stop", R"({"index":0})");
    const auto stop = [](const char* reason) {
        return ev("message_delta",
                  fmt::format(R"({{"delta":{{"stop_reason":"{}"}},"usage":{{"output_tokens":3}}}})", reason));
    };
    struct Case {
        const char* name;
        std::string body;
        StopReason reason;
        const char* arguments = nullptr;  // of the reply's one call
    };
    const Case cases[] = {
        {"end_turn", start + text + stop("end_turn"), StopReason::Stop},
        {"tool_use with its whole call", start + call + stop("tool_use"), StopReason::ToolUse, R"({"path":"src"})"},
        {"max_tokens", start + text + stop("max_tokens"), StopReason::Length},
        {"message_stop after it", start + text + stop("end_turn") + ev("message_stop", "{}"), StopReason::Stop},
        {"cut after a whole call, before message_delta", start + call, StopReason::Error},
        {"cut inside a call's arguments", start + open_call, StopReason::Error},
        {"cut after a message_delta without a stop reason",
         start + text + ev("message_delta", R"({"delta":{"stop_reason":null},"usage":{"output_tokens":3}})"),
         StopReason::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(testing::sse_in_pieces(c.body, 5));
        const CallRecord r = testing::collect(stream::stream_simple(claude(server.url()), question(), keyed()));
        ASSERT_TRUE(r.final);
        EXPECT_EQ(r.final->stop_reason, c.reason) << r.final->error_message.value_or("");
        if (c.reason == StopReason::Error) {
            EXPECT_EQ(r.final->error_message, "Messages stream ended before message_stop");
            EXPECT_TRUE(r.final->transient_failure);
            continue;
        }
        EXPECT_FALSE(r.final->transient_failure);
        std::vector<std::string> arguments;
        for (const auto& call : r.final->tool_calls()) arguments.push_back(call.arguments.dump());
        EXPECT_EQ(arguments, c.arguments ? std::vector<std::string>{c.arguments} : std::vector<std::string>{});
    }
}

}  // namespace anthropic_stream_test
}  // namespace ralo_ai::api::anthropic
