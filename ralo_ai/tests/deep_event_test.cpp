// Provider events nested around the JSON reader's limit, sent by each
// adapter's provider from a loopback server: up to the limit the event is
// read as usual; past it the call ends with an error that says so, never
// as a reply that looks whole without the event's content.

#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/tests/adapter_calls.hpp"
#include "ralo_ai/tests/env_home.hpp"

#include "ralo_runtime/json/json.hpp"
#include "ralo_ai/tests/stream_bodies.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace deep_event_test {

namespace json = ralo_runtime::json;
using ralo_ai::types::Json;
using ralo_ai::types::StopReason;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using ralo_ai::testing::nested_text;
using ralo_ai::testing::sse;
using ralo_ai::testing::named_sse;
using ralo_ai::testing::sse_reply;
using ralo_ai::testing::bedrock_event;

// Plays provider replies back from a local server at two depths and compares how the calls end. A
// table row builds its reply around a nested value; call() sizes that value, queues the reply,
// points a model at the server and collects the stream. The first test runs a row with the event
// exactly at kMaxDepth, then one level deeper, which works only if the row's `above` matches the
// brackets in its JSON. The second test needs no server: it hands WebSocket messages straight to
// the parser.
struct Case {
    const char* label;
    const char* api;
    const char* provider;
    // How many levels of the event stand above the deep value.
    int above;
    // A reply whose first event says "one " and whose second holds `deep`
    // next to (or as) its content, then ends as a whole reply.
    Reply (*reply)(const std::string& deep);
    // The final text when the second event is read.
    const char* text_when_read;
    // What a failed call's error message starts with before the reason.
    const char* error_prefix = "";
};

// `above` counts the objects and arrays open where `d` is spliced in, so it has to change when a
// row's JSON gains or loses a wrapper; otherwise the two runs no longer straddle the limit. The
// lambdas capture nothing, so they convert to the plain function pointer in Case.
static constexpr Case kCases[] = {
    {"google text beside a deep field", "google-generative-ai", "google", 1,
     [](const std::string& d) {
         return sse_reply(sse(R"({"candidates":[{"content":{"parts":[{"text":"one "}]}}]})") +
                          sse(R"({"x":)" + d + R"(,"candidates":[{"content":{"parts":[{"text":"two"}]}}]})") +
                          sse(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})"));
     },
     "one two"},
    {"google function call with deep arguments", "google-generative-ai", "google", 7,
     [](const std::string& d) {
         // Seven levels enclose `args`: the event, the candidates array, the candidate, content,
         // the parts array, the part and functionCall. The arguments therefore get kMaxDepth - 7
         // levels in the run that must be read. The finish reason shares this event, so losing it
         // loses the call and the normal ending together.
         return sse_reply(sse(R"({"candidates":[{"content":{"parts":[{"text":"one "}]}}]})") +
                          sse(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls","args":)" + d +
                              R"(}}]},"finishReason":"STOP"}]})"));
     },
     "one "},
    {"vesk text delta beside a deep field", "vesk-messages", "quarle", 1,
     [](const std::string& d) {
         // Here the deep field follows the delta, while the first Google row puts it ahead of the
         // text. The text_end event repeats no text, so the delta is the sole source of "two".
         return sse_reply(sse(R"({"type":"start","partial":{}})") + sse(R"({"type":"text_start","contentIndex":0})") +
                          sse(R"({"type":"text_delta","contentIndex":0,"delta":"one "})") +
                          sse(R"({"type":"text_delta","contentIndex":0,"delta":"two","x":)" + d + "}") +
                          sse(R"({"type":"text_end","contentIndex":0})") + sse(R"({"type":"done","reason":"stop"})"));
     },
     "one two"},
    // No deltas: the end event is the only carrier of the arguments.
    {"vesk tool call end with deep arguments", "vesk-messages", "quarle", 2,
     [](const std::string& d) {
         // The event object and toolCall enclose the arguments, hence 2 levels above.
         return sse_reply(sse(R"({"type":"start","partial":{}})") + sse(R"({"type":"text_start","contentIndex":0})") +
                          sse(R"({"type":"text_delta","contentIndex":0,"delta":"one "})") +
                          sse(R"({"type":"text_end","contentIndex":0})") +
                          sse(R"({"type":"toolcall_start","contentIndex":1,"id":"c1","toolName":"bash"})") +
                          sse(R"({"type":"toolcall_end","contentIndex":1,"toolCall":{"id":"c1","name":"bash","arguments":)" +
                              d + "}}") +
                          sse(R"({"type":"done","reason":"toolUse"})"));
     },
     "one "},
    {"completions delta beside a deep field", "openai-completions", "acme", 1,
     [](const std::string& d) {
         return sse_reply(sse(R"({"id":"x","choices":[{"index":0,"delta":{"content":"one "}}]})") +
                          sse(R"({"id":"x","x":)" + d + R"(,"choices":[{"index":0,"delta":{"content":"two"}}]})") +
                          sse(R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
                          sse("[DONE]"));
     },
     "one two"},
    {"responses delta beside a deep field", "openai-responses", "acme", 1,
     [](const std::string& d) {
         // Neither output_item.done nor response.completed carries text, so a lost "two" could not
         // be recovered from a later event.
         return sse_reply(
             sse(R"({"type":"response.created","response":{"id":"r1"}})") +
             sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1"}})") +
             sse(R"({"type":"response.output_text.delta","output_index":0,"delta":"one "})") +
             sse(R"({"type":"response.output_text.delta","output_index":0,"delta":"two","x":)" + d + "}") +
             sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1"}})") +
             sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"));
     },
     "one two"},
    {"anthropic delta beside a deep field", "anthropic-messages", "anthropic", 1,
     [](const std::string& d) {
         // The block and delta payloads have no top-level `type`; the SSE event name given to
         // named_sse tells them apart.
         return sse_reply(
             named_sse("message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":1}}})") +
             named_sse("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
             named_sse("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"one "}})") +
             named_sse("content_block_delta", R"({"index":0,"x":)" + d + R"(,"delta":{"type":"text_delta","text":"two"}})") +
             named_sse("content_block_stop", R"({"index":0})") +
             named_sse("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})") +
             named_sse("message_stop", R"({"type":"message_stop"})"));
     },
     "one two"},
    {"bedrock delta beside a deep field", "bedrock-converse-stream", "amazon-bedrock", 1,
     [](const std::string& d) {
         // Bedrock sends binary event stream frames, not SSE text, so this row sets its own
         // content type instead of using sse_reply. It is also the row that fills in error_prefix.
         const std::string body =
             bedrock_event("messageStart", R"({"role":"assistant"})") +
             bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"one "}})") +
             bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"x":)" + d + R"(,"delta":{"text":"two"}})") +
             bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
             bedrock_event("messageStop", R"({"stopReason":"end_turn"})");
         Reply reply(200);
         reply.header("content-type", "application/vnd.amazon.eventstream").chunked().chunk(body);
         return reply;
     },
     "one two", "Bedrock stream failed: "},
};

