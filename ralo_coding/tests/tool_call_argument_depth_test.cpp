// Tool-call arguments nested around the engine's bound, sent by each
// provider adapter the way its provider sends them (argument text in
// deltas, whole argument text at the end, or a whole JSON object) from a
// loopback server: up to the bound the call keeps them; past it the call
// carries why instead; either way the session that stores the reply opens
// again whole.

#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_ai/json_salvage.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/tests/adapter_calls.hpp"
#include "ralo_ai/tests/env_home.hpp"
#include "ralo_coding/session/manager.hpp"

#include "ralo_runtime/json/json.hpp"
#include "ralo_ai/tests/stream_bodies.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tool_call_argument_depth_test {

namespace json = ralo_runtime::json;
using ralo_ai::json_salvage::kMaxArgumentDepth;
using ralo_ai::types::Json;
using ralo_ai::types::ToolCall;
using ralo_coding::session::manager::SessionManager;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using ralo_ai::testing::nested_text;
using ralo_ai::testing::sse;
using ralo_ai::testing::named_sse;
using ralo_ai::testing::sse_reply;
using ralo_ai::testing::bedrock_event;

std::string quoted(const std::string& text) { return json::to_compact(Json(text)); }

struct Adapter {
    std::string label;
    std::string api;
    std::string provider;
    // The deepest arguments tried: as deep as the framing carries when they
    // sit inside a whole JSON event (itself read under the reader's limit,
    // so they start a few levels down), else well past the reader's limit.
    int deepest;
    // The reply carrying one tool call "c1" named "ls" with `arguments`.
    std::function<Reply(const std::string& arguments)> reply;
};

std::vector<Adapter> adapters() {
    return {
        {"completions", "openai-completions", "acme", 125,
         [](const std::string& a) {
             return sse_reply(
                 sse(R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                     R"("function":{"name":"ls","arguments":)" + quoted(a) + "}}]}}]}") +
                 sse(R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") + sse("[DONE]"));
         }},
        // The whole argument text comes again when the item is done.
        {"responses", "openai-responses", "acme", 125,
         [](const std::string& a) {
             return sse_reply(
                 sse(R"({"type":"response.created","response":{"id":"r1"}})") +
                 sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c1","name":"ls"}})") +
                 sse(R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":)" + quoted(a) + "}") +
                 sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"c1","name":"ls","arguments":)" +
                     quoted(a) + "}}") +
                 sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"));
         }},
        // Only the done item carries the text: past the reader's own limit
        // too, the call says why rather than take {}.
        {"responses without deltas", "openai-responses", "acme", 200,
         [](const std::string& a) {
             return sse_reply(
                 sse(R"({"type":"response.created","response":{"id":"r1"}})") +
                 sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c1","name":"ls"}})") +
                 sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"c1","name":"ls","arguments":)" +
                     quoted(a) + "}}") +
                 sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"));
         }},
        {"anthropic", "anthropic-messages", "anthropic", 125,
         [](const std::string& a) {
             return sse_reply(
                 named_sse("message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":1}}})") +
                 named_sse("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"c1","name":"ls","input":{}}})") +
                 named_sse("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":)" + quoted(a) + "}}") +
                 named_sse("content_block_stop", R"({"index":0})") +
                 named_sse("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})") +
                 named_sse("message_stop", R"({"type":"message_stop"})"));
         }},
        {"bedrock", "bedrock-converse-stream", "amazon-bedrock", 125,
         [](const std::string& a) {
             const std::string body =
                 bedrock_event("messageStart", R"({"role":"assistant"})") +
                 bedrock_event("contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"c1","name":"ls"}}})") +
                 bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":)" + quoted(a) + "}}}") +
                 bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
                 bedrock_event("messageStop", R"({"stopReason":"tool_use"})");
             Reply reply(200);
             reply.header("content-type", "application/vnd.amazon.eventstream").chunked().chunk(body);
             return reply;
         }},
        // The arguments are an object inside the chunk, seven levels down.
        {"google", "google-generative-ai", "google", 120,
         [](const std::string& a) {
             return sse_reply(sse(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls","args":)" + a +
                                  R"(}}]},"finishReason":"STOP"}]})"));
         }},
        // The arguments come as text deltas and again as an object in the
        // end event, two levels down.
        {"vesk", "vesk-messages", "quarle", 125,
         [](const std::string& a) {
             return sse_reply(
                 sse(R"({"type":"start","partial":{}})") +
                 sse(R"({"type":"toolcall_start","contentIndex":0,"id":"c1","toolName":"ls"})") +
                 sse(R"({"type":"toolcall_delta","contentIndex":0,"delta":)" + quoted(a) + "}") +
                 sse(R"({"type":"toolcall_end","contentIndex":0,"toolCall":{"id":"c1","name":"ls","arguments":)" + a + "}}") +
                 sse(R"({"type":"done","reason":"toolUse"})"));
         }},
    };
}

