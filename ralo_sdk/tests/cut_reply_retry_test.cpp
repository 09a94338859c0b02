// A reply cut before its end event, and an answer of 429 or 5xx, pass like
// a reset connection: through a session with auto-retry on, each adapter's
// call to a loopback fake is made again and the turn ends with the whole
// reply that follows. Nothing of a cut reply runs or goes back to the
// model. A 4xx other than 429 is not retried, nor anything with auto-retry
// off.

#include "sdk_test_support.hpp"

#include "ralo_ai/tests/env_home.hpp"
#include "ralo_ai/tests/stream_bodies.hpp"
#include "ralo_ai/tests/stream_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::cut_reply_retry_testing {

using ralo_ai::testing::bedrock_event;
using ralo_ai::testing::named_sse;
using ralo_ai::testing::sse;
using ralo_ai::types::StopReason;
using ralo_coding::session_runner::AgentMessage;
using namespace ralo_sdk::session;

// Text that only a cut reply holds: it must never reach a later request.
constexpr const char* kCutText = "CUTMARK";
// The arguments of a `write` call, cut in the middle of its content.
constexpr const char* kCutArguments = R"({\"path\":\"x.txt\",\"content\":\"CUTMARK)";

struct Adapter {
    const char* name;
    const char* api;
    const char* provider;
    const char* path;
    const char* content_type;
    std::string (*cut_text)();  // events up to the middle of a text
    std::string (*cut_call)();  // events up to the middle of a `write` call
    std::string (*whole)();     // a whole reply: the text "Done."
    std::vector<std::pair<std::string, std::string>> variables = {};
};

std::string completions_delta(const std::string& delta) {
    return sse(R"({"id":"r","choices":[{"index":0,"delta":)" + delta + "}]}");
}

std::string messages_start() {
    return named_sse("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})");
}

std::string messages_text(const std::string& text) {
    return messages_start() +
           named_sse("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           named_sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                            R"("text":")" + text + R"("}})");
}

std::string vesk_text(const std::string& text) {
    return sse(R"({"type":"start","partial":{}})") + sse(R"({"type":"text_start","contentIndex":0})") +
           sse(R"({"type":"text_delta","contentIndex":0,"delta":")" + text + R"("})");
}

std::string bedrock_text(const std::string& text) {
    return bedrock_event("messageStart", R"({"role":"assistant"})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":")" + text + R"("}})");
}

std::string responses_text(const std::string& text) {
    return sse(R"({"type":"response.created","response":{"id":"r1"}})") +
           sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1"}})") +
           sse(R"({"type":"response.output_text.delta","output_index":0,"delta":")" + text + R"("})");
}

std::string google_text(const std::string& text, const std::string& finish) {
    return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text + R"("}]})" + finish + "}]}");
}

