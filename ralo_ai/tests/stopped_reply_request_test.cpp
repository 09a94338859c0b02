// What every adapter sends after a reply that stopped early, came back
// empty or made parallel calls: each kind of such a reply, in a
// conversation that goes on, is sent through the adapter to a loopback
// fake, and the request the fake received is checked against what the
// provider's API accepts: tool calls and results only in pairs (for
// Google, every response of a turn in the one content after its calls, in
// call order), no empty or blank content where it is refused, reasoning
// only as it can be sent back; and the output of every tool that ran is in
// it. Calls that came without an id, or under a repeated one, are read and
// then sent the same way; ids another provider or an older session file
// gave go within each API's rule. A reply whose body ends before its end
// event fails, so none of its calls runs.

#include "ralo_ai/api/cursor.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "api_checks.hpp"
#include "env_home.hpp"
#include "stream_bodies.hpp"
#include "ws_test_server.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api {
namespace stopped_reply_request_test {

using types::Json;
using namespace testing::api_checks;
// Named here: the namespace api::google, where a unity batch declares it, would hide the check.
using testing::api_checks::google;

// The stored messages of a case: the JSON forms of session files, with the
// keys a case leaves out filled in.
types::Message message_of(Json m) {
    const std::string role = m["role"].get<std::string>();
    m.erase("role");
    if (!m.contains("timestamp")) m["timestamp"] = 1;
    if (role == "assistant") {
        for (const char* key : {"api", "provider", "model"}) {
            if (!m.contains(key)) m[key] = "earlier";
        }
        m["usage"] = types::Usage{}.to_json();
        return types::from_json<types::AssistantMessage>(m);
    }
    if (role == "toolResult") {
        if (!m.contains("isError")) m["isError"] = false;
        return types::from_json<types::ToolResultMessage>(m);
    }
    return types::from_json<types::UserMessage>(m);
}

// A conversation going on after the case's messages.
types::Context conversation(std::string_view middle) {
    types::Context c;
    c.system_prompt = "Be brief.";
    c.messages.push_back(types::UserMessage{types::UserContent("What is in the repository?"), 1});
    for (const auto& m : ralo_runtime::json::parse(middle)) c.messages.push_back(message_of(m));
    c.messages.push_back(types::UserMessage{types::UserContent("Go on."), 2});
    return c;
}

struct Stop {
    const char* name;
    const char* messages;  // JSON array of the messages between the two prompts
    const char* kept;      // texts the request still carries, "|" between them ("" for none)
    const char* gone;      // text that must not reach it: ids and names of calls left out
};

#define SIGNED_THINKING                                                                                          \
    R"({"type":"thinking","thinking":"Plan it.","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_1\",)" \
    R"(\"summary\":[],\"encrypted_content\":\"e\"}"})"
#define CUT_CALL R"({"type":"toolCall","id":"cut_1","name":"cut_tool","arguments":{"command":"ec"}})"
#define RAN_CALL R"({"type":"toolCall","id":"ran_1","name":"ran_tool","arguments":{"path":"a"}})"
#define RAN_RESULT \
    R"({"role":"toolResult","toolCallId":"ran_1","toolName":"ran_tool","content":[{"type":"text","text":"ran_output"}]})"
