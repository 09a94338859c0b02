#pragma once

// Loopback fakes of the HTTP APIs a session's model calls go to, for the
// tests of a reply that goes wrong: each API's events up to the middle of a
// text, a thinking block or a call, a whole reply, and errors inside the
// stream.

#include "ralo_ai/tests/stream_bodies.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::cut_reply_testing {

using ralo_ai::testing::bedrock_event;
using ralo_ai::testing::named_sse;
using ralo_ai::testing::sse;

// Text that only a cut reply holds: it must never reach a later request.
inline constexpr const char* kCutText = "CUTMARK";
// The arguments of a `write` call, cut in the middle of its content.
inline constexpr const char* kCutArguments = R"({\"path\":\"x.txt\",\"content\":\"CUTMARK)";

struct Adapter {
    const char* name;
    const char* api;
    const char* provider;
    const char* path;
    const char* content_type;
    std::string (*cut_text)();  // events up to the middle of a text
    std::string (*cut_call)();  // events up to the middle of a `write` call
    std::string (*whole)();     // a whole reply: the text "Done."
    std::string (*cut_thinking)();  // events up to the middle of a thinking block
    // The text, then an error inside the stream that the provider marks (by
    // a code, or by its text where it has no code) as its own fault, and one
    // that says the request is wrong.
    std::string (*server_error)();
    std::string (*request_error)();
    // The API's error inside the stream that carries no code or type, only
    // the given text; none where every error of the API has one.
    std::string (*text_error)(const std::string& text);
    std::vector<std::pair<std::string, std::string>> variables = {};
};

inline std::string completions_delta(const std::string& delta) {
    return sse(R"({"id":"r","choices":[{"index":0,"delta":)" + delta + "}]}");
}

inline std::string messages_start() {
    return named_sse("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})");
}

inline std::string messages_text(const std::string& text) {
    return messages_start() +
           named_sse("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           named_sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                            R"("text":")" + text + R"("}})");
}

inline std::string vesk_text(const std::string& text) {
    return sse(R"({"type":"start","partial":{}})") + sse(R"({"type":"text_start","contentIndex":0})") +
           sse(R"({"type":"text_delta","contentIndex":0,"delta":")" + text + R"("})");
}

// `text` as a JSON string.
inline std::string quoted(const std::string& text) {
    return ralo_runtime::json::to_compact(ralo_runtime::json::Value(text));
}

// The gateway's error event, which carries only a text.
inline std::string vesk_error(const std::string& text) {
    return sse(R"({"type":"error","reason":"error","errorMessage":)" + quoted(text) + "}");
}

// A chat completions or Google error object with only a message.
inline std::string completions_error(const std::string& text) {
    return sse(R"({"error":{"message":)" + quoted(text) + "}}");
}

// A Messages error event whose error has no type.
inline std::string messages_error(const std::string& text) {
    return named_sse("error", R"({"type":"error","error":{"message":)" + quoted(text) + "}}");
}

// A Responses error event, and a failed response, with only a message.
inline std::string responses_error(const std::string& text) {
    return sse(R"({"type":"error","message":)" + quoted(text) + "}");
}
inline std::string responses_failed(const std::string& text) {
    return sse(R"({"type":"response.failed","response":{"id":"r1","status":"failed","error":{"message":)" +
               quoted(text) + "}}}");
}

// An exception of the service inside its event stream.
inline std::string bedrock_exception(const std::string& type) {
    return ralo_ai::aws::encode_event_message({{":message-type", "exception"}, {":exception-type", type}},
                                              R"({"message":"m"})");
}

inline std::string bedrock_text(const std::string& text) {
    return bedrock_event("messageStart", R"({"role":"assistant"})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":")" + text + R"("}})");
}

inline std::string responses_text(const std::string& text) {
    return sse(R"({"type":"response.created","response":{"id":"r1"}})") +
           sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1"}})") +
           sse(R"({"type":"response.output_text.delta","output_index":0,"delta":")" + text + R"("})");
}

inline std::string google_text(const std::string& text, const std::string& finish) {
    return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text + R"("}]})" + finish + "}]}");
}

