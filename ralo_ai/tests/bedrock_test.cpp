// The Bedrock adapter: conversion of the conversation, region and endpoint,
// the request body, and whole calls against a loopback endpoint that
// answers with binary event-stream frames.

#include "ralo_ai/api/bedrock.hpp"
#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "env_home.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include "message_builders.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::bedrock {
namespace bedrock_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using testing::CallRecord;
using types::ContentBlock;
using types::Json;
using V = std::vector<std::string>;

using BedrockHome = testing::AwsFreeHome;

model::Model bedrock_model(std::string base_url, std::string id = "anthropic.claude-x-v1:0") {
    model::Model m;
    m.id = std::move(id);
    m.api = "bedrock-converse-stream";
    m.provider = "amazon-bedrock";
    m.base_url = std::move(base_url);
    m.max_tokens = 8192;
    m.cost.input = 3.0;
    m.cost.output = 15.0;
    return m;
}

std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

std::string messages_json(const types::Context& context) {
    Json all = Json::array();
    for (auto& m : convert_messages(context)) all.push_back(std::move(m));
    return compact(all);
}

using test_messages::result;
using test_messages::user;

types::Message assistant(std::vector<ContentBlock> blocks) {
    return test_messages::assistant_of("bedrock-converse-stream", "amazon-bedrock", std::move(blocks));
}

ContentBlock thinking(std::string text, std::optional<std::string> signature, bool redacted) {
    return ContentBlock::Thinking{std::move(text), std::move(signature), redacted};
}

ContentBlock call(std::string id, std::string name, const char* args) {
    return types::ToolCall(std::move(id), std::move(name), ralo_runtime::json::parse(args), std::nullopt);
}

