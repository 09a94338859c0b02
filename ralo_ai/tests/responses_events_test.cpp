// The Responses event mapping and the pure pieces of the WebSocket
// exchange: sequences of events as tables of emitted lines, the error
// classification, frames, received messages and continuation bodies.

#include "ralo_ai/api/openai_responses.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::openai_responses {
namespace responses_events_test {

using types::Json;
using V = std::vector<std::string>;

// What one decode run leaves for a test to check. The lines and the final message come from the
// collected stream, so they show what a consumer sees; the state is written by handle_event while
// events are fed, and shows what the decoder kept even where no event was emitted.
struct Decoded {
    V lines;                      // the events, then "outcome ..." of the last event
    std::optional<types::AssistantMessage> final;
    DecodeState state;
};

// Feeds SSE events ("name|json" or bare json) to one builder; a Done ends
// with finish, a Failed with fail, otherwise the builder is failed with
// "(no terminal)" so the lines show that nothing ended the call.
Decoded decode_events(const std::vector<std::string>& events, model::Model model = testing::completions_model("x")) {
    // The default argument is a completions model, so the api is set here for each run; the model
    // is taken by value and the caller's copy stays as it was.
    model.api = "openai-responses";
    auto [sink, stream] = event::EventStream::channel();
    Decoded d;
    {
        // The sink moves into the builder, and this inner scope destroys the builder before the
        // stream is collected below.
        PartialBuilder builder(model, std::move(sink));
        bool ended = false;
        for (const auto& e : events) {
            sse::SseEvent ev;
            // A bar splits name from data only when the text does not open with a brace, so a bare
            // JSON event holding an id such as "call_1|fc_1" stays in one piece. With
            // "error|{...}" the event name is "error" and the rest is data. front() is reached
            // only after a bar was found, so the string is not empty there.
            if (const auto bar = e.find('|'); bar != std::string::npos && e.front() != '{') {
                ev.event = e.substr(0, bar);
                ev.data = e.substr(bar + 1);
            } else {
                ev.data = e;
            }
            // The same state goes into each call, since later events refer by output_index to
            // items that earlier ones opened. An outcome that is neither Done nor Failed just
            // moves on to the next event.
            Outcome o = handle_event(ev, builder, d.state);
            if (o.kind == Outcome::Kind::Done) {
                // finish and fail are called on the moved builder, so it must not be fed again:
                // the break skips the remaining events, and the ended flag keeps the fallback
                // below from ending the call twice.
                std::move(builder).finish(o.reason, model);
                ended = true;
                break;
            }
            if (o.kind == Outcome::Kind::Failed) {
                std::move(builder).fail(o.text, false, model);
                ended = true;
                break;
            }
        }
        if (!ended) std::move(builder).fail("(no terminal)", false, model);
    }
    auto r = testing::collect(std::move(stream));
    d.lines = std::move(r.lines);
    d.final = std::move(r.final);
    return d;
}

// One full turn mixed with input that must leave no trace in the lines: data that is not JSON, an
// unknown event type, a text delta aimed at the reasoning item, a done item that was never added,
// and a delta after the terminal event, which the helper does not feed.
TEST(ResponsesEvents, TurnWithReasoningTextAndToolCalls) {
    const auto d = decode_events({
        R"({"type":"response.created","response":{"id":"resp_1"}})",
        "not json",
        R"({"type":"response.unknown_kind","output_index":0})",
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1"}})",
        R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"Plan"})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Plan"}],"encrypted_content":"E"}})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","phase":"commentary"}})",
        R"({"type":"response.output_text.delta","output_index":1,"delta":"Hé"})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"wrong block kind"})",
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","content":[]}})",
        R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls"}})",
        R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\":"})",
        R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls","arguments":"{\"a\":"}})",
        R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","call_id":"call_2","id":"","name":"cat"}})",
        R"({"type":"response.output_item.done","output_index":3,"item":{"type":"function_call","call_id":"call_2","arguments":"{\"f\":1}"}})",
        R"({"type":"response.output_item.done","output_index":4,"item":{"type":"custom_tool_call","id":"ct"}})",
        R"({"type":"response.output_item.done","output_index":5,"item":{"type":"function_call","call_id":"orphan"}})",
        R"({"type":"response.completed","response":{"id":"resp_1b","status":"completed","service_tier":"default","usage":{"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":30,"cache_write_tokens":80},"output_tokens_details":{"reasoning_tokens":3}}}})",
        R"({"type":"response.output_text.delta","output_index":1,"delta":"after"})",
    });
    // The first tool call's arguments stop at {"a": and cannot be parsed, so its end line carries
    // {}. The second call has an empty item id, so its id is plain call_2 without a bar; its
    // arguments come only with the done item, hence an end line and no delta. The reason is
    // toolUse although the response status is "completed".
    EXPECT_EQ(d.lines, (V{"start", "thinking_start 0", "thinking_delta 0 Plan", "thinking_end 0 Plan", "text_start 1",
                          "text_delta 1 Hé", "text_end 1 Hé", "toolcall_start 2 call_1|fc_1 ls",
                          "toolcall_delta 2 {\"a\":", "toolcall_end 2 call_1|fc_1 ls {}",
                          "toolcall_start 3 call_2 cat", "toolcall_end 3 call_2 cat {\"f\":1}", "done toolUse"}));
    const auto& m = *d.final;
    // The id given by response.created, resp_1, is replaced by the one in the terminal event.
    EXPECT_EQ(m.response_id, "resp_1b");
    EXPECT_EQ(m.raw_stop_reason, "completed");
    // The signature is the whole done item as compact JSON, encrypted content included. The
    // comparison is on text, so the order of the keys counts as well.
    EXPECT_EQ(m.content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature,
              R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Plan"}],"encrypted_content":"E"})");
    // The phase appears only in the added item, not in the done item, so it has to be carried from
    // one to the other. The done item's empty content likewise does not wipe the streamed "Hé".
    EXPECT_EQ(m.content[1].get_if<types::ContentBlock::Text>()->text_signature,
              R"({"v":1,"id":"msg_1","phase":"commentary"})");
    // Input excludes cached tokens: 100 - 30 read - 80 written would be -10, and the result must
    // stop at 0 instead of wrapping round in an unsigned count.
    EXPECT_EQ(m.usage.input, 0u);
    EXPECT_EQ(m.usage.cache_read, 30u);
    EXPECT_EQ(m.usage.cache_write, 80u);
    // The 3 reasoning tokens are reported beside the output count and not taken out of its 7.
    EXPECT_EQ(m.usage.output, 7u);
    EXPECT_EQ(m.usage.reasoning, 3u);
    EXPECT_TRUE(m.usage.cache_read_available);
    V kinds;
    // Each output_item.done leaves its item in the state, including the custom tool call and the
    // orphan call that gave no lines. Six done events therefore make six kinds, in order of
    // arrival.
    for (const auto& item : d.state.output_items) kinds.push_back(item["type"].get<std::string>());
    EXPECT_EQ(kinds, (V{"reasoning", "message", "function_call", "function_call", "custom_tool_call", "function_call"}));
}