// Call n of a reply, and its result, of a tool with its own name (Google
// pairs by name and position).
#define PAR_CALL(n, tool) R"({"type":"toolCall","id":"par_)" n R"(","name":")" tool R"(_tool","arguments":{}})"
#define PAR_RESULT(n, tool)                                                                              \
    R"({"role":"toolResult","toolCallId":"par_)" n R"(","toolName":")" tool R"(_tool","content":[{"type":"text","text":")" tool \
    R"(_output"}]})"

// Text and a partial call, cut by an abort.
constexpr const char* kStoppedMidCall =
    R"([{"role":"assistant","content":[{"type":"text","text":"Running it."},)" CUT_CALL R"(],"stopReason":"aborted"}])";

static constexpr Stop kStops[] = {
    {"stopped before any output", R"([{"role":"assistant","content":[],"stopReason":"aborted"}])", "", "cut_"},
    {"completed with no content", R"([{"role":"assistant","content":[],"stopReason":"stop"}])", "", "cut_"},
    {"stopped after white space only",
     R"([{"role":"assistant","content":[{"type":"text","text":"\n\n"}],"stopReason":"aborted"}])", "", "cut_"},
    {"stopped while thinking, unsigned",
     R"([{"role":"assistant","content":[{"type":"thinking","thinking":"Plan it."}],"stopReason":"aborted"}])", "",
     "cut_"},
    {"stopped after signed thinking",
     R"([{"role":"assistant","content":[)" SIGNED_THINKING R"(],"stopReason":"aborted"}])", "", "cut_"},
    {"stopped mid tool call", kStoppedMidCall, "Running it.", "cut_"},
    {"connection dropped after two calls, the second partial",
     R"([{"role":"assistant","content":[)" SIGNED_THINKING
     R"(,{"type":"toolCall","id":"cut_0","name":"cut_whole","arguments":{"path":"a"}},)" CUT_CALL
     R"(],"stopReason":"error","errorMessage":"connection reset"}])",
     "", "cut_"},
    {"unsigned thinking and a partial call",
     R"([{"role":"assistant","content":[{"type":"thinking","thinking":"Plan it."},)" CUT_CALL
     R"(],"stopReason":"aborted"}])",
     "", "cut_"},
    // A session file of another version may hold a result for a call of a
    // stopped reply: that call ran, and goes with its result.
    {"an aborted reply whose call ran, beside a partial one",
     R"([{"role":"assistant","content":[{"type":"text","text":"Running it."},)" RAN_CALL "," CUT_CALL
     R"(],"stopReason":"aborted"},)" RAN_RESULT "]",
     "Running it.|ran_output", "cut_"},
    {"a failed reply whose call ran",
     R"([{"role":"assistant","content":[)" RAN_CALL R"(],"stopReason":"error","errorMessage":"connection reset"},)"
     RAN_RESULT "]",
     "ran_output", "cut_"},
    {"a completed call whose result was never written",
     R"([{"role":"assistant","content":[{"type":"text","text":"Reading."},)"
     R"({"type":"toolCall","id":"cut_2","name":"cut_lost","arguments":{}}],"stopReason":"toolUse"}])",
     "Reading.", "cut_"},
    {"a result without its call",
     R"([{"role":"toolResult","toolCallId":"cut_3","toolName":"cut_stray","content":[{"type":"text","text":"x"}]}])",
     "", "cut_"},
    {"an answered call stays",
     R"([{"role":"assistant","content":[{"type":"toolCall","id":"kept_1","name":"kept_tool","arguments":{}}],)"
     R"("stopReason":"toolUse"},{"role":"toolResult","toolCallId":"kept_1","toolName":"kept_tool",)"
     R"("content":[{"type":"text","text":"3 files"}]}])",
     "kept_tool", "cut_"},
    // Parallel calls: every result goes, beside its call (Google matches
    // them by position, so its responses go in call order).
    {"three parallel calls answered in call order",
     R"([{"role":"assistant","content":[{"type":"text","text":"Looking."},)" PAR_CALL("1", "list") "," PAR_CALL(
         "2", "read") "," PAR_CALL("3", "grep") R"(],"stopReason":"toolUse"},)" PAR_RESULT("1", "list") "," PAR_RESULT("2", "read") "," PAR_RESULT("3", "grep") "]",
     "list_output|read_output|grep_output", "cut_"},
    {"three parallel calls answered out of call order",
     R"([{"role":"assistant","content":[)" PAR_CALL("1", "list") "," PAR_CALL("2", "read") "," PAR_CALL("3", "grep") R"(],)"
     R"("stopReason":"toolUse"},)" PAR_RESULT("3", "grep") "," PAR_RESULT("1", "list") "," PAR_RESULT("2", "read") "]",
     "list_output|read_output|grep_output", "cut_"},
    {"two parallel calls and a shell command the user ran between their results",
     R"([{"role":"assistant","content":[)" PAR_CALL("1", "list") "," PAR_CALL("2", "read") R"(],"stopReason":"toolUse"},)"
     PAR_RESULT("2", "read") R"(,{"role":"user","content":"I ran make meanwhile."},)" PAR_RESULT("1", "list") "]",
     "list_output|read_output|I ran make meanwhile.", "cut_"},
    {"an aborted reply with parallel calls, the second never run",
     R"([{"role":"assistant","content":[)" PAR_CALL("1", "list") "," PAR_CALL("2", "read") "," CUT_CALL
     R"(],"stopReason":"aborted"},)" PAR_RESULT("2", "read") "," PAR_RESULT("1", "list") "]",
     "list_output|read_output", "cut_"},
};

#undef SIGNED_THINKING
#undef CUT_CALL
#undef RAN_CALL
#undef RAN_RESULT
#undef PAR_CALL
#undef PAR_RESULT

// ------------------------------------------------------------ the adapters

stream::StreamOptions keyed() {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{"test-key", false};
    o.transport = stream::Transport::Sse;
    return o;
}

model::Model model_at(std::string base_url, const char* api, const char* provider) {
    auto m = testing::completions_model(std::move(base_url), provider);
    m.api = api;
    return m;
}

// The body of the one request an HTTP adapter sent for `context` (the
// fake answers 500: only the request matters).
using Variables = std::vector<std::pair<std::string, std::string>>;

Json request_over_http(const char* api, const char* provider, const char* path, const types::Context& context,
                       const Variables& variables = {}) {
    testing::AwsFreeHome home;
    for (const auto& [name, value] : variables) home.home.env().set(name, value);
    ralo_test::LoopbackServer server;
    (void)testing::collect(stream::stream_simple(model_at(server.url(path), api, provider), context, keyed()));
    const auto requests = server.requests();
    if (requests.size() != 1) return Json(nullptr);
    return ralo_runtime::json::parse(requests[0].body);
}

Json completions_request(const types::Context& c) { return request_over_http("openai-completions", "acme", "/v1", c); }
Json responses_request(const types::Context& c) { return request_over_http("openai-responses", "acme", "/v1", c); }
Json anthropic_request(const types::Context& c) { return request_over_http("anthropic-messages", "anthropic", "", c); }
Json google_request(const types::Context& c) { return request_over_http("google-generative-ai", "google", "", c); }
Json vertex_request(const types::Context& c) {
    return request_over_http("google-vertex", "google-vertex", "", c,
                             {{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "us-east5"}});
}
Json vesk_request(const types::Context& c) { return request_over_http("vesk-messages", "quarle", "", c); }
Json bedrock_request(const types::Context& c) {
    return request_over_http("bedrock-converse-stream", "amazon-bedrock", "/", c);
}

// The frame of the one request sent over the Responses WebSocket.
Json responses_websocket_request(const types::Context& context) {
    ws_testing::WsTestServer server([](const std::string&, std::size_t) {
        return ws_testing::WsAnswer{{R"({"type":"response.created","response":{"id":"r1"}})",
                                     R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"},
                                    std::nullopt};
    });
    auto options = keyed();
    options.transport = stream::Transport::WebSocket;
    options.session_id = "stopped-reply";
    (void)testing::collect(stream::stream_simple(model_at(server.url("/v1"), "openai-responses", "openai"), context, options));
    const auto frames = server.frames();
    if (frames.size() != 1) return Json(nullptr);
    return ralo_runtime::json::parse(frames[0]);
}

struct Adapter {
    const char* name;
    Json (*request)(const types::Context&);
    Faults (*accepts)(const Json&);
};

static constexpr Adapter kAdapters[] = {
    {"chat completions", completions_request, chat_completions},
    {"Responses", responses_request, responses},
    {"Responses over WebSocket", responses_websocket_request, responses},
    {"Messages", anthropic_request, anthropic_messages},
    {"Google", google_request, google},
    {"Vertex", vertex_request, google},
    {"vesk-messages", vesk_request, vesk_gateway},
    {"Bedrock", bedrock_request, bedrock_converse},
};

TEST(StoppedReplyRequest, EveryAdapterSendsWhatItsApiAccepts) {
    for (const auto& adapter : kAdapters) {
        for (const auto& stop : kStops) {
            const Json body = adapter.request(conversation(stop.messages));
            ASSERT_FALSE(body.is_null()) << adapter.name << ": " << stop.name;
            const std::string text = ralo_runtime::json::to_compact(body);
            const Faults faults = adapter.accepts(body);
            EXPECT_TRUE(faults.empty()) << adapter.name << ": " << stop.name << ": " << faults.front() << "\n" << text;
            EXPECT_EQ(text.find(stop.gone), std::string::npos) << adapter.name << ": " << stop.name << "\n" << text;
            for (const auto kept : std::views::split(std::string_view(stop.kept), '|')) {
                const std::string_view want(kept.begin(), kept.end());
                EXPECT_NE(text.find(want), std::string::npos)
                    << adapter.name << ": " << stop.name << ": " << want << "\n" << text;
            }
            // Both prompts always go.
            EXPECT_NE(text.find("What is in the repository?"), std::string::npos) << adapter.name << ": " << stop.name;
            EXPECT_NE(text.find("Go on."), std::string::npos) << adapter.name << ": " << stop.name;
        }
    }
}

// ------------------------------------------------------------ calls without an id

// Every reply below makes four calls, of tools first .. fourth: the first
// without an id, the second with an empty one, the last two under one id
// (some servers send none, or number them per turn).
constexpr const char* kToolNames[] = {"first_tool", "second_tool", "third_tool", "fourth_tool"};
// The id member of call i as each API spells it ("" for none).
std::string id_member(std::size_t i, const char* key) {
    if (i == 0) return "";
    return fmt::format(R"("{}":"{}",)", key, i == 1 ? "" : "dup");
}

ralo_test::Reply completions_reply() {
    std::string body;
    for (std::size_t i = 0; i < 4; ++i) {
        body += testing::sse(fmt::format(R"({{"id":"r","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},{})"
                                         R"("type":"function","function":{{"name":"{}","arguments":"{{}}"}}}}]}}}}]}})",
                                         i, id_member(i, "id"), kToolNames[i]));
    }
    body += testing::sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    return testing::sse_reply(body + "data: [DONE]\n\n");
}