TEST(BedrockConvert, MessagesTable) {
    struct Case {
        const char* name;
        std::vector<types::Message> messages;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"blank text becomes a placeholder, untrimmed text stays",
         test_messages::message_list(user(" \n\t"), assistant({ContentBlock::text("ok")}), user("  hi  ")),
         R"([{"role":"user","content":[{"text":"<empty>"}]},{"role":"assistant","content":[{"text":"ok"}]},)"
         R"({"role":"user","content":[{"text":"  hi  "}]}])"},
        {"blocks: blanks, thinking and tool calls dropped",
         test_messages::message_list(user(std::vector<ContentBlock>{ContentBlock::text(" "), thinking("t", std::nullopt, false),
                                         call("c", "n", "{}")})),
         R"([{"role":"user","content":[{"text":"<empty>"}]}])"},
        {"image formats by exact mime type",
         test_messages::message_list(user(std::vector<ContentBlock>{ContentBlock::image("aGk=", "image/gif"), ContentBlock::image("aGk=", "image/jpeg"),
                                         ContentBlock::image("aGk=", "image/JPEG"), ContentBlock::image("aGk=", "image/webp"),
                                         ContentBlock::image("aGk=", "image/bmp")})),
         R"([{"role":"user","content":[{"image":{"format":"gif","source":{"bytes":"aGk="}}},)"
         R"({"image":{"format":"jpeg","source":{"bytes":"aGk="}}},{"image":{"format":"png","source":{"bytes":"aGk="}}},)"
         R"({"image":{"format":"webp","source":{"bytes":"aGk="}}},{"image":{"format":"png","source":{"bytes":"aGk="}}}]}])"},
        {"tool results merge with the user message after them",
         test_messages::message_list(assistant({call("call|1", "read", R"({"b":1,"a":-2})"), call("call|2", "read", "{}"),
                     call("call|3", "read", "{}")}),
          result("call|1", {ContentBlock::text("a"), ContentBlock::image("aGk=", "image/png"), ContentBlock::text("b")}),
          result("call|2", {}, true), result("call|3", {ContentBlock::text("")}), user("next")),
         R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"call_1","name":"read","input":{"b":1,"a":-2}}},)"
         R"({"toolUse":{"toolUseId":"call_2","name":"read","input":{}}},{"toolUse":{"toolUseId":"call_3","name":"read","input":{}}}]},)"
         R"({"role":"user","content":[{"toolResult":{"toolUseId":"call_1","content":[{"text":"a\n[image attached]\nb"}],"status":"success"}},)"
         R"({"toolResult":{"toolUseId":"call_2","content":[{"text":"<empty>"}],"status":"error"}},)"
         R"({"toolResult":{"toolUseId":"call_3","content":[{"text":"<empty>"}],"status":"success"}},{"text":"next"}]}])"},
        {"an assistant message of blank text is left out and its neighbours merge",
         test_messages::message_list(user("a"), assistant({ContentBlock::text("  "), ContentBlock::image("aGk=", "image/png")}), user("b")),
         R"([{"role":"user","content":[{"text":"a"},{"text":"b"}]}])"},
        {"thinking blocks",
         test_messages::message_list(assistant({thinking("plan", std::string("sig"), false), thinking("plan2", std::nullopt, false),
                     thinking("", std::string("sig"), false), thinking("", std::string("redacted:AAEC"), true),
                     thinking("", std::string("AAEC"), true), thinking("", std::string("redacted:@@"), true),
                     thinking("", std::string("redacted:AAEC"), false), ContentBlock::text("x")})),
         R"([{"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"plan","signature":"sig"}}},)"
         R"({"reasoningContent":{"redactedContent":"AAEC"}},)"
         // Redacted reasoning as earlier versions stored it, without the mark.
         R"({"reasoningContent":{"redactedContent":"AAEC"}},)"
         R"({"text":"x"}]}])"},
    };
    for (const auto& c : cases) {
        types::Context context;
        context.messages = c.messages;
        EXPECT_EQ(messages_json(context), c.json) << c.name;
    }

    // Long ids are cut to 64 characters on both sides of a call.
    const std::string long_id(80, 'x');
    types::Context context;
    context.messages = test_messages::message_list(assistant({call(long_id, "t", "{}")}), result(long_id, {ContentBlock::text("r")}));
    const auto out = convert_messages(context);
    EXPECT_EQ(out[0]["content"][0]["toolUse"]["toolUseId"], std::string(64, 'x'));
    EXPECT_EQ(out[1]["content"][0]["toolResult"]["toolUseId"], std::string(64, 'x'));
}

TEST(BedrockConvert, UndecodableImageIsASetupError) {
    types::Context context;
    context.messages = test_messages::message_list(user(std::vector<ContentBlock>{ContentBlock::image("not base64!", "image/png")}));
    try {
        (void)convert_messages(context);
        FAIL() << "no error";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.chain(), "decode Bedrock image: invalid base64: not padded standard base64 text");
    }
}

TEST(BedrockConvert, ToolsAndDocuments) {
    types::Context context;
    EXPECT_FALSE(convert_tools(context));
    context.tools.push_back({"read", "", ralo_runtime::json::parse(R"({"type":"object"})")});
    EXPECT_EQ(compact(*convert_tools(context)),
              R"({"tools":[{"toolSpec":{"name":"read","description":"","inputSchema":{"json":{"type":"object"}}}}]})");

    const Document d = value_to_document(ralo_runtime::json::parse(R"({"b":1,"a":[-2,1.5,null,true,"s"]})"));
    EXPECT_TRUE(d["b"].is_number_unsigned());
    EXPECT_TRUE(d["a"][0].is_number_integer() && !d["a"][0].is_number_unsigned());
    EXPECT_TRUE(d["a"][1].is_number_float());
    EXPECT_EQ(compact(d), R"({"b":1,"a":[-2,1.5,null,true,"s"]})");
}