ralo_ai::stream::StreamOptions keyed() {
    ralo_ai::stream::StreamOptions o;
    o.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
    // The queued replies are HTTP bodies, so the transport is pinned to SSE; the Responses API
    // also has a WebSocket path.
    o.transport = ralo_ai::stream::Transport::Sse;
    return o;
}

// `levels` is the depth of the nested value alone, not of the whole event. Each call gets its own
// server with one queued reply, so nothing carries over between runs.
ralo_ai::testing::CallRecord call(const Case& c, int levels) {
    LoopbackServer server;
    server.enqueue(c.reply(nested_text(levels)));
    auto model = ralo_ai::testing::completions_model(server.url("/v1"), c.provider);
    // The helper is shared by the rows; replacing `api` here is what selects the adapter under
    // test.
    model.api = c.api;
    return ralo_ai::testing::collect(ralo_ai::stream::stream_simple(model, {}, keyed()));
}

TEST(DeepProviderEvents, PastTheReadersLimitTheCallEndsWithWhy) {
    ralo_ai::testing::TempHome home;
    // AWS settings from the developer's machine could change how the Bedrock row is sent. `home`
    // puts them back when the test ends.
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_ACCESS_KEY_ID",
                             "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK"}) {
        home.env().unset(name);
    }
    const std::string why = ralo_ai::api::fields::too_deep_event_text();
    // The wording is pinned here once as a literal; the checks below compare against `why`.
    EXPECT_EQ(why, "the provider sent an event nested too deeply to read: more than 127 levels of objects and arrays");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // The event as deep as the reader takes: read as any other.
        const auto read = call(c, json::kMaxDepth - c.above);
        // The next lines dereference `final`, so this has to be an ASSERT; a failure also ends the
        // loop for the remaining rows.
        ASSERT_TRUE(read.final) << read.lines.back();
        // Rows finish normally for different reasons, a stop or a tool use, so the check only
        // rules out an error.
        EXPECT_NE(read.final->stop_reason, StopReason::Error) << read.lines.back();
        EXPECT_EQ(read.final->text(), c.text_when_read);

        // One level deeper: the call fails and says why (a failed reply's
        // tool calls are never run); what came before is kept in it.
        const auto deep = call(c, json::kMaxDepth - c.above + 1);
        ASSERT_TRUE(deep.final);
        EXPECT_EQ(deep.final->stop_reason, StopReason::Error);
        EXPECT_EQ(deep.final->error_message, std::string(c.error_prefix) + why);
        // Rows with deep arguments expect "one " in both runs, so there the stop reason and
        // message make the difference.
        EXPECT_EQ(deep.final->text(), "one ");
    }
}

TEST(DeepProviderEvents, AWebSocketEventPastTheLimitSaysSo) {
    using ralo_ai::api::openai_responses::WsError;
    using ralo_ai::api::openai_responses::WsMessage;
    WsMessage message;
    message.kind = WsMessage::Kind::Text;
    // The outer object adds one level, making kMaxDepth + 1, the smallest depth that must be
    // refused.
    message.payload = R"({"type":"response.output_text.delta","x":)" + nested_text(json::kMaxDepth) + "}";
    const auto deep = ralo_ai::api::openai_responses::websocket_json(message);
    ASSERT_TRUE(std::holds_alternative<WsError>(deep));
    EXPECT_EQ(std::get<WsError>(deep).message, ralo_ai::api::fields::too_deep_event_text());
    // An unclosed object is shallow but malformed, and must get the general message instead of the
    // depth one.
    message.payload = "{";
    const auto broken = ralo_ai::api::openai_responses::websocket_json(message);
    ASSERT_TRUE(std::holds_alternative<WsError>(broken));
    EXPECT_EQ(std::get<WsError>(broken).message, "invalid JSON in Responses WebSocket response");
}

}  // namespace deep_event_test