ralo_test::Reply messages_reply() {
    std::string body = testing::named_sse(
        "message_start", R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":1,"output_tokens":1}}})");
    for (std::size_t i = 0; i < 4; ++i) {
        body += testing::named_sse("content_block_start",
                                   fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":)"
                                               R"("tool_use",{}"name":"{}","input":{{}}}}}})",
                                               i, id_member(i, "id"), kToolNames[i]));
        body += testing::named_sse("content_block_delta",
                                   fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":)"
                                               R"("input_json_delta","partial_json":"{{}}"}}}})",
                                               i));
        body += testing::named_sse("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", i));
    }
    body += testing::named_sse("message_delta",
                               R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})");
    return testing::sse_reply(body + testing::named_sse("message_stop", R"({"type":"message_stop"})"));
}

ralo_test::Reply vesk_reply() {
    std::string body = testing::sse(R"({"type":"start","partial":{}})");
    for (std::size_t i = 0; i < 4; ++i) {
        body += testing::sse(fmt::format(R"({{"type":"toolcall_start","contentIndex":{},{}"toolName":"{}"}})", i,
                                         id_member(i, "id"), kToolNames[i]));
        body += testing::sse(fmt::format(R"({{"type":"toolcall_end","contentIndex":{}}})", i));
    }
    return testing::sse_reply(body + testing::sse(R"({"type":"done","reason":"toolUse"})"));
}