TEST(BedrockRegion, RegionAndEndpointTable) {
    BedrockHome h;
    struct Case {
        const char* id;
        const char* base_url;
        const char* env_region;  // AWS_REGION in the process, or null
        const char* region;
        bool catalog_endpoint;
    };
    static constexpr Case kCases[] = {
        {"arn:aws:bedrock:eu-west-1:123:inference-profile/x", "https://bedrock-runtime.us-east-1.amazonaws.com",
         "ap-south-1", "eu-west-1", false},
        {"arn:aws-cn:bedrock::1:x", "https://proxy.example.test", nullptr, "", true},
        {"arn:aws:s3:eu-west-1:1:x", "https://proxy.example.test", nullptr, "us-east-1", true},
        {"arn:aws:bedrock", "https://proxy.example.test", "eu-north-1", "eu-north-1", true},
        {"m", "https://bedrock-runtime-fips.us-gov-west-1.amazonaws.com/", nullptr, "us-gov-west-1", true},
        {"m", "https://BEDROCK-RUNTIME.cn-north-1.amazonaws.com.cn", nullptr, "cn-north-1", true},
        {"m", "https://bedrock-runtime.us-east-1.amazonaws.com", "eu-west-3", "eu-west-3", false},
        {"m", "http://127.0.0.1:9/x", "eu-west-3", "eu-west-3", true},
    };
    for (const auto& c : kCases) {
        if (c.env_region) h.home.env().set("AWS_REGION", c.env_region);
        else h.home.env().unset("AWS_REGION");
        const auto m = bedrock_model(c.base_url, c.id);
        EXPECT_EQ(bedrock_region(m), c.region) << c.id << " " << c.base_url;
        EXPECT_EQ(should_use_catalog_endpoint(m), c.catalog_endpoint) << c.id << " " << c.base_url;
    }

    EXPECT_EQ(endpoint_region("https://bedrock-runtime.amazonaws.com"), std::nullopt);
    EXPECT_EQ(endpoint_region("https://bedrock-runtime..amazonaws.com"), "");
    EXPECT_EQ(endpoint_region("bedrock-runtime.us-east-1.amazonaws.com"), std::nullopt);
    EXPECT_EQ(endpoint_region("https://user@bedrock-runtime.eu-west-1.amazonaws.com:443/p"), "eu-west-1");
    EXPECT_EQ(regional_endpoint("cn-northwest-1"), "https://bedrock-runtime.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(regional_endpoint("eu-west-1"), "https://bedrock-runtime.eu-west-1.amazonaws.com");

    // An empty AWS_PROFILE is enough to leave the standard catalog URL.
    h.home.env().unset("AWS_REGION");
    const auto standard = bedrock_model("https://bedrock-runtime.us-east-1.amazonaws.com");
    EXPECT_TRUE(should_use_catalog_endpoint(standard));
    h.home.env().set("AWS_PROFILE", "");
    EXPECT_FALSE(should_use_catalog_endpoint(standard));
    h.home.env().unset("AWS_PROFILE");

    // A region stored with the credential entry gives the region but keeps
    // the catalog endpoint.
    h.home.write(".ralo/agent/auth.json",
                 R"({"amazon-bedrock":{"key":"tok","env":{"AWS_REGION":"eu-central-2"}}})");
    EXPECT_EQ(bedrock_region(standard), "eu-central-2");
    EXPECT_TRUE(should_use_catalog_endpoint(standard));
}

TEST(BedrockRequest, BodyMembers) {
    types::Context context;
    context.system_prompt = " be brief ";
    context.messages = test_messages::message_list(user("hi"));
    stream::StreamOptions options;
    options.temperature = 0.7;
    options.max_tokens = 5000;
    options.thinking_level = types::ThinkingLevel::High;
    options.fast_mode = true;
    EXPECT_EQ(compact(request_body(bedrock_model("x"), context, options)),
              R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"system":[{"text":" be brief "}],)"
              R"("inferenceConfig":{"maxTokens":5000,"temperature":0.7},)"
              R"("additionalModelRequestFields":{"thinking":{"type":"enabled","budget_tokens":3976}},)"
              R"("serviceTier":{"type":"priority"}})");

    context.system_prompt = "  ";
    stream::StreamOptions plain;
    EXPECT_EQ(compact(request_body(bedrock_model("x"), context, plain)),
              R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":8192}})");
}

