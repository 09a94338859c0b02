// The vesk-messages gateway adapter: the request body in the engine's own
// JSON, the replay of the gateway's events and terminal fields whatever the
// byte boundaries, and whole calls against the loopback server.

#include "ralo_ai/api/vesk_messages.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::api::vesk_messages {
namespace vesk_messages_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using testing::CallRecord;
using types::ContentBlock;
using types::Json;
using V = std::vector<std::string>;

// The prices count per million tokens, which expect_conversation relies on when it works out the
// cost.
model::Model gateway(std::string base_url) {
    model::Model m;
    m.id = "vesk-1";
    m.api = "vesk-messages";
    m.provider = "quarle";
    m.base_url = std::move(base_url);
    m.cost.input = 2.0;
    m.cost.output = 8.0;
    return m;
}

// The default secret is also the text that the redaction case and the authorization header check
// look for, so the three must change together.
stream::StreamOptions keyed(std::string secret = "qk-test-secret") {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{std::move(secret), false};
    return o;
}

TEST(VeskRequest, BodyInTheEnginesOwnJson) {
    types::Context c;
    // The two user messages cover both forms of content: plain text is written as a string, blocks
    // as an array.
    c.messages.push_back(types::UserMessage{types::UserContent("hi"), 5});
    c.messages.push_back(types::UserMessage{types::UserContent(types::UserContent::Blocks{ContentBlock::text("a")}), 6});
    auto reply = types::AssistantMessage::empty("vesk-messages", "quarle", "vesk-1");
    reply.content = {ContentBlock(types::ToolCall{"c1", "ls", Json::object(), std::nullopt})};
    reply.stop_reason = types::StopReason::ToolUse;
    reply.timestamp = 7;
    c.messages.push_back(reply);
    types::ToolResultMessage result;
    result.tool_call_id = "c1";
    result.tool_name = "ls";
    result.content = {ContentBlock::text("x")};
    result.timestamp = 8;
    c.messages.push_back(result);
    c.tools.push_back({"ls", "List", Json::object({{"type", "object"}})});

    stream::StreamOptions bare;
    // The expected body has no key for this choice and still lists the tool.
    bare.tool_choice = stream::ToolChoice(stream::ToolChoice::None{});
    // Options left unset are written as null and not left out, as is the system prompt; an unset
    // thinking level becomes "off".
    EXPECT_EQ(ralo_runtime::json::to_compact(build_request(gateway("g"), c, bare)),
              R"({"model":"vesk-1","context":{"systemPrompt":null,"messages":[)"
              R"({"role":"user","content":"hi","timestamp":5},)"
              R"({"role":"user","content":[{"type":"text","text":"a"}],"timestamp":6},)"
              R"({"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"ls","arguments":{}}],"api":"vesk-messages","provider":"quarle","model":"vesk-1",)"
              R"("usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"stopReason":"toolUse","timestamp":7},)"
              R"({"role":"toolResult","toolCallId":"c1","toolName":"ls","content":[{"type":"text","text":"x"}],"isError":false,"timestamp":8}],)"
              R"("tools":[{"name":"ls","description":"List","parameters":{"type":"object"}}]},)"
              R"("options":{"temperature":null,"maxTokens":null,"reasoning":"off","sessionId":null}})");

    types::Context s;
    s.system_prompt = "sys";
    stream::StreamOptions full;
    full.temperature = 0.7;
    full.max_tokens = 99;
    full.thinking_level = types::ThinkingLevel::XHigh;
    full.session_id = "sess";
    EXPECT_EQ(ralo_runtime::json::to_compact(build_request(gateway("g"), s, full)),
              R"({"model":"vesk-1","context":{"systemPrompt":"sys","messages":[],"tools":[]},)"
              R"("options":{"temperature":0.7,"maxTokens":99,"reasoning":"xhigh","sessionId":"sess"}})");
    // JSON has no infinity, so the number goes out as null, just like an unset temperature.
    full.temperature = std::numeric_limits<double>::infinity();
    EXPECT_NE(ralo_runtime::json::to_compact(build_request(gateway("g"), s, full)).find(R"("temperature":null)"),
              std::string::npos);
}