ralo_test::Reply bedrock_reply() {
    std::string body = testing::bedrock_event("messageStart", R"({"role":"assistant"})");
    for (std::size_t i = 0; i < 4; ++i) {
        body += testing::bedrock_event(
            "contentBlockStart", fmt::format(R"({{"contentBlockIndex":{},"start":{{"toolUse":{{{}"name":"{}"}}}}}})", i,
                                             id_member(i, "toolUseId"), kToolNames[i]));
        body += testing::bedrock_event(
            "contentBlockDelta", fmt::format(R"({{"contentBlockIndex":{},"delta":{{"toolUse":{{"input":"{{}}"}}}}}})", i));
        body += testing::bedrock_event("contentBlockStop", fmt::format(R"({{"contentBlockIndex":{}}})", i));
    }
    body += testing::bedrock_event("messageStop", R"({"stopReason":"tool_use"})");
    body += testing::bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
    ralo_test::Reply reply(200);
    reply.header("content-type", "application/vnd.amazon.eventstream").chunked().chunk(body);
    return reply;
}

ralo_test::Reply responses_reply() {
    std::string body = testing::sse(R"({"type":"response.created","response":{"id":"r1"}})");
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string item = fmt::format(R"("type":"function_call",{}"id":"fc_{}","name":"{}")",
                                             id_member(i, "call_id"), i, kToolNames[i]);
        body += testing::sse(fmt::format(
            R"({{"type":"response.output_item.added","output_index":{},"item":{{{}}}}})", i, item));
        body += testing::sse(fmt::format(
            R"({{"type":"response.output_item.done","output_index":{},"item":{{{},"arguments":"{{}}"}}}})", i, item));
    }
    return testing::sse_reply(
        body + testing::sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"));
}

ralo_test::Reply google_reply() {
    std::string parts;
    for (const char* name : kToolNames) {
        if (!parts.empty()) parts += ",";
        parts += fmt::format(R"({{"functionCall":{{"name":"{}","args":{{}}}}}})", name);
    }
    return testing::sse_reply(
        testing::sse(fmt::format(R"({{"candidates":[{{"content":{{"parts":[{}]}},"finishReason":"STOP"}}]}})", parts)));
}

// An endpoint's fake that answers one call with `reply`.
struct FakeReply {
    const char* adapter;  // as named in kAdapters
    const char* api;
    const char* provider;
    const char* path;
    ralo_test::Reply (*reply)();
    Variables variables = {};
};

// What the call ends with when the fake answers it.
testing::CallRecord call_answered(const FakeReply& fake) {
    testing::AwsFreeHome home;
    for (const auto& [name, value] : fake.variables) home.home.env().set(name, value);
    ralo_test::LoopbackServer server;
    server.enqueue(fake.reply());
    return testing::collect(
        stream::stream_simple(model_at(server.url(fake.path), fake.api, fake.provider), conversation("[]"), keyed()));
}