// ------------------------------------------------------------ whole calls

std::string ev(std::string_view type, std::string_view payload) {
    return aws::encode_event_message(
        {{":event-type", std::string(type)}, {":content-type", "application/json"}, {":message-type", "event"}},
        payload);
}

Reply frames(const std::vector<std::string>& parts, std::size_t piece = 0) {
    std::string body;
    for (const auto& p : parts) body += p;
    Reply reply(200);
    reply.header("content-type", "application/vnd.amazon.eventstream").chunked();
    if (piece == 0) piece = body.size();
    for (std::size_t at = 0; at < body.size(); at += piece) reply.chunk(body.substr(at, piece));
    return reply;
}

stream::StreamOptions bearer(std::string token = "bedrock-bearer-token-1") {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{std::move(token), false};
    return o;
}

TEST(BedrockStream, EventsOfAWholeReply) {
    BedrockHome h;
    const std::vector<std::string> reply = {
        ev("messageStart", R"({"role":"assistant"})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"hm"}}})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":"sig"}}})"),
        ev("contentBlockStop", R"({"contentBlockIndex":0})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"redactedContent":"AAEC"}}})"),
        ev("contentBlockStop", R"({"contentBlockIndex":1})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"text":"Hi"}})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"text":"!"}})"),
        ev("contentBlockStop", R"({"contentBlockIndex":2})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":3,"delta":{"toolUse":{"input":"{}"}}})"),
        ev("contentBlockStart", R"({"contentBlockIndex":3,"start":{"toolUse":{"toolUseId":"tu1","name":"read"}}})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":3,"delta":{"toolUse":{"input":"{\"path\":"}}})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":3,"delta":{"toolUse":{"input":"\"a\"}"}}})"),
        ev("contentBlockStop", R"({"contentBlockIndex":3})"),
        ev("contentBlockStop", R"({"contentBlockIndex":9})"),
        ev("someFutureEvent", "not json"),
        ev("messageStop", R"({"stopReason":"end_turn"})"),
        ev("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})"),
        ev("metadata", R"({"usage":{"inputTokens":10,"outputTokens":-5,"cacheReadInputTokens":0,)"
                       R"("cacheWriteInputTokens":7,"cacheDetails":[{"ttl":"1h","inputTokens":4},)"
                       R"({"ttl":"5m","inputTokens":3},{"ttl":"1h","inputTokens":-1}]},"metrics":{"latencyMs":1}})"),
    };
    const V expected = {
        "start", "thinking_start 0", "thinking_delta 0 hm", "thinking_end 0 hm", "thinking_start 1",
        "thinking_end 1 ", "text_start 2", "text_delta 2 Hi", "text_delta 2 !", "text_end 2 Hi!",
        "toolcall_start 3 tu1 read", "toolcall_delta 3 {\"path\":", "toolcall_delta 3 \"a\"}",
        "toolcall_end 3 tu1 read {\"path\":\"a\"}", "done toolUse"};
    for (std::size_t piece : {std::size_t{0}, std::size_t{5}}) {
        LoopbackServer server;
        server.enqueue(frames(reply, piece));
        const CallRecord r = testing::collect(stream::stream_simple(bedrock_model(server.url("/base/")), {}, bearer()));
        EXPECT_EQ(r.lines, expected) << piece;
        ASSERT_TRUE(r.final);
        const auto& m = *r.final;
        EXPECT_EQ(m.raw_stop_reason, "end_turn");
        EXPECT_EQ(m.content[0].get_if<ContentBlock::Thinking>()->thinking_signature, "sig");
        EXPECT_EQ(m.content[1].get_if<ContentBlock::Thinking>()->thinking_signature, "redacted:AAEC");
        EXPECT_TRUE(m.content[1].get_if<ContentBlock::Thinking>()->redacted);
        EXPECT_EQ(m.usage.input, 10U);
        EXPECT_EQ(m.usage.output, 0U);
        EXPECT_EQ(m.usage.cache_read, 0U);
        EXPECT_EQ(m.usage.cache_write, 7U);
        EXPECT_EQ(m.usage.cache_write_1h, 4U);
        EXPECT_TRUE(m.usage.cache_read_available);

        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1U);
        EXPECT_EQ(reqs[0].target, "/base/model/anthropic.claude-x-v1%3A0/converse-stream");
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer bedrock-bearer-token-1");
        EXPECT_EQ(reqs[0].header("content-type"), "application/json");
        EXPECT_EQ(reqs[0].body,
                  R"({"messages":[],"inferenceConfig":{"maxTokens":8192}})");
    }
}