inline const Adapter kAdapters[] = {
    {"chat completions", "openai-completions", "acme", "/v1", "text/event-stream",
     [] { return completions_delta(std::string(R"({"content":")") + kCutText + R"("})"); },
     [] {
         return completions_delta(std::string(R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)") +
                                  R"("function":{"name":"write","arguments":")" + kCutArguments + R"("}}]})");
     },
     [] {
         return completions_delta(R"({"content":"Done."})") +
                sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
     },
     [] { return completions_delta(std::string(R"({"reasoning_content":")") + kCutText + R"("})"); },
     [] {
         return completions_delta(std::string(R"({"content":")") + kCutText + R"("})") +
                sse(R"({"error":{"message":"The server had an error while processing your request.","type":"server_error"}})");
     },
     [] {
         return completions_delta(std::string(R"({"content":")") + kCutText + R"("})") +
                sse(R"({"error":{"message":"Invalid value for 'temperature'.","type":"invalid_request_error",)"
                    R"("code":"invalid_value"}})");
     },
     completions_error},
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
     },
     [] {
         return messages_start() +
                named_sse("content_block_start",
                          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
                named_sse("content_block_delta",
                          std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta",)") +
                              R"("thinking":")" + kCutText + R"("}})");
     },
     [] {
         return messages_text(kCutText) +
                named_sse("error", R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})");
     },
     [] {
         return messages_text(kCutText) +
                named_sse("error", R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})");
     },
     messages_error},
    {"vesk-messages", "vesk-messages", "quarle", "", "text/event-stream", [] { return vesk_text(kCutText); },
     [] {
         return sse(R"({"type":"start","partial":{}})") +
                sse(R"({"type":"toolcall_start","contentIndex":0,"id":"t1","toolName":"write"})") +
                sse(std::string(R"({"type":"toolcall_delta","contentIndex":0,"delta":")") + kCutArguments + R"("})");
     },
     [] {
         return vesk_text("Done.") + sse(R"({"type":"text_end","contentIndex":0})") +
                sse(R"({"type":"done","reason":"stop"})");
     },
     [] {
         return sse(R"({"type":"start","partial":{}})") + sse(R"({"type":"thinking_start","contentIndex":0})") +
                sse(std::string(R"({"type":"thinking_delta","contentIndex":0,"delta":")") + kCutText + R"("})");
     },
     // The gateway's errors carry no code: the text tells.
     [] { return vesk_text(kCutText) + vesk_error("Internal server error"); },
     [] { return vesk_text(kCutText) + vesk_error("bad request"); },
     vesk_error},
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
     },
     [] {
         return bedrock_event("messageStart", R"({"role":"assistant"})") +
                bedrock_event("contentBlockDelta",
                              std::string(R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":")") + kCutText +
                                  R"("}}})");
     },
     [] { return bedrock_text(kCutText) + bedrock_exception("internalServerException"); },
     [] { return bedrock_text(kCutText) + bedrock_exception("validationException"); },
     // Its exceptions always carry their type.
     nullptr},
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
     },
     [] {
         return sse(R"({"type":"response.created","response":{"id":"r1"}})") +
                sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1"}})") +
                sse(std::string(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":")") +
                    kCutText + R"("})");
     },
     [] {
         return responses_text(kCutText) +
                sse(R"({"type":"response.failed","response":{"id":"r1","status":"failed",)"
                    R"("error":{"code":"server_error","message":"The server had an error processing your request."}}})");
     },
     [] {
         return responses_text(kCutText) +
                sse(R"({"type":"response.failed","response":{"id":"r1","status":"failed",)"
                    R"("error":{"code":"invalid_prompt","message":"Invalid prompt."}}})");
     },
     responses_error},
    {"Google", "google-generative-ai", "google", "", "text/event-stream", [] { return google_text(kCutText, ""); },
     [] {
         // Google sends a call whole: the cut comes before the finish reason.
         return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"write",)"
                    R"("args":{"path":"x.txt","content":"CUTMARK"}}}]}}]})");
     },
     [] { return google_text("Done.", R"(,"finishReason":"STOP")"); },
     [] {
         return sse(std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")") + kCutText +
                    R"(","thought":true}]}}]})");
     },
     [] {
         return google_text(kCutText, "") +
                sse(R"({"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL"}})");
     },
     [] {
         return google_text(kCutText, "") +
                sse(R"({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}})");
     },
     completions_error},
};

// Vertex is Google's stream at another endpoint.
inline Adapter vertex() {
    Adapter a = kAdapters[5];  // Google
    a.name = "Vertex";
    a.api = "google-vertex";
    a.provider = "google-vertex";
    a.variables = {{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "us-east5"}};
    return a;
}

// Azure is the Responses stream at another endpoint.
inline Adapter azure() {
    Adapter a = kAdapters[4];  // Responses
    a.name = "Azure";
    a.api = "azure-openai-responses";
    a.provider = "azure-openai-responses";
    a.text_error = responses_failed;  // the stream's other error form
    return a;
}

inline ralo_test::Reply head(const Adapter& a) {
    ralo_test::Reply reply(200);
    reply.header("content-type", a.content_type);
    return reply;
}

// The eight APIs.
inline std::vector<Adapter> every_adapter() {
    std::vector<Adapter> all(std::begin(kAdapters), std::end(kAdapters));
    all.push_back(vertex());
    all.push_back(azure());
    return all;
}

}  // namespace ralo_sdk::cut_reply_testing