TEST(StoppedReplyRequest, CallsWithoutTheirOwnIdAreAnsweredAndSent) {
    const FakeReply kCases[] = {
        {"chat completions", "openai-completions", "acme", "/v1", completions_reply},
        {"Messages", "anthropic-messages", "anthropic", "", messages_reply},
        {"vesk-messages", "vesk-messages", "quarle", "", vesk_reply},
        {"Bedrock", "bedrock-converse-stream", "amazon-bedrock", "/", bedrock_reply},
        {"Responses", "openai-responses", "acme", "/v1", responses_reply},
        {"Google", "google-generative-ai", "google", "", google_reply},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.adapter);
        const auto record = call_answered(c);
        ASSERT_TRUE(record.final);
        const types::AssistantMessage reply = *record.final;
        ASSERT_EQ(reply.stop_reason, types::StopReason::ToolUse) << reply.error_message.value_or("");
        std::vector<types::ToolCall> calls;
        for (const auto& call : reply.tool_calls()) calls.push_back(call);
        std::vector<std::string> ids;
        for (const auto& call : calls) ids.push_back(call.id);
        ASSERT_EQ(ids.size(), 4u);
        std::vector<std::string> unique = ids;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << fmt::format("{}", fmt::join(ids, " "));
        EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string()), 0) << fmt::format("{}", fmt::join(ids, " "));

        // Each call ran; the next request holds each call beside its result.
        types::Context next = conversation("[]");
        next.messages.pop_back();
        next.messages.push_back(reply);
        for (const auto& call : calls) {
            types::ToolResultMessage result;
            result.tool_call_id = call.id;
            result.tool_name = call.name;
            result.content.push_back(types::ContentBlock::text(call.name + "_output"));
            next.messages.push_back(result);
        }
        next.messages.push_back(types::UserMessage{types::UserContent("Go on."), 3});
        const auto* adapter = std::find_if(std::begin(kAdapters), std::end(kAdapters),
                                           [&](const Adapter& a) { return std::string_view(a.name) == c.adapter; });
        ASSERT_NE(adapter, std::end(kAdapters));
        const Json body = adapter->request(next);
        ASSERT_FALSE(body.is_null());
        const std::string text = ralo_runtime::json::to_compact(body);
        const Faults faults = adapter->accepts(body);
        EXPECT_TRUE(faults.empty()) << faults.front() << "\n" << text;
        for (const char* name : kToolNames) {
            EXPECT_NE(text.find(std::string(name) + "_output"), std::string::npos) << name << "\n" << text;
        }
    }
}

// ------------------------------------------------------------ ids of other providers