// Each case runs through a fresh builder and is judged by its last line, so the events before the
// ending need not be spelled out.
TEST(ResponsesEvents, EndingsTable) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::string last_line;
        // Empty means that the raw stop reason is not checked for the case, not that it must be
        // absent.
        std::optional<std::string> raw_stop;
    };
    const std::string index_text =
        "The Responses server sent `{}` without a valid output_index. Each item event needs a non-negative integer "
        "index. Use a compliant server and retry.";
    const auto index_error = [&](const std::string& type) {
        // Works on a copy, because the template is used again for the next event type. For a text
        // delta the braces become response.output_text.delta, and the prefix matches how a failed
        // ending is printed.
        std::string t = index_text;
        t.replace(t.find("{}"), 2, type);
        return "error error " + t;
    };
    // The first case holds an empty response object, so its "completed" cannot come from a status
    // in the payload. An index of 2.0 is refused although its value is whole: the JSON number must
    // be an integer. An open tool call turns even response.completed into an error. Of the two
    // incomplete endings only max_output_tokens gives length; both keep the raw reason
    // "incomplete".
    const Case cases[] = {
        {"event name wins over the JSON type",
         {R"(response.completed|{"type":"response.output_text.delta","response":{}})"}, "done stop", "completed"},
        {"incomplete for max tokens is length",
         {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
         "done length", "incomplete"},
        {"incomplete for content filter is stop",
         {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})"},
         "done stop", "incomplete"},
        {"a done response reported failed is a failure with the server's text",
         {R"({"type":"response.done","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})"},
         "error error server_error: boom", "failed"},
        {"a cancelled response is a failure",
         {R"({"type":"response.done","response":{"status":"cancelled"}})"},
         "error error response_cancelled: the response was cancelled", "cancelled"},
        {"negative output_index", {R"({"type":"response.output_text.delta","output_index":-1,"delta":"x"})"},
         index_error("response.output_text.delta"), std::nullopt},
        {"float output_index", {R"({"type":"response.output_item.added","output_index":2.0,"item":{}})"},
         index_error("response.output_item.added"), std::nullopt},
        {"open tool call at the end",
         {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n"}})",
          R"({"type":"response.completed","response":{}})"},
         "error error The Responses server ended the stream with an unfinished tool call. Each call needs "
         "output_item.done. Use a compliant server and retry.",
         std::nullopt},
        {"error event with only its type", {R"({"type":"error"})"}, "error error error: error", std::nullopt},
        {"event named error without an error type", {R"(error|{"detail":"x"})"},
         "error error provider_error: provider error", std::nullopt},
        {"response.failed with its error",
         {R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded","message":"slow down"}}})"},
         "error error rate_limit_exceeded: slow down", std::nullopt},
        {"no terminal event", {R"({"type":"response.created","response":{"id":"r"}})"}, "error error (no terminal)",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decode_events(c.events);
        // Stops this test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(d.lines.empty());
        EXPECT_EQ(d.lines.back(), c.last_line);
        if (c.raw_stop) {
            EXPECT_EQ(d.final->raw_stop_reason, c.raw_stop);
        }
    }
}