// A tool that cut its output keeps the kept text in its details too, for
// its own display: the gateway gets the text once, with the rest of the
// details.
TEST(VeskRequest, ACutToolOutputGoesOnce) {
    const std::string kept = "KEPT-" + std::string(64, 'x');
    types::Context c;
    types::ToolResultMessage result;
    result.tool_call_id = "c1";
    result.tool_name = "bash";
    // The kept text is followed by a notice, so the content and the copy in the details are not
    // equal strings; the one contains the other.
    result.content = {ContentBlock::text(kept + "\n\n[Showing lines 3-4 of 4. Full output: /tmp/out.log]")};
    result.details = Json::object({{"truncation", Json::object({{"content", kept}, {"truncated", true}, {"totalLines", 4}})},
                                   {"fullOutputPath", "/tmp/out.log"}});
    result.timestamp = 8;
    c.messages.push_back(result);
    const std::string body = ralo_runtime::json::to_compact(build_request(gateway("g"), c, {}));
    // The first and the last place where the text is found must be the same, so it cannot occur
    // twice.
    EXPECT_EQ(body.find(kept), body.rfind(kept)) << body;
    // Just the inner content key goes: its neighbours in truncation and the path beside it stay,
    // in their order.
    EXPECT_NE(body.find(R"("details":{"truncation":{"truncated":true,"totalLines":4},"fullOutputPath":"/tmp/out.log"})"),
              std::string::npos)
        << body;
    // The message itself keeps its details.
    EXPECT_EQ(c.messages[0].get_if<types::ToolResultMessage>()->details, result.details);
}

// The event name is deliberately useless: the replay has to go by the type inside the data. The
// blank line ends the event.
std::string ev(const std::string& json) { return "event: ignored\ndata: " + json + "\n\n"; }

// Text, a redacted signed thought, a tool call whose end carries no usable
// arguments (salvaged from the deltas) and one whose end carries them.
std::string conversation_body() {
    std::string b;
    b += ev(R"({"type":"start","partial":{}})");
    // The index 7 is not used: a start opens the next block of the message, here 0, as the
    // expected lines show.
    b += ev(R"({"type":"text_start","contentIndex":7})");
    // A delta without an index counts as index 0. The accented letter takes two bytes, so small
    // pieces cut through it.
    b += ev(R"({"type":"text_delta","delta":"Hé"})");
    b += ev(R"({"type":"text_delta","contentIndex":0,"delta":" 日本"})");
    b += ev(R"({"type":"text_end","contentIndex":0,"contentSignature":"ts"})");
    b += ev(R"({"type":"thinking_start"})");
    b += ev(R"({"type":"thinking_delta","contentIndex":1,"delta":"hm"})");
    b += ev(R"({"type":"thinking_end","contentIndex":1,"contentSignature":"sig","redacted":true})");
    b += ev(R"({"type":"toolcall_start","contentIndex":2,"id":"c1","toolName":"ls"})");
    // The arguments stop in the middle of a string. As the end event below has none, this fragment
    // is completed to {"p":"sr"}.
    b += ev(R"({"type":"toolcall_delta","contentIndex":2,"delta":"{\"p\":\"sr"})");
    b += ev(R"({"type":"toolcall_end","contentIndex":2,"toolCall":{"id":"c1","name":"ls"}})");
    b += ev(R"({"type":"toolcall_start","contentIndex":3,"id":"c2","toolName":"cat"})");
    // 3.0 is not taken as an integer index, so this delta is reported at index 0 and the call at 3
    // gets its arguments from its end event.
    b += ev(R"({"type":"toolcall_delta","contentIndex":3.0,"delta":"ignored at index 0"})");
    b += ev(R"({"type":"toolcall_end","contentIndex":3,"toolCall":{"id":"c2","name":"cat","arguments":{"f":1}}})");
    // This marker does not end the replay, and the unknown type after it is passed over without an
    // error.
    b += "data: [DONE]\n\n";
    b += ev(R"({"type":"mystery"})");
    // Several fields are corrected or dropped on the way: the reason "stop" becomes toolUse
    // because the message holds tool calls, a level that is not a string is left unset, and the
    // totals and costs given here give way to computed ones.
    b += ev(R"({"type":"done","reason":"stop","responseId":"resp-9","providerThinkingLevel":7,)"
            R"("usage":{"input":100,"output":10,"cacheRead":5,"cacheWrite":0,"totalTokens":999,"cost":{"input":9,"output":9,"cacheRead":9,"cacheWrite":9,"total":36}}})");
    // Comes after the terminal event, so it must leave no line.
    b += ev(R"({"type":"text_start"})");
    return b;
}