ralo_ai::model::Model model_for(const Adapter& adapter, std::string base_url) {
    auto m = ralo_ai::testing::completions_model(std::move(base_url), adapter.provider);
    m.api = adapter.api;
    return m;
}

ralo_ai::stream::StreamOptions keyed() {
    ralo_ai::stream::StreamOptions o;
    o.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
    o.transport = ralo_ai::stream::Transport::Sse;
    return o;
}

// One call of `adapter` with arguments `levels` deep, then its reply stored
// in a session file under `home` and read back.
void call_and_store(const Adapter& adapter, int levels, const std::filesystem::path& home) {
    const std::string arguments = nested_text(levels);
    LoopbackServer server;
    server.enqueue(adapter.reply(arguments));
    const auto record = ralo_ai::testing::collect(
        ralo_ai::stream::stream_simple(model_for(adapter, server.url("/v1")), {}, keyed()));
    ASSERT_TRUE(record.final);
    ASSERT_EQ(record.final->content.size(), 1u) << record.lines.back();
    const auto* call = record.final->content[0].get_if<ToolCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, "ls");
    if (levels <= kMaxArgumentDepth) {
        EXPECT_EQ(json::to_compact(call->arguments), arguments);
        EXPECT_EQ(call->arguments_error, std::nullopt);
    } else {
        // Said why, never taken as if the provider had sent {}.
        EXPECT_EQ(call->arguments_error, ralo_ai::json_salvage::too_deep_reason());
        EXPECT_EQ(call->arguments_error,
                  "the tool call's arguments are nested too deeply: more than 100 levels of objects and arrays");
        EXPECT_EQ(json::to_compact(call->arguments), "{}");
    }

    // The reply stored in a session file reads back whole.
    const auto dir = home / "sessions" / (adapter.label + "-" + std::to_string(levels));
    auto session = SessionManager::create(home, dir);
    session.append_message(ralo_agent::message::AgentMessage::user("go", 1));
    session.append_message(*record.final);
    const auto file = session.file_path();
    ASSERT_TRUE(file);
    const auto reopened = SessionManager::open(*file);
    ASSERT_EQ(reopened.entries().size(), 2u);
    const auto* stored = reopened.entries()[1].get_if<ralo_coding::session::entry::MessageEntry>();
    ASSERT_NE(stored, nullptr);
    const auto* assistant = stored->message.get_if<ralo_ai::types::AssistantMessage>();
    ASSERT_NE(assistant, nullptr);
    ASSERT_EQ(assistant->content.size(), 1u);
    const auto* back = assistant->content[0].get_if<ToolCall>();
    ASSERT_NE(back, nullptr);
    ToolCall expected = *call;
    expected.arguments_error.reset();  // held in memory only
    EXPECT_EQ(*back, expected);
}

TEST(ToolCallArgumentDepth, EveryAdapterKeepsTheBoundAndTheSessionReopens) {
    ralo_ai::testing::TempHome home;
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_ACCESS_KEY_ID",
                             "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK"}) {
        home.env().unset(name);
    }
    for (const Adapter& adapter : adapters()) {
        for (const int levels : {kMaxArgumentDepth, kMaxArgumentDepth + 1, adapter.deepest}) {
            SCOPED_TRACE(adapter.label + " at " + std::to_string(levels) + " levels");
            call_and_store(adapter, levels, home.path());
        }
    }
}

}  // namespace tool_call_argument_depth_test