const Adapter kAdapters[] = {
    {"chat completions", "openai-completions", "acme", "/v1", "text/event-stream",
     [] { return completions_delta(std::string(R"({"content":")") + kCutText + R"("})"); },
     [] {
         return completions_delta(std::string(R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)") +
                                  R"("function":{"name":"write","arguments":")" + kCutArguments + R"("}}]})");
     },
     [] {
         return completions_delta(R"({"content":"Done."})") +
                sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
     }},
    {"Messages", "anthropic-messages", "anthropic", "", "text/event-stream", [] { return messages_text(kCutText); },
     [] {
         return messages_start() +
                named_sse("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                 R"("content_block":{"type":"tool_use","id":"t1","name":"write","input":{}}})") +
                named_sse("content_block_delta",
                          std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)") +
                              R"("partial_json":")" + kCutArguments + R"("}})");
     },
     [] {
         return messages_text("Done.") + named_sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                named_sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                named_sse("message_stop", R"({"type":"message_stop"})");
     }},
    {"vesk-messages", "vesk-messages", "quarle", "", "text/event-stream", [] { return vesk_text(kCutText); },
     [] {
         return sse(R"({"type":"start","partial":{}})") +
                sse(R"({"type":"toolcall_start","contentIndex":0,"id":"t1","toolName":"write"})") +
                sse(std::string(R"({"type":"toolcall_delta","contentIndex":0,"delta":")") + kCutArguments + R"("})");
     },
     [] {
         return vesk_text("Done.") + sse(R"({"type":"text_end","contentIndex":0})") +
                sse(R"({"type":"done","reason":"stop"})");
     }},
    {"Bedrock", "bedrock-converse-stream", "amazon-bedrock", "/", "application/vnd.amazon.eventstream",
     [] { return bedrock_text(kCutText); },
     [] {
         return bedrock_event("messageStart", R"({"role":"assistant"})") +
                bedrock_event("contentBlockStart",
                              R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"t1","name":"write"}}})") +
                bedrock_event("contentBlockDelta", std::string(R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":")") +
                                                       kCutArguments + R"("}}})");
     },
     [] {
         return bedrock_text("Done.") + bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
                bedrock_event("messageStop", R"({"stopReason":"end_turn"})") +
                bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
     }},
    {"Responses", "openai-responses", "acme", "/v1", "text/event-stream", [] { return responses_text(kCutText); },
     [] {
         return sse(R"({"type":"response.created","response":{"id":"r1"}})") +
                sse(R"({"type":"response.output_item.added","output_index":0,)"
                    R"("item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write","arguments":""}})") +
                sse(std::string(R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fc_1",)") +
                    R"("delta":")" + kCutArguments + R"("})");
     },
     [] {
         return responses_text("Done.") +
                sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1"}})") +
                sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})");
     }},
    {"Google", "google-generative-ai", "google", "", "text/event-stream", [] { return google_text(kCutText, ""); },
     [] {
         // Google sends a call whole: the cut comes before the finish reason.
         return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"write",)"
                    R"("args":{"path":"x.txt","content":"CUTMARK"}}}]}}]})");
     },
     [] { return google_text("Done.", R"(,"finishReason":"STOP")"); }},
};

// Vertex is Google's stream at another endpoint.
Adapter vertex() {
    Adapter a = kAdapters[5];
    a.name = "Vertex";
    a.api = "google-vertex";
    a.provider = "google-vertex";
    a.variables = {{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "us-east5"}};
    return a;
}

// How the first answer goes wrong.
struct Fault {
    const char* name;
    // The answer, given the adapter and which cut body it carries.
    ralo_test::Reply (*reply)(const Adapter&, const std::string& body);
};

ralo_test::Reply head(const Adapter& a) {
    ralo_test::Reply reply(200);
    reply.header("content-type", a.content_type);
    return reply;
}

constexpr Fault kCuts[] = {
    // The server closes the connection where the body ends: the body is
    // whole as HTTP goes, its end event missing.
    {"closed cleanly", [](const Adapter& a, const std::string& body) {
         auto r = head(a);
         r.until_close().chunk(body);
         return r;
     }},
    {"closed inside a chunked body", [](const Adapter& a, const std::string& body) {
         auto r = head(a);
         r.chunked().chunk(body).close();
         return r;
     }},
    {"reset", [](const Adapter& a, const std::string& body) {
         auto r = head(a);
         r.chunked().chunk(body).reset();
         return r;
     }},
};

struct Outcome {
    std::size_t requests = 0;
    std::vector<std::string> bodies;
    std::vector<AgentMessage> messages;
    bool wrote = false;  // the cut call's file exists
};