TEST(BedrockStream, SignedWithKeysFromTheSharedFiles) {
    BedrockHome h;
    h.home.write(".aws/credentials", "[work]\naws_access_key_id=AKWORK\naws_secret_access_key=secret-work-key\n"
                                     "aws_session_token=tok-work\n");
    h.home.write(".ralo/agent/auth.json", R"({"amazon-bedrock":{"key":"","env":{"AWS_PROFILE":"work"}}})");
    LoopbackServer server;
    server.enqueue(frames({ev("messageStop", R"({"stopReason":"stop_sequence"})")}));
    const CallRecord r = testing::collect(stream::stream_simple(bedrock_model(server.url()), {}, {}));
    EXPECT_EQ(r.lines, (V{"start", "done stop"}));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1U);
    const std::string auth = reqs[0].header("authorization").value_or("");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKWORK/")) << auth;
    EXPECT_NE(auth.find("/us-east-1/bedrock/aws4_request, SignedHeaders=host;x-amz-date;x-amz-security-token, "
                        "Signature="),
              std::string::npos)
        << auth;
    EXPECT_EQ(reqs[0].header("x-amz-security-token"), "tok-work");
    EXPECT_TRUE(reqs[0].header("x-amz-date"));
}

TEST(BedrockStream, EndingsAndFailures) {
    BedrockHome h;
    const std::string stop = ev("messageStop", R"({"stopReason":"end_turn"})");
    std::string corrupt = ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"x"}})");
    corrupt[corrupt.size() - 1] ^= 0x01;
    struct Case {
        const char* name;
        std::function<Reply()> reply;
        V lines;
    };
    const std::vector<Case> cases = {
        {"no stop reason", [&] { return frames({ev("messageStart", "{}")}); },
         {"start", "error error Bedrock stream ended without a stop reason"}},
        {"guardrail", [&] { return frames({ev("messageStop", R"({"stopReason":"guardrail_intervened"})")}); },
         {"start", "error error Bedrock stopped with: guardrail_intervened"}},
        {"unknown stop", [&] { return frames({ev("messageStop", R"({"stopReason":"weird"})")}); },
         {"start", "error error Bedrock stopped with: weird"}},
        {"length, last stop wins",
         [&] { return frames({stop, ev("messageStop", R"({"stopReason":"max_tokens"})")}); },
         {"start", "done length"}},
        {"exception frame",
         [&] {
             return frames({aws::encode_event_message({{":message-type", "exception"},
                                                       {":exception-type", "throttlingException"}},
                                                      R"({"message":"slow down"})")});
         },
         {"start", "error error Bedrock stream failed: throttlingException: slow down"}},
        {"bad checksum", [&] { return frames({corrupt}); }, {"start", "error error Bedrock stream failed: response error"}},
        {"truncated frame", [&] { return frames({stop.substr(0, stop.size() - 3)}); },
         {"start", "error error Bedrock stream failed: response error"}},
        {"refused", [] { return Reply::json(403, R"({"message":"bedrock-bearer-token-1 is bad"})"); },
         {"start", "error error Bedrock request failed: [redacted] is bad"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.reply());
        const CallRecord r = testing::collect(stream::stream_simple(bedrock_model(server.url()), {}, bearer()));
        EXPECT_EQ(r.lines, c.lines) << c.name;
    }
}