TEST(ResponsesEvents, ErrorClassificationTable) {
    struct Case {
        const char* event;
        // The error code, then the full text shown for it; empty means that the event is not an
        // error at all.
        std::optional<std::pair<std::string, std::string>> want;
    };
    using P = std::pair<std::string, std::string>;
    // Missing parts fall back step by step: with no code the nested error type serves, so
    // "overloaded" becomes both code and message, and with no type either the code is
    // provider_error. The status is read from status or status_code. A retry time may come from
    // resets_in_seconds or from the header, where " 12 " is trimmed to 12; "-3", "1.5" and an
    // empty value are dropped, as is a status of -1, without losing the error itself.
    const Case cases[] = {
        {R"({"type":"error","status":429,"error":{"code":"rate_limit","message":"slow","resets_in_seconds":30}})",
         P{"rate_limit", "HTTP 429 rate_limit: slow (retry-after: 30s)"}},
        {R"({"type":"response.failed"})", P{"response_failed", "response_failed: response_failed"}},
        {R"({"type":"error","code":"c","message":"m"})", P{"c", "c: m"}},
        {R"({"type":"error","error":{"message":"m"}})", P{"provider_error", "provider_error: m"}},
        {R"({"type":"error","status_code":503,"error":{"type":"overloaded"},"headers":{"retry-after":" 12 "}})",
         P{"overloaded", "HTTP 503 overloaded: overloaded (retry-after: 12s)"}},
        {R"({"type":"error","code":"c","headers":{"retry-after":"-3"}})", P{"c", "c: c"}},
        {R"({"type":"error","code":"c","headers":{"retry-after":"1.5"}})", P{"c", "c: c"}},
        {R"({"type":"error","code":"c","status":-1,"headers":{"retry-after":""}})", P{"c", "c: c"}},
        {R"({"type":"response.completed"})", std::nullopt},
        {R"(["error"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // Compares the optionals whole, so one check covers both the code and the text, or the
        // absence of both.
        EXPECT_EQ(websocket_event_error(ralo_runtime::json::parse(c.event)), c.want);
    }
}

TEST(ResponsesWebSocketPieces, UrlsFramesAndMessages) {
    auto m = testing::completions_model("x");
    m.api = "openai-codex-responses";
    auto azure = m;
    azure.api = "azure-openai-responses";
    // Flattens the result to a string, with errors prefixed, so that good and refused URLs can be
    // compared in the same way.
    const auto url = [](std::string_view u, const model::Model& model) {
        auto r = websocket_url(u, model);
        if (auto* s = std::get_if<std::string>(&r)) return *s;
        return "error: " + std::get<WsError>(r).message;
    };
    EXPECT_EQ(url("https://a.test/codex/responses?x=1", m), "wss://a.test/codex/responses?x=1");
    EXPECT_EQ(url("http://127.0.0.1:8080/v1/responses", m), "ws://127.0.0.1:8080/v1/responses");
    // For the azure api the query is dropped, while the codex URL above keeps its own.
    EXPECT_EQ(url("https://r.test/openai/v1/responses?api-version=v1", azure), "wss://r.test/openai/v1/responses");
    EXPECT_EQ(url("ftp://a.test/x", m), "error: unsupported Responses WebSocket URL scheme: ftp");

    std::vector<std::pair<std::string, std::string>> headers;
    // An empty result means that the header was accepted. Names are stored in lower case and match
    // without regard to case, so the second insert replaces the first value instead of adding a
    // second entry.
    EXPECT_FALSE(insert_websocket_header(headers, "Session-Id", "a"));
    EXPECT_FALSE(insert_websocket_header(headers, "session-id", "b\tü"));
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"session-id", "b\tü"}}));
    EXPECT_EQ(insert_websocket_header(headers, "bad name", "v")->message, "invalid header name: bad name");
    // A tab and non-ASCII bytes pass in a value, as shown above, but a line break is refused,
    // since it would end the header line and begin another.
    EXPECT_EQ(insert_websocket_header(headers, "x", "a\r\nb")->message, "invalid WebSocket header value");

    const auto frame = websocket_frame(ralo_runtime::json::parse(
        R"({"model":"m","stream":true,"input":[],"background":false,"store":false,"prompt_cache_key":"s"})"));
    // stream and background are removed and type is added at the end. The key order is what
    // results when the last key fills each gap: prompt_cache_key takes the place of stream, then
    // store that of background. The text comparison fixes this order.
    EXPECT_EQ(std::get<std::string>(frame),
              R"({"model":"m","prompt_cache_key":"s","input":[],"store":false,"type":"response.create"})");
    EXPECT_EQ(std::get<WsError>(websocket_frame(Json::array())).message, "Responses request body is not an object");

    // Reduces the three possible results to text: a message to ignore gives "skip", JSON gives its
    // compact form, and an error gives its message, marked when its fallback flag is set.
    const auto msg = [](WsMessage::Kind kind, std::string payload,
                        std::optional<std::pair<std::uint16_t, std::string>> close = std::nullopt) {
        auto r = websocket_json(WsMessage{kind, std::move(payload), std::move(close)});
        if (std::holds_alternative<std::monostate>(r)) return std::string("skip");
        if (auto* j = std::get_if<Json>(&r)) return ralo_runtime::json::to_compact(*j);
        const auto& e = std::get<WsError>(r);
        return e.message + (e.fallback ? " [fallback]" : "");
    };
    EXPECT_EQ(msg(WsMessage::Kind::Text, R"({"a":1})"), R"({"a":1})");
    EXPECT_EQ(msg(WsMessage::Kind::Binary, "[1]"), "[1]");
    // Bad JSON carries no fallback mark, unlike a close before completion, which does with or
    // without a close code.
    EXPECT_EQ(msg(WsMessage::Kind::Text, "{"), "invalid JSON in Responses WebSocket response");
    EXPECT_EQ(msg(WsMessage::Kind::Ping, ""), "skip");
    EXPECT_EQ(msg(WsMessage::Kind::Close, ""), "WebSocket closed before response completion [fallback]");
    EXPECT_EQ(msg(WsMessage::Kind::Close, "", std::pair<std::uint16_t, std::string>{1000, "bye"}),
              "WebSocket closed before response completion: 1000 bye [fallback]");

    // The same three arguments must give the same key, or a kept socket would not be found again;
    // changing only the session or only the last argument must give a different one.
    const auto k = socket_cache_key("s1", "https://u", "secret");
    EXPECT_EQ(k, socket_cache_key("s1", "https://u", "secret"));
    EXPECT_NE(k, socket_cache_key("s2", "https://u", "secret"));
    EXPECT_NE(k, socket_cache_key("s1", "https://u", "secret2"));
}