// A conversation carries the ids of the providers that made its calls, and
// of session files of earlier versions: each request fits them to its API,
// unique in the request, the call and its result under the same one.
#define ID_CALL(id, tool) R"({"type":"toolCall","id":")" id R"(","name":")" tool R"(","arguments":{}})"
#define ID_RESULT(id, tool) \
    R"({"role":"toolResult","toolCallId":")" id R"(","toolName":")" tool R"(","content":[{"type":"text","text":"answer to )" tool R"("}]})"
#define ID_REPLY(calls) R"({"role":"assistant","content":[)" calls R"(],"stopReason":"toolUse"})"
#define RESPONSES_ID(n) "call_" n "KDjqW8VHk2mXeNvQ0pLs1Y|fc_" n "8f3a2c1d9e0b7a6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a"
#define PAST_64 "tool_0123456789_0123456789_0123456789_0123456789_0123456789_0123"

struct IdCase {
    const char* name;
    const char* messages;
    bool fit_everywhere;  // every id fits every API and is unique: sent as it is
};

static constexpr IdCase kIdCases[] = {
    {"Responses ids of parallel calls",
     "[" ID_REPLY(ID_CALL(RESPONSES_ID("1"), "list") "," ID_CALL(RESPONSES_ID("2"), "read")) "," ID_RESULT(
         RESPONSES_ID("2"), "read") "," ID_RESULT(RESPONSES_ID("1"), "list") "]",
     false},
    {"calls numbered per reply",
     "[" ID_REPLY(ID_CALL("functions.bash:0", "bash") "," ID_CALL("functions.read:1", "read")) "," ID_RESULT(
         "functions.bash:0", "bash") "," ID_RESULT("functions.read:1", "read") "," ID_REPLY(ID_CALL("functions.bash:0",
                                                                                                    "grep")) "," ID_RESULT("functions.bash:0", "grep") "]",
     false},
    {"a session file with an empty id and one repeated in a reply",
     "[" ID_REPLY(ID_CALL("", "list") "," ID_CALL("dup", "read") "," ID_CALL("dup", "grep")) "," ID_RESULT(
         "", "list") "," ID_RESULT("dup", "read") "," ID_RESULT("dup", "grep") "]",
     false},
    {"a session file with one id in two replies",
     "[" ID_REPLY(ID_CALL("toolu_1", "list")) "," ID_RESULT("toolu_1", "list") "," ID_REPLY(
         ID_CALL("toolu_1", "read")) "," ID_RESULT("toolu_1", "read") "]",
     false},
    {"ids apart only in characters outside [A-Za-z0-9_-]",
     "[" ID_REPLY(ID_CALL("a.b:c+d", "list") "," ID_CALL("a_b_c_d", "read") "," ID_CALL("a b/c\u00e9d", "grep")) "," ID_RESULT(
         "a.b:c+d", "list") "," ID_RESULT("a_b_c_d", "read") "," ID_RESULT("a b/c\u00e9d", "grep") "]",
     false},
    {"ids apart only after the 64th character",
     "[" ID_REPLY(ID_CALL(PAST_64 "_list", "list") "," ID_CALL(PAST_64 "_read", "read")) "," ID_RESULT(
         PAST_64 "_read", "read") "," ID_RESULT(PAST_64 "_list", "list") "]",
     false},
    {"ids that fit",
     "[" ID_REPLY(ID_CALL("toolu_01XyZ", "list") "," ID_CALL("call-2", "read")) "," ID_RESULT("toolu_01XyZ", "list") "," ID_RESULT(
         "call-2", "read") "]",
     true},
};

#undef ID_CALL
#undef ID_RESULT
#undef ID_REPLY
#undef RESPONSES_ID
#undef PAST_64

// A remote compaction's request carries the calls as Responses input.
Json remote_compaction_request(const types::Context& context) {
    Json body = openai_compaction::build_remote_request(model_at("http://127.0.0.1:9/v1", "openai-responses", "openai"),
                                                        context, keyed());
    auto& input = body["input"];
    if (!input.empty() && text_of(at(input.back(), "type")) == "compaction_trigger") input.erase(input.size() - 1);
    return body;
}

TEST(StoppedReplyRequest, EveryRequestFitsTheIdsToItsApi) {
    std::vector<Adapter> targets(std::begin(kAdapters), std::end(kAdapters));
    targets.push_back({"Responses remote compaction", remote_compaction_request, responses});
    for (const auto& adapter : targets) {
        for (const auto& c : kIdCases) {
            SCOPED_TRACE(fmt::format("{}: {}", adapter.name, c.name));
            const auto context = conversation(c.messages);
            const Json body = adapter.request(context);
            ASSERT_FALSE(body.is_null());
            const std::string text = ralo_runtime::json::to_compact(body);
            const Faults faults = adapter.accepts(body);
            EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n")) << "\n" << text;
            for (const auto& m : context.messages) {
                const auto* result = m.get_if<types::ToolResultMessage>();
                if (result == nullptr) continue;
                EXPECT_NE(text.find("answer to " + result->tool_name), std::string::npos) << text;
            }
            // The same conversation, the same request: prompt caches hold.
            EXPECT_EQ(ralo_runtime::json::to_compact(adapter.request(context)), text);
            // Google and Vertex send no ids.
            if (c.fit_everywhere && adapter.accepts != google) {
                for (const char* id : {R"("toolu_01XyZ")", R"("call-2")"}) EXPECT_EQ(count_in(text, id), 2u) << id << "\n" << text;
            }
        }
    }
}

// A conversation that goes on keeps the ids its earlier requests sent: a
// provider numbering its calls per reply numbers the next one the same.
TEST(StoppedReplyRequest, IdsOfAGrowingConversationStay) {
    const auto first = conversation(kIdCases[1].messages);
    auto longer = first;
    for (const auto& m : ralo_runtime::json::parse(
             R"([{"role":"assistant","content":[{"type":"toolCall","id":"functions.bash:0","name":"edit","arguments":{}}],)"
             R"("stopReason":"toolUse"},{"role":"toolResult","toolCallId":"functions.bash:0","toolName":"edit",)"
             R"("content":[{"type":"text","text":"answer to edit"}]}])")) {
        longer.messages.push_back(message_of(m));
    }
    longer.messages.push_back(types::UserMessage{types::UserContent("And then?"), 3});
    for (const auto& adapter : kAdapters) {
        SCOPED_TRACE(adapter.name);
        const std::string sent = ralo_runtime::json::to_compact(adapter.request(first));
        const Json grown = adapter.request(longer);
        const std::string grown_text = ralo_runtime::json::to_compact(grown);
        EXPECT_TRUE(adapter.accepts(grown).empty()) << grown_text;
        // The first request up to its last prompt begins the second.
        const std::size_t prompt = sent.find("Go on.");
        ASSERT_NE(prompt, std::string::npos);
        EXPECT_EQ(grown_text.substr(0, prompt), sent.substr(0, prompt));
    }
}

// ------------------------------------------------------------ a reply cut short

// A body that ends before its API's end event, inside the arguments of a
// `write` call (Google sends a call whole: its last chunk, with the call
// but no finish reason): the call ends in an error marked transient, so
// the call never runs and the reply may be asked for again.
constexpr const char* kCutArguments = R"({\"path\":\"x.txt\",\"content\":\"hal)";

ralo_test::Reply cut_completions() {
    return testing::sse_reply(testing::sse(fmt::format(
        R"({{"id":"r","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,"id":"c1","type":"function",)"
        R"("function":{{"name":"write","arguments":"{}"}}}}]}}}}]}})",
        kCutArguments)));
}