TEST(BedrockStream, ExceptionsInTheStreamAreTransientWhenTheyMayPass) {
    BedrockHome h;
    struct Case {
        const char* message_type;
        const char* exception_type;
        bool transient;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"exception", "throttlingException", true, "throttlingException: m"},
        {"exception", "serviceUnavailableException", true, "serviceUnavailableException: m"},
        {"exception", "internalServerException", true, "internalServerException: m"},
        {"exception", "modelStreamErrorException", true, "modelStreamErrorException: m"},
        {"exception", "modelTimeoutException", true, "modelTimeoutException: m"},
        {"exception", "validationException", false, "validationException: m"},
        {"exception", "accessDeniedException", false, "accessDeniedException: m"},
        {"exception", "", false, "m"},
        {"error", "throttlingException", false, "service error"},
    };
    const std::string text = ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"x"}})");
    for (const auto& c : cases) {
        LoopbackServer server;
        std::vector<std::pair<std::string, std::string>> headers = {{":message-type", c.message_type}};
        if (*c.exception_type != 0) headers.emplace_back(":exception-type", c.exception_type);
        server.enqueue(frames({text, aws::encode_event_message(headers, R"({"message":"m"})")}));
        const CallRecord r = testing::collect(stream::stream_simple(bedrock_model(server.url()), {}, bearer()));
        ASSERT_TRUE(r.final) << c.exception_type;
        EXPECT_EQ(r.final->error_message, std::string("Bedrock stream failed: ") + c.text) << c.exception_type;
        EXPECT_EQ(r.final->transient_failure, c.transient) << c.message_type << " " << c.exception_type;
    }
}

TEST(BedrockStream, SetupFailuresSendNothing) {
    BedrockHome h;
    LoopbackServer server;
    auto big = bearer();
    big.max_tokens = 2147483648ULL;
    struct Case {
        const char* name;
        types::Context context;
        stream::StreamOptions options;
        const char* line;
    };
    // An image whose data is not base64 never gets this far: the request
    // step sends a note in its place (image_input_test).
    const std::vector<Case> cases = {
        {"max tokens", {}, big, "error error Bedrock request setup failed: number too large to fit in target type"},
        {"no credentials anywhere", {}, {}, "error error Bedrock request failed: failed to construct request"},
    };
    auto model = bedrock_model(server.url());
    // A window the limit fits in: it is not lowered to the room.
    model.context_window = 1ULL << 40;
    for (const auto& c : cases) {
        const CallRecord r = testing::collect(stream::stream_simple(model, c.context, c.options));
        EXPECT_EQ(r.lines, (V{"start", c.line})) << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(BedrockStream, CancelWhileStreaming) {
    BedrockHome h;
    LoopbackServer server;
    Reply reply(200);
    reply.header("content-type", "application/vnd.amazon.eventstream")
        .chunked()
        // No letter of the token: a delta that could begin a piece of it
        // would be held back until the text showed it does not.
        .chunk(ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})"))
        .stall();
    server.enqueue(std::move(reply));
    const auto options = bearer();
    const CallRecord r = testing::read_cancelling_at_first_delta(
        stream::stream_simple(bedrock_model(server.url()), {}, options), options.cancel_token);
    EXPECT_EQ(r.lines, (V{"start", "text_start 0", "text_delta 0 Hi", "error aborted Request aborted"}));
    server.release();
}

}  // namespace bedrock_test
}  // namespace ralo_ai::api::bedrock