TEST(ResponsesWebSocketPieces, ContinuationTable) {
    const Json first = ralo_runtime::json::parse(
        R"({"model":"m","input":[{"role":"user","content":"a"}],"instructions":"I","tools":[]})");
    // The stored turn has one input item and one output item, so a follow-up must begin with
    // exactly these two to be continued. The origin is left empty, and the first request is kept
    // whole for the comparison.
    const Continuation c{"resp_1", {ralo_runtime::json::parse(R"({"type":"message","id":"msg_1"})")},
                         request_without_input(first), std::nullopt, first};
    struct Case {
        const char* name;
        const char* body;
        const char* want;  // nullptr: no continuation
    };
    // In the first case three input items lose the two known ones and only "b" is sent. Its tools
    // and instructions are swapped against the stored request: key order does not prevent a match,
    // and the new body's order is kept. With nothing new the body still continues, with an empty
    // input. One item is shorter than the two-item prefix, so that request cannot be continued.
    const Case cases[] = {
        {"one new item",
         R"({"model":"m","input":[{"role":"user","content":"a"},{"type":"message","id":"msg_1"},{"role":"user","content":"b"}],"tools":[],"instructions":"I"})",
         R"({"model":"m","input":[{"role":"user","content":"b"}],"tools":[],"instructions":"I","previous_response_id":"resp_1"})"},
        {"nothing new",
         R"({"model":"m","input":[{"role":"user","content":"a"},{"type":"message","id":"msg_1"}],"instructions":"I","tools":[]})",
         R"({"model":"m","input":[],"instructions":"I","tools":[],"previous_response_id":"resp_1"})"},
        {"changed instructions",
         R"({"model":"m","input":[{"role":"user","content":"a"},{"type":"message","id":"msg_1"}],"instructions":"J","tools":[]})",
         nullptr},
        {"history rewritten",
         R"({"model":"m","input":[{"role":"user","content":"z"},{"type":"message","id":"msg_1"}],"instructions":"I","tools":[]})",
         nullptr},
        {"shorter than the prefix", R"({"model":"m","input":[{"role":"user","content":"a"}],"instructions":"I","tools":[]})",
         nullptr},
        {"input not an array", R"({"model":"m","input":"a","instructions":"I","tools":[]})", nullptr},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const auto got = cached_request_body(ralo_runtime::json::parse(cs.body), c);
        if (cs.want == nullptr) {
            EXPECT_FALSE(got);
        } else {
            // Ends the test here when there is no body, because the next line dereferences it.
            ASSERT_TRUE(got);
            EXPECT_EQ(ralo_runtime::json::to_compact(*got), cs.want);
        }
    }
}

}  // namespace
}  // namespace ralo_ai::api::openai_responses