ralo_test::Reply cut_messages() {
    return testing::sse_reply(
        testing::named_sse("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})") +
        testing::named_sse("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                  R"("content_block":{"type":"tool_use","id":"t1","name":"write","input":{}}})") +
        testing::named_sse("content_block_delta",
                           fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"input_json_delta",)"
                                       R"("partial_json":"{}"}}}})",
                                       kCutArguments)));
}

ralo_test::Reply cut_vesk() {
    return testing::sse_reply(
        testing::sse(R"({"type":"start","partial":{}})") +
        testing::sse(R"({"type":"toolcall_start","contentIndex":0,"id":"t1","toolName":"write"})") +
        testing::sse(fmt::format(R"({{"type":"toolcall_delta","contentIndex":0,"delta":"{}"}})", kCutArguments)));
}

ralo_test::Reply cut_bedrock() {
    ralo_test::Reply reply(200);
    reply.header("content-type", "application/vnd.amazon.eventstream")
        .chunked()
        .chunk(testing::bedrock_event("messageStart", R"({"role":"assistant"})") +
               testing::bedrock_event("contentBlockStart",
                                      R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"t1","name":"write"}}})") +
               testing::bedrock_event("contentBlockDelta",
                                      fmt::format(R"({{"contentBlockIndex":0,"delta":{{"toolUse":{{"input":"{}"}}}}}})",
                                                  kCutArguments)));
    return reply;
}

std::vector<std::string> cut_responses_events() {
    return {R"({"type":"response.created","response":{"id":"r1"}})",
            R"({"type":"response.output_item.added","output_index":0,)"
            R"("item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write","arguments":""}})",
            fmt::format(R"({{"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fc_1",)"
                        R"("delta":"{}"}})",
                        kCutArguments)};
}

ralo_test::Reply cut_responses() {
    std::string body;
    for (const auto& e : cut_responses_events()) body += testing::sse(e);
    return testing::sse_reply(body);
}

ralo_test::Reply cut_google() {
    return testing::sse_reply(testing::sse(
        R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"write","args":{"path":"x.txt"}}}]}}]})"));
}

TEST(StoppedReplyRequest, AReplyCutBeforeItsEndEventFails) {
    const FakeReply cases[] = {
        {"chat completions", "openai-completions", "acme", "/v1", cut_completions},
        {"Messages", "anthropic-messages", "anthropic", "", cut_messages},
        {"vesk-messages", "vesk-messages", "quarle", "", cut_vesk},
        {"Bedrock", "bedrock-converse-stream", "amazon-bedrock", "/", cut_bedrock},
        {"Responses", "openai-responses", "acme", "/v1", cut_responses},
        {"Google", "google-generative-ai", "google", "", cut_google},
        {"Vertex", "google-vertex", "google-vertex", "", cut_google,
         {{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "us-east5"}}},
    };
    const auto expect_failed = [](const testing::CallRecord& record) {
        ASSERT_TRUE(record.final);
        EXPECT_EQ(record.final->stop_reason, types::StopReason::Error) << fmt::format("{}", fmt::join(record.lines, "\n"));
        EXPECT_TRUE(record.final->error_message && !record.final->error_message->empty());
        // Cut short, it may be asked for again.
        EXPECT_TRUE(record.final->transient_failure) << *record.final->error_message;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        expect_failed(call_answered(c));
    }
    SCOPED_TRACE("Responses over WebSocket");
    ws_testing::WsTestServer server([](const std::string&, std::size_t) {
        return ws_testing::WsAnswer{cut_responses_events(), std::pair<std::uint16_t, std::string>{1000, ""}};
    });
    auto options = keyed();
    options.transport = stream::Transport::WebSocket;
    options.session_id = "cut-reply";
    expect_failed(testing::collect(
        stream::stream_simple(model_at(server.url("/v1"), "openai-responses", "openai"), conversation("[]"), options)));
}