// One line per event: its name, the block index, then the payload. A delta line shows its own
// piece, while an end line shows the whole block, so "Hé" and " 日本" end as "Hé 日本".
const V kConversationLines = {"start", "text_start 0", "text_delta 0 Hé", "text_delta 0  日本", "text_end 0 Hé 日本",
                              "thinking_start 1", "thinking_delta 1 hm", "thinking_end 1 hm",
                              "toolcall_start 2 c1 ls", "toolcall_delta 2 {\"p\":\"sr",
                              "toolcall_end 2 c1 ls {\"p\":\"sr\"}", "toolcall_start 3 c2 cat",
                              "toolcall_delta 0 ignored at index 0", "toolcall_end 3 c2 cat {\"f\":1}", "done toolUse"};

void expect_conversation(const CallRecord& r) {
    // Leaves this helper before the final message is dereferenced; the calling test itself goes
    // on.
    ASSERT_TRUE(r.final);
    const auto& m = *r.final;
    EXPECT_EQ(m.content[0].get_if<ContentBlock::Text>()->text_signature, "ts");
    const auto* thought = m.content[1].get_if<ContentBlock::Thinking>();
    EXPECT_TRUE(thought->redacted);
    EXPECT_EQ(thought->thinking_signature, "sig");
    EXPECT_EQ(m.response_id, "resp-9");
    EXPECT_EQ(m.provider_thinking_level, std::nullopt);
    EXPECT_EQ(m.usage.input, 100u);
    EXPECT_EQ(m.usage.cache_read, 5u);
    EXPECT_TRUE(m.usage.cache_read_available);
    // Added up from the parts, 100 + 10 + 5 + 0 = 115, and not the 999 that the gateway sent.
    EXPECT_EQ(m.usage.total_tokens, 115u);
    // 200 for input and 80 for output, over a million, is 0.00028; the 36 sent by the gateway is
    // not used, and the five cached tokens add nothing at this model's prices.
    EXPECT_DOUBLE_EQ(m.usage.cost.total, (100 * 2.0 + 10 * 8.0) / 1e6);
}

TEST(VeskStream, EventsDoNotDependOnByteBoundaries) {
    const auto call = std::make_shared<stream::Call>(stream::Call{gateway("https://g.test"), {}, keyed()});
    const std::string body = conversation_body();
    // One byte at a time cuts every line and every multi-byte character; the last size hands over
    // the body whole. The sizes between put the cuts at other places.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{6}, std::size_t{29}, body.size()}) {
        const CallRecord r = testing::replay_body(call, make_adapter, body, piece);
        EXPECT_EQ(r.lines, kConversationLines) << piece;
        expect_conversation(r);
    }
}