// A session whose calls go through `adapter` to a fake that answers the
// first with `first` and every later one with the adapter's whole reply.
Outcome prompt_through(const Adapter& adapter, ralo_test::Reply first, bool auto_retry) {
    ralo_ai::testing::AwsFreeHome home;
    for (const auto& [name, value] : adapter.variables) home.home.env().set(name, value);
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.home.path() / "mock", {{{std::string("x")}}}));
    ralo_test::LoopbackServer server;
    server.enqueue(std::move(first));
    server.set_handler([&adapter](const ralo_test::RecordedRequest&) {
        auto r = head(adapter);
        r.chunked().chunk(adapter.whole());
        return r;
    });
    auto model = ralo_ai::testing::completions_model(server.url(adapter.path), adapter.provider);
    model.api = adapter.api;

    auto options = test_support::mock_options(provider);
    ralo_coding::settings::Settings settings;
    settings.retry.enabled = auto_retry;
    settings.retry.max_retries = 3;
    settings.retry.base_delay_ms = 1;
    options.settings = settings;
    options.stream_fn = ralo_ai::stream::StreamFn(
        [model](const ralo_ai::model::Model&, const ralo_ai::types::Context& context,
                const ralo_ai::stream::StreamOptions& given) -> ralo_ai::event::EventStream {
            auto call = given;
            call.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
            call.transport = ralo_ai::stream::Transport::Sse;
            return ralo_ai::stream::stream_simple(model, context, call);
        });
    auto session = Session::create(options);
    ralo_runtime::block_on(session->prompt_with(PromptArgs{"Write x.txt", {}, std::nullopt}));

    Outcome out;
    for (const auto& r : server.requests()) out.bodies.push_back(r.body);
    out.requests = out.bodies.size();
    out.messages = session->agent()->with_manager([](auto& m) { return m.build_session_context().messages; });
    out.wrote = std::filesystem::exists(options.cwd / "x.txt");
    session->close();
    return out;
}

std::vector<Adapter> every_adapter() {
    std::vector<Adapter> all(std::begin(kAdapters), std::end(kAdapters));
    all.push_back(vertex());
    return all;
}

// The turn ended with the whole reply after exactly `requests` calls; no
// call of the cut reply ran, and nothing of it went back to the model.
void expect_finished_after(const Outcome& out, std::size_t requests) {
    EXPECT_EQ(out.requests, requests);
    ASSERT_FALSE(out.messages.empty());
    const auto* last = out.messages.back().get_if<AgentMessage::Assistant>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->stop_reason, StopReason::Stop) << last->error_message.value_or("");
    EXPECT_EQ(last->text(), "Done.");
    for (const auto& m : out.messages) EXPECT_EQ(m.get_if<AgentMessage::ToolResult>(), nullptr);
    EXPECT_FALSE(out.wrote);
    for (std::size_t i = 1; i < out.bodies.size(); ++i) EXPECT_EQ(out.bodies[i].find(kCutText), std::string::npos);
}

// The turn ended as an error after one call.
void expect_failed_once(const Outcome& out) {
    EXPECT_EQ(out.requests, 1u);
    ASSERT_FALSE(out.messages.empty());
    const auto* last = out.messages.back().get_if<AgentMessage::Assistant>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->stop_reason, StopReason::Error);
    EXPECT_FALSE(out.wrote);
}

TEST(CutReplyRetry, ACutReplyIsRetriedToAFinishedTurnOnEveryAdapter) {
    for (const auto& adapter : every_adapter()) {
        for (const auto& cut : kCuts) {
            for (const bool mid_call : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {} {}", adapter.name, cut.name, mid_call ? "mid-call" : "mid-text"));
                const std::string body = mid_call ? adapter.cut_call() : adapter.cut_text();
                expect_finished_after(prompt_through(adapter, cut.reply(adapter, body), true), 2);
            }
        }
    }
}

TEST(CutReplyRetry, WithAutoRetryOffACutReplyEndsTheTurnAsAnError) {
    for (const auto& adapter : every_adapter()) {
        SCOPED_TRACE(adapter.name);
        expect_failed_once(prompt_through(adapter, kCuts[0].reply(adapter, adapter.cut_call()), false));
    }
}

// 429 and every 5xx pass; another 4xx says the request itself is wrong.
TEST(CutReplyRetry, TooManyRequestsAndServerErrorsAreRetriedOtherRefusalsAreNot) {
    struct Status {
        int code;
        bool retried;
    };
    constexpr Status kStatuses[] = {{429, true}, {503, true}, {501, true}, {529, true}, {400, false}, {404, false}};
    for (const auto& adapter : every_adapter()) {
        for (const auto& s : kStatuses) {
            SCOPED_TRACE(fmt::format("{}, HTTP {}", adapter.name, s.code));
            const auto out =
                prompt_through(adapter, ralo_test::Reply::json(s.code, R"({"error":{"message":"not now"}})"), true);
            if (s.retried) {
                expect_finished_after(out, 2);
            } else {
                expect_failed_once(out);
            }
        }
    }
}

}  // namespace ralo_sdk::cut_reply_retry_testing