// Cursor keeps the history in blobs that the request names by digest: the
// stopped reply goes as its text alone.
TEST(StoppedReplyRequest, CursorSendsTheStoppedReplyWithoutItsCall) {
    testing::TempHome home;
    home.env().unset("RALO_CURSOR_URL");
    home.env().unset("RALO_CURSOR_TRANSPORT");
    const auto context = conversation(kStoppedMidCall);
    ralo_test::LoopbackServer server;
    // The run's stream and its uploads go side by side; an empty stream ends
    // the call and cancels an upload still on its way, so the stream answers
    // only once the first upload has been read whole.
    server.set_handler([&server](const ralo_test::RecordedRequest& r) {
        if (r.target == "/agent.v1.AgentService/RunSSE") {
            (void)server.wait_until([&] {
                const auto requests = server.requests();
                return std::any_of(requests.begin(), requests.end(), [](const auto& q) {
                    return q.target == "/aiserver.v1.BidiService/BidiAppend" && q.complete;
                });
            });
        }
        return ralo_test::Reply(200);
    });
    auto model = model_at(server.url("/"), "cursor-agent", "cursor");
    auto options = keyed();
    options.credential->bearer = true;
    (void)testing::collect(stream::stream_simple(model, context, options));

    cursor::BlobMap blobs;
    const auto digest_of = [&](const char* json) { return cursor::store_blob(json, blobs); };
    const std::string text_only = digest_of(R"({"role":"assistant","content":[{"type":"text","text":"Running it."}]})");
    const std::string with_call = digest_of(
        R"({"role":"assistant","content":[{"type":"text","text":"Running it."},{"type":"tool-call","toolCallId":"cut_1",)"
        R"("toolName":"mcp_ralo_cut_tool","args":{"command":"ec"}}]})");
    // The id travels as bytes, or as hexadecimal text.
    const auto sent = [&](const std::string& digest) {
        std::string hex;
        for (const unsigned char c : digest) hex += fmt::format("{:02x}", c);
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
            return r.body.find(digest) != std::string::npos || r.body.find(hex) != std::string::npos;
        });
    };
    EXPECT_TRUE(sent(text_only));
    EXPECT_FALSE(sent(with_call));
}

// The rule itself: what goes and what stays, message by message. Each
// conversation goes between the prompt and a last user message; a shape is
// each message's role and the ids of its calls or result.
TEST(StoppedReplyRequest, OnlyPairsOfCallsAndResultsStay) {
    struct Case {
        const char* name;
        const char* messages;
        const char* shape;  // "|" between messages
    };
#define RALO_CALL(id) R"({"type":"toolCall","id":")" id R"(","name":"t","arguments":{}})"
#define RALO_RESULT(id) R"({"role":"toolResult","toolCallId":")" id R"(","toolName":"t","content":[]})"
    static constexpr Case kCases[] = {
        {"a second result of one call, and a message between the results going after them",
         R"([{"role":"assistant","content":[)" RALO_CALL("a") "," RALO_CALL("b") R"(],"stopReason":"toolUse"},)" RALO_RESULT(
             "b") "," RALO_RESULT("b") R"(,{"role":"user","content":"between"},)" RALO_RESULT("a") "]",
         "user|assistant a b|toolResult b|toolResult a|user|user"},
        {"a message between, and the call it cut off never answered",
         R"([{"role":"assistant","content":[)" RALO_CALL("a") R"(],"stopReason":"toolUse"},{"role":"user","content":"between"}])",
         "user|assistant|user|user"},
        {"a result with no call before it",
         R"([{"role":"assistant","content":[{"type":"text","text":"x"}],"stopReason":"stop"},)" RALO_RESULT("z") "]",
         "user|assistant|user"},
    };
#undef RALO_CALL
#undef RALO_RESULT
    for (const auto& c : kCases) {
        const auto context = conversation(c.messages);
        const auto paired = paired_tool_calls(context);
        ASSERT_TRUE(paired) << c.name;
        std::string shape;
        for (const auto& m : paired->messages) {
            if (!shape.empty()) shape += "|";
            shape += m.role();
            if (const auto* a = m.get_if<types::AssistantMessage>()) {
                for (const auto& call : a->tool_calls()) shape += " " + call.id;
            } else if (const auto* r = m.get_if<types::ToolResultMessage>()) {
                shape += " " + r->tool_call_id;
            }
        }
        EXPECT_EQ(shape, c.shape) << c.name;
        EXPECT_FALSE(paired_tool_calls(*paired)) << c.name << ": a paired conversation is sent as it is";
    }
}

}  // namespace stopped_reply_request_test
}  // namespace ralo_ai::api