TEST(VeskStream, TerminalEventsAndEndings) {
    struct Case {
        std::string name;
        std::string body;
        V lines;
    };
    // None of these bodies has a start event, yet each expected list opens with "start": the
    // stream supplies it. A missing reason falls back to stop for done and to error for error. A
    // missing error text gets a default, while an empty one is kept, hence the trailing space. The
    // [DONE] marker does not count as a terminal event, and an event cut off before its blank line
    // is still handled when the body ends.
    const std::vector<Case> cases = {
        {"done without reason", ev(R"({"type":"done"})"), {"start", "done stop"}},
        {"toolUse without a tool call", ev(R"({"type":"done","reason":"toolUse"})"), {"start", "done toolUse"}},
        {"length", ev(R"({"type":"done","reason":"length"})"), {"start", "done length"}},
        {"error aborted without text", ev(R"({"type":"error","reason":"aborted"})"),
         {"start", "error aborted gateway request failed"}},
        {"error with an empty text", ev(R"({"type":"error","reason":"error","errorMessage":""})"), {"start", "error error "}},
        {"error echoing the key", ev(R"({"type":"error","errorMessage":"bad key qk-test-secret"})"),
         {"start", "error error bad key [redacted]"}},
        {"no terminal event", ev(R"({"type":"text_start"})") + "data: [DONE]\n\n",
         {"start", "text_start 0", "error error gateway stream ended without a terminal event"}},
        {"a terminal event without its blank line still counts", "data: {\"type\":\"done\",\"reason\":\"length\"}",
         {"start", "done length"}},
    };
    for (const auto& c : cases) {
        // A new server for each case, so no reply is left over for the next one.
        LoopbackServer server;
        server.enqueue(testing::sse_in_pieces(c.body, 4));
        const CallRecord r = testing::collect(stream::stream_simple(gateway(server.url()), {}, keyed()));
        EXPECT_EQ(r.lines, c.lines) << c.name;
    }

    // A usage that does not read (no totalTokens) leaves the message alone.
    auto message = types::AssistantMessage::empty("vesk-messages", "quarle", "vesk-1");
    // A marker value: it would turn into 1 if the incomplete usage were applied in part.
    message.usage.input = 3;
    // The usage is taken whole or not at all, and a response id that is a number is not converted
    // to text.
    apply_terminal_fields(ralo_runtime::json::parse(R"({"usage":{"input":1,"output":1,"cacheRead":0,"cacheWrite":0,"cost":{}},"responseId":5})"),
                          message);
    EXPECT_EQ(message.usage.input, 3u);
    EXPECT_EQ(message.response_id, std::nullopt);
    // A usage may also be an array, read by position: the first element, 4, becomes the input
    // count.
    apply_terminal_fields(ralo_runtime::json::parse(R"({"usage":[4,1,0,0,0,false,null,5,{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}]})"), message);
    EXPECT_EQ(message.usage.input, 4u);
    EXPECT_FALSE(message.usage.cache_read_available);
}

TEST(VeskStream, WholeCallOnTheWireRefusalsAndCancel) {
    LoopbackServer server;
    server.enqueue(testing::sse_in_pieces(conversation_body(), 3));
    // The extra slashes at the end are dropped before the path is joined, giving /v1/messages.
    auto m = gateway(server.url("/v1///"));
    // A model header with the name of one of the adapter's own does not replace it: both
    // authorization lines are sent, the adapter's first.
    m.headers = {{"x-z", "1"}, {"authorization", "extra"}};
    types::Context c;
    c.system_prompt = "sys";
    CallRecord r = testing::collect(stream::stream_simple(m, c, keyed()));
    EXPECT_EQ(r.lines, kConversationLines);
    expect_conversation(r);
    // Stops the test here if nothing arrived, since the first request is read next.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto requests = server.requests();
    const auto& req = requests[0];
    EXPECT_EQ(req.target, "/v1/messages");
    // The name x-session-affinity is asked for so that its absence is checked too; these options
    // set no session id.
    EXPECT_EQ(testing::headers_named(req, {"authorization", "accept", "content-type", "x-z", "x-session-affinity"}),
              (V{"authorization: Bearer qk-test-secret", "accept: text/event-stream", "content-type: application/json",
                 "authorization: extra", "x-z: 1"}));

    struct Case {
        std::string name;
        std::function<Reply()> reply;
        V lines;
    };
    // A refused call ends in one error line with the status, its standard phrase and the body. 529
    // has no standard phrase, hence the placeholder. In the last case the connection closes inside
    // a chunked body, after one event has already been delivered.
    const std::vector<Case> cases = {
        {"overloaded", [] { return Reply::text(529, "overloaded"); }, {"error error HTTP 529 <unknown status code>: overloaded"}},
        {"server error", [] { return Reply::text(500, "boom"); }, {"error error HTTP 500 Internal Server Error: boom"}},
        {"broken body", [] { return Reply(200).header("content-type", "text/event-stream").chunked().chunk(ev(R"({"type":"text_start"})")).close(); },
         {"text_start 0", "<stream failed>"}},
    };
    for (const auto& k : cases) {
        LoopbackServer s;
        s.enqueue(k.reply());
        r = testing::collect(stream::stream_simple(gateway(s.url()), {}, keyed()));
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front(), "start") << k.name;
        // The opening line was just checked, so the cases list what follows it.
        r.lines.erase(r.lines.begin());
        // The rest of this message depends on how the connection broke, so just its prefix is
        // compared and the line is replaced by a fixed word.
        if (!r.lines.empty() && r.lines.back().rfind("error error stream failed: ", 0) == 0) r.lines.back() = "<stream failed>";
        EXPECT_EQ(r.lines, k.lines) << k.name;
    }

    // Without a credential the call still opens with "start" and then reports the failure as an
    // event, not as an exception.
    stream::StreamOptions none;
    r = testing::collect(stream::stream_simple(gateway(server.url()), {}, none));
    EXPECT_EQ(r.lines, (V{"start", "error error no API key for provider quarle"}));

    // The server sends one delta and then holds the body open, so the call can end here only
    // through the cancel.
    LoopbackServer stalled;
    stalled.enqueue(std::move(Reply(200)
                                  .header("content-type", "text/event-stream")
                                  .chunked()
                                  .chunk(ev(R"({"type":"text_start"})") + ev(R"({"type":"text_delta","delta":"a"})"))
                                  .stall()));
    // Kept in a variable because the call and the reader that cancels it must use the same token.
    const auto options = keyed();
    r = testing::read_cancelling_at_first_delta(stream::stream_simple(gateway(stalled.url()), {}, options),
                                                options.cancel_token);
    EXPECT_EQ(r.lines, (V{"start", "text_start 0", "text_delta 0 a", "error aborted Request aborted"}));
    // Released after the result is in, so the abort cannot have come from the server moving on.
    stalled.release();
}

// The streaming core's guards hold on this path too: a model header that
// would break the request is refused before sending, and a line that never
// ends is cut off at the cap.
TEST(VeskStream, CoreGuardsApply) {
    LoopbackServer server;
    auto m = gateway(server.url());
    // The line break in the value would end this header and begin a second one.
    m.headers = {{"x-k", "v\r\nx-injected: 1"}};
    CallRecord r = testing::collect(stream::stream_simple(m, {}, keyed()));
    // The error names the header but does not repeat its value.
    EXPECT_EQ(r.lines, (V{"start", "error error model header \"x-k\" has an invalid value"}));
    EXPECT_TRUE(server.requests().empty());

    // Opens a data line that never gets its line break.
    Reply reply = std::move(Reply(200).header("content-type", "text/event-stream").chunked().chunk("data: \""));
    const std::string mib(1024 * 1024, 'x');
    // 17 pieces of 1 MiB take the line past the 16 MiB cap.
    for (int i = 0; i < 17; ++i) reply.chunk(mib);
    // The body stays open after the last piece, so it is the cap that ends the call and not the
    // end of the body.
    server.enqueue(std::move(reply.stall()));
    r = testing::collect(stream::stream_simple(gateway(server.url()), {}, keyed()));
    EXPECT_EQ(r.lines, (V{"start", "error error stream error: server-sent event line longer than 16 MiB"}));
    server.release();
}

}  // namespace vesk_messages_test
}  // namespace ralo_ai::api::vesk_messages
