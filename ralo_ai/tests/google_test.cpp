// The Google Gemini and Vertex adapter: request bodies and schema cleaning,
// URL forms, chunk mapping whatever the byte boundaries, tool-call ids, and
// whole calls against the loopback server (a Vertex regional host reached
// over TLS through the test seam).

#include "ralo_ai/api/google.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "env_home.hpp"

#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::api::google {
namespace google_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using testing::CallRecord;
using types::ContentBlock;
using types::Json;
using types::ThinkingLevel;
using V = std::vector<std::string>;

model::Model gemini(std::string base_url, std::string api = "google-generative-ai") {
    model::Model m;
    m.id = "gemini-2.5-pro";
    m.api = std::move(api);
    m.provider = m.api == "google-vertex" ? "google-vertex" : "google";
    m.base_url = std::move(base_url);
    m.max_tokens = 8192;
    m.reasoning = true;
    m.cost.input = 1.0;
    m.cost.output = 10.0;
    return m;
}

// Gives options with a credential already resolved. With bearer false, the adapter decides from
// the api and the text of the secret which header carries it; with bearer true the secret goes out
// as an Authorization bearer token as it stands.
stream::StreamOptions keyed(std::string secret = "AIza-test", bool bearer = false) {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{std::move(secret), bearer};
    return o;
}

// Expectations compare this text, not JSON values, so the order of keys counts, and a field too
// many or too few fails the test.
std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

// Checks which thinking setting goes into generationConfig. The Gemini 3, gemini-flash-latest and
// gemma4 ids get a named thinkingLevel, gemini-2.5-pro gets a token budget, and a model without
// reasoning gets neither, whatever level is asked for. The mixed-case id in the first row shows
// that letter case does not matter when the model is matched.
TEST(GoogleRequest, GenerationConfigByModelAndLevel) {
    struct Case {
        std::string id;
        bool reasoning;
        ThinkingLevel level;
        std::optional<std::uint64_t> max_tokens;
        std::string config;
    };
    // The budget has to leave room for the answer inside maxOutputTokens. With 8192, Medium and
    // High both come to 7168, which is 8192 - 1024, while Low keeps its 4096. With a limit of
    // 2100, Max comes to 2100 - 1024 = 1076. With 1500 only 476 would be left, and thinkingConfig
    // is dropped altogether.
    const std::vector<Case> cases = {
        {"Gemini-3-Pro", true, ThinkingLevel::High, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingLevel":"HIGH","includeThoughts":true}})"},
        {"gemini-3-pro", true, ThinkingLevel::Off, std::nullopt, R"({"maxOutputTokens":8192})"},
        {"gemini-flash-latest", true, ThinkingLevel::XHigh, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingLevel":"HIGH","includeThoughts":true}})"},  // xhigh not offered
        {"gemma4-it", true, ThinkingLevel::Minimal, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingLevel":"MINIMAL","includeThoughts":true}})"},
        {"gemini-2.5-pro", true, ThinkingLevel::Medium, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingBudget":7168,"includeThoughts":true}})"},
        {"gemini-2.5-pro", true, ThinkingLevel::High, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingBudget":7168,"includeThoughts":true}})"},
        {"gemini-2.5-pro", true, ThinkingLevel::Low, std::nullopt,
         R"({"maxOutputTokens":8192,"thinkingConfig":{"thinkingBudget":4096,"includeThoughts":true}})"},
        {"gemini-2.5-pro", true, ThinkingLevel::Max, 2100,
         R"({"maxOutputTokens":2100,"thinkingConfig":{"thinkingBudget":1076,"includeThoughts":true}})"},
        {"gemini-2.5-pro", true, ThinkingLevel::Max, 1500, R"({"maxOutputTokens":1500})"},
        {"gemini-2.0-flash", false, ThinkingLevel::High, std::nullopt, R"({"maxOutputTokens":8192})"},
    };
    // The context is empty in each case, so contents is an empty array and the rest of the body is
    // the config under test.
    for (const auto& c : cases) {
        auto m = gemini("https://g.test");
        m.id = c.id;
        m.reasoning = c.reasoning;
        stream::StreamOptions o;
        o.thinking_level = c.level;
        o.max_tokens = c.max_tokens;
        o.session_id = "s";  // never sent
        // The context has no tools, so even a required tool choice must leave no trace in the
        // body.
        o.tool_choice = stream::ToolChoice(stream::ToolChoice::Required{});
        EXPECT_EQ(compact(build_request(m, {}, o)), R"({"contents":[],"generationConfig":)" + c.config + "}")
            << c.id << " " << c.level.name();
    }
    stream::StreamOptions o;
    o.temperature = 0.25;
    // Reasoning is turned off so that temperature is the one addition to the config, whatever
    // thinking level the options start with.
    auto m = gemini("https://g.test");
    m.reasoning = false;
    EXPECT_EQ(compact(build_request(m, {}, o)), R"({"contents":[],"generationConfig":{"maxOutputTokens":8192,"temperature":0.25}})");
}

// Schema keys are dropped by name at every depth, inside anyOf and items as well as at the top.
// The third case tells keys from values: the string "default" in an array stays, while the key
// default in the object beside it goes. A schema that is a bare true passes through unchanged.
TEST(GoogleRequest, SchemaCleaningCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"$schema":"x","type":"object","additionalProperties":false,"properties":{"default":{"type":"string"},"n":{"type":"integer","default":3,"minimum":0}},"required":["n"]})",
         R"({"type":"object","properties":{"n":{"type":"integer","minimum":0}},"required":["n"]})"},
        {R"({"anyOf":[{"type":"string","default":""},{"type":"array","items":{"additionalProperties":{},"type":"object"}}]})",
         R"({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"object"}}]})"},
        {R"(["default",{"default":1}])", R"(["default",{}])"},
        {"true", "true"},
    };
    // The comparison is of text, so the keys that remain must also keep their order.
    for (const auto& [in, out] : cases) EXPECT_EQ(compact(sanitize_schema(ralo_runtime::json::parse(in))), out) << in;
}

// Builds one conversation that holds the awkward shapes together and compares the whole body.
// Neither call ids nor the error flag appear in that body, so the results are tied to their calls
// by position alone. Both calls here are to ls, which means that wrong order would go unnoticed by
// name.
TEST(GoogleRequest, ContentsFromTheConversation) {
    types::Context c;
    // Set but empty is not the same as absent: systemInstruction is still sent, with an empty text
    // part. The empty user message below likewise keeps its place in contents.
    c.system_prompt = "";
    c.tools.push_back({"ls", "List", ralo_runtime::json::parse(R"({"type":"object","additionalProperties":false})")});
    c.messages.push_back(types::UserMessage{types::UserContent(""), 1});
    // A tool call has no place in a user message; the expected content keeps the text and the
    // image and leaves the call out.
    c.messages.push_back(types::UserMessage{
        types::UserContent(types::UserContent::Blocks{ContentBlock::text("see"), ContentBlock::image("AAA", "image/png"),
                                                      ContentBlock(types::ToolCall{"x", "ls", Json::object(), {}})}),
        2});
    // Thinking is not sent back, which leaves this reply without parts. The whole message then
    // disappears from contents, so no model entry with an empty parts list is sent.
    auto only_thinking = types::AssistantMessage::empty("google-generative-ai", "google", "g");
    only_thinking.content = {ContentBlock(ContentBlock::Thinking{"hmm", "sig", false})};
    c.messages.push_back(only_thinking);
    auto reply = types::AssistantMessage::empty("google-generative-ai", "google", "g");
    // The empty text is skipped here, unlike in a user message. The signature "ts" must sit beside
    // the functionCall of its own call, and the second call, which has none, gets no
    // thoughtSignature field.
    reply.content = {ContentBlock::text(""), ContentBlock(types::ToolCall{"call_1", "ls", Json::object({{"p", "."}}), "ts"}),
                     ContentBlock(types::ToolCall{"call_2", "ls", Json::object(), std::nullopt})};
    c.messages.push_back(reply);
    types::ToolResultMessage result;
    result.tool_call_id = "call_1";
    result.tool_name = "ls";
    result.is_error = true;
    // Text blocks are joined with a newline and the image between them is left out, which gives
    // "a\nb" as the output.
    result.content = {ContentBlock::text("a"), ContentBlock::image("BBB", "image/png"), ContentBlock::text("b")};
    // Stored out of call order: both go in one content, in call order.
    types::ToolResultMessage second = result;
    second.tool_call_id = "call_2";
    // A result without content still needs its functionResponse, with an empty output; otherwise
    // call_2 would have no answer in the body.
    second.content.clear();
    c.messages.push_back(second);
    c.messages.push_back(result);

    EXPECT_EQ(compact(build_request(gemini("https://g.test"), c, {})),
              R"({"contents":[{"role":"user","parts":[{"text":""}]},)"
              R"({"role":"user","parts":[{"text":"see"},{"inlineData":{"mimeType":"image/png","data":"AAA"}}]},)"
              R"({"role":"model","parts":[{"functionCall":{"name":"ls","args":{"p":"."}},"thoughtSignature":"ts"},{"functionCall":{"name":"ls","args":{}}}]},)"
              R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"output":"a\nb"}}},)"
              R"({"functionResponse":{"name":"ls","response":{"output":""}}}]}],)"
              R"("generationConfig":{"maxOutputTokens":8192},"systemInstruction":{"parts":[{"text":""}]},)"
              R"("tools":[{"functionDeclarations":[{"name":"ls","description":"List","parameters":{"type":"object"}}]}]})");
}

// Checks both URL shapes and the refusals. Slashes at the end of a base URL are trimmed before the
// path is added, GOOGLE_CLOUD_PROJECT wins over GCLOUD_PROJECT, and each {location} in a Vertex
// base is replaced, in the host and in the path. Since the location becomes part of the host name,
// one with characters such as a dot or a slash ends in an error instead of a URL.
TEST(GoogleRequest, UrlForms) {
    testing::TempHome home;
    struct Case {
        std::string name;
        std::string api, base;
        std::vector<std::pair<std::string, std::string>> env;
        std::string url;  // or the error text
    };
    const std::vector<Case> cases = {
        {"Gemini", "google-generative-ai", "https://g.test/v1beta//", {}, "https://g.test/v1beta/models/m:streamGenerateContent?alt=sse"},
        {"Vertex without project", "google-vertex", "", {{"GOOGLE_CLOUD_LOCATION", "us-east5"}}, "Google Vertex needs GOOGLE_CLOUD_PROJECT"},
        {"Vertex without location", "google-vertex", "", {{"GCLOUD_PROJECT", "p"}}, "Google Vertex needs GOOGLE_CLOUD_LOCATION"},
        {"Vertex regional default", "google-vertex", "", {{"GOOGLE_CLOUD_PROJECT", "p1"}, {"GCLOUD_PROJECT", "p2"}, {"GOOGLE_CLOUD_LOCATION", "europe-west4"}},
         "https://europe-west4-aiplatform.googleapis.com/v1/projects/p1/locations/europe-west4/publishers/google/models/m:streamGenerateContent?alt=sse"},
        {"Vertex base with placeholders", "google-vertex", "https://{location}.vx.test/{location}/", {{"GCLOUD_PROJECT", "p2"}, {"GOOGLE_CLOUD_LOCATION", "global"}},
         "https://global.vx.test/global/v1/projects/p2/locations/global/publishers/google/models/m:streamGenerateContent?alt=sse"},
        {"Vertex location that would change the host", "google-vertex", "", {{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "evil.test/x?"}},
         "Google Vertex needs GOOGLE_CLOUD_LOCATION to be a region name (letters, digits, \"-\")"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env;
        // The three variables are cleared before the case sets its own, so that neither the
        // machine's settings nor an earlier case can supply a project or location that the case
        // means to leave out.
        for (const char* name : {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION"}) env.unset(name);
        for (const auto& [name, value] : c.env) env.set(name, value);
        auto m = gemini(c.base, c.api);
        m.id = "m";
        const GoogleUrl url = google_url(m);
        // One column serves both outcomes: when an error is set it is compared, otherwise the URL.
        EXPECT_EQ(url.error ? *url.error : url.url, c.url) << c.name;
    }
}

// An id is the clock value in hex followed by the second number in eight hex digits. When the
// clock stands still or runs back, the last clock value is kept and the last number goes up by
// one: 0x5eff after 0x5f00 gives 5f00 again with 1236, and the 0x9999 passed in is ignored. Only a
// later clock takes the new number, here 0.
TEST(GoogleChunks, ToolCallIdsStayUniqueOnACoarseClock) {
    GoogleChunkState state;
    EXPECT_EQ(next_tool_call_id(state, 0x5f00, 0x1234), "call_5f0000001234");
    EXPECT_EQ(next_tool_call_id(state, 0x5f00, 0x1234), "call_5f0000001235");
    EXPECT_EQ(next_tool_call_id(state, 0x5eff, 0x9999), "call_5f0000001236");
    EXPECT_EQ(next_tool_call_id(state, 0x5f01, 0), "call_5f0100000000");
}

// Thinking and text interleaved, two function calls in one chunk, usage,
// a response id, bad data skipped, a finish reason.
std::string conversation_body() {
    // Each event ends in CRLF CRLF, so small pieces also split line ends. The test of endings uses
    // bare newlines, and both forms must parse.
    const auto data = [](const std::string& json) { return "data: " + json + "\r\n\r\n"; };
    std::string b;
    // The two-byte é here and the three-byte characters further down get cut in the middle when
    // the body arrives in small pieces.
    b += data(R"({"responseId":"r-1","candidates":[{"content":{"parts":[{"text":"Hé "}]}}]})");
    b += data(R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true,"thoughtSignature":"ts-1"}]}}]})");
    // This is not JSON. It must neither fail the reply nor end it, as the tool calls and the
    // finish reason come after it.
    b += data("[DONE]");
    b += data(R"({"candidates":[{"content":{"parts":[{"text":"日本"},{"functionCall":{"name":"ls","args":{"p":"."}},"thoughtSignature":"fs"},{"functionCall":{"name":"cat"}}]}}]})");
    // The prompt count of 100 includes the 40 cached tokens, and the 5 thinking tokens are counted
    // apart from the 10 of the answer. The usage checks depend on both.
    b += data(R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"done"}]}}],"usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":40,"candidatesTokenCount":10,"thoughtsTokenCount":5}})");
    return b;
}

// Tool-call ids come from the clock: they are replaced by their order.
V normalised(V lines, std::vector<std::string>* ids) {
    for (auto& line : lines) {
        // The leading space matters: without it the search would stop inside the word
        // toolcall_start and never reach the id.
        const auto at = line.find(" call_");
        if (at == std::string::npos) continue;
        const auto end = line.find(' ', at + 1);
        const std::string id = line.substr(at + 1, end - at - 1);
        if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
        const auto n = std::find(ids->begin(), ids->end(), id) - ids->begin();
        line.replace(at + 1, id.size(), "ID" + std::to_string(n));
    }
    return lines;
}

// The number in each line is the block's index. Text block 0 stays open while thinking block 1
// runs, takes the later text too, and is closed by the first tool call; text after the calls opens
// a new block 4. The service says STOP, but a reply that holds tool calls ends as toolUse.
const V kConversationLines = {
    "start", "text_start 0", "text_delta 0 Hé ", "thinking_start 1", "thinking_delta 1 think", "thinking_end 1 think",
    "text_delta 0 日本", "text_end 0 Hé 日本", "toolcall_start 2 ID0 ls", "toolcall_end 2 ID0 ls {\"p\":\".\"}",
    "toolcall_start 3 ID1 cat", "toolcall_end 3 ID1 cat {}", "text_start 4", "text_delta 4 done", "text_end 4 done",
    "done toolUse"};

// Checks the reply made from conversation_body, for the replayed bytes and for the real connection
// alike. The piece size does not affect the checks; it only labels a failure.
void expect_conversation(const CallRecord& r, std::size_t piece) {
    std::vector<std::string> ids;
    EXPECT_EQ(normalised(r.lines, &ids), kConversationLines) << piece;
    // Two calls in one chunk can fall on the same clock value, so this also shows that they were
    // given different ids.
    ASSERT_EQ(ids.size(), 2u) << piece;
    // The prefix and the eight digits of the second number make 13 characters, so a longer id has
    // at least one digit of the clock as well.
    for (const auto& id : ids) EXPECT_TRUE(id.starts_with("call_") && id.size() > 13) << id;
    ASSERT_TRUE(r.final);
    const auto& m = *r.final;
    EXPECT_EQ(m.response_id, "r-1");
    EXPECT_EQ(m.raw_stop_reason, "STOP");
    EXPECT_EQ(m.content[1].get_if<ContentBlock::Thinking>()->thinking_signature, "ts-1");
    EXPECT_EQ(m.content[2].get_if<types::ToolCall>()->thought_signature, "fs");
    // Cached tokens are taken out of the input, 100 - 40 = 60, and thinking tokens are added to
    // the output, 10 + 5 = 15. The cost is then 60 at 1.0 and 15 at 10.0 per million, 0.00021 in
    // all.
    EXPECT_EQ(m.usage.input, 60u);
    EXPECT_EQ(m.usage.cache_read, 40u);
    EXPECT_EQ(m.usage.output, 15u);
    EXPECT_EQ(m.usage.reasoning, 5u);
    EXPECT_TRUE(m.usage.cache_read_available);
    EXPECT_DOUBLE_EQ(m.usage.cost.total, (60 * 1.0 + 15 * 10.0) / 1e6);
}

TEST(GoogleChunks, EventsDoNotDependOnByteBoundaries) {
    const auto call = std::make_shared<stream::Call>(stream::Call{gemini("https://g.test"), {}, keyed()});
    const std::string body = conversation_body();
    // Pieces of one byte split every character and line end that can be split, while the full size
    // brings all the events at once. The lines must be the same for each size.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{11}, body.size()}) {
        expect_conversation(testing::replay_body(call, make_adapter, body, piece), piece);
    }
}

// Covers the ways a reply can end other than well. Blocks still open are closed in the order of
// their index before the final line, and the provider's own reason is kept even when the reply
// counts as an error. An error in a chunk comes before its candidates, so the text "x" beside the
// quota error is never emitted.
TEST(GoogleChunks, EndingsAndErrors) {
    struct Case {
        std::string name;
        std::vector<std::string> data;
        V lines;
        std::optional<std::string> raw;
    };
    const std::vector<Case> cases = {
        {"safety stop keeps the text and the reason",
         {R"({"candidates":[{"content":{"parts":[{"text":"par"},{"text":"t","thought":true}]}}]})",
          R"({"candidates":[{"finishReason":"SAFETY"}]})"},
         {"start", "text_start 0", "text_delta 0 par", "thinking_start 1", "thinking_delta 1 t", "text_end 0 par",
          "thinking_end 1 t", "error error generation stopped: SAFETY"},
         "SAFETY"},
        {"max tokens", {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"}, {"start", "done length"}, "MAX_TOKENS"},
        // The body ended before the reply did: what came of it must not run.
        {"no finish reason", {"not json", "[1,2]"}, {"start", "error error Google stream ended without finishReason"},
         std::nullopt},
        {"blocked prompt",
         {R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"promptTokenCount":3}})"},
         {"start", "error error prompt blocked: PROHIBITED_CONTENT"},
         std::nullopt},
        {"error chunk", {R"({"error":{"message":"quota"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"},
         {"start", "error error quota"}, std::nullopt},
        {"error chunk without message", {R"({"error":"x"})"}, {"start", "error error provider error"}, std::nullopt},
    };
    const auto call = std::make_shared<stream::Call>(stream::Call{gemini("https://g.test"), {}, keyed()});
    for (const auto& c : cases) {
        std::string body;
        for (const auto& d : c.data) body += "data: " + d + "\n\n";
        const CallRecord r = testing::replay_body(call, make_adapter, body, body.size());
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.final->raw_stop_reason, c.raw) << c.name;
    }
}

// Checks the path and the credential header of real requests. The prefix vertex-oauth: has a
// meaning for Vertex alone, where it is cut off and the rest is sent as a bearer token; for Gemini
// the same string is sent whole as the key.
TEST(GoogleStream, CredentialFormsAndHeadersOnTheWire) {
    testing::TempHome home;
    home.env().set("GOOGLE_CLOUD_PROJECT", "proj");
    home.env().set("GOOGLE_CLOUD_LOCATION", "us-east5");
    struct Case {
        std::string name;
        std::string api;
        stream::StreamOptions options;
        V headers;
    };
    auto fast = keyed("vertex-oauth:ya29.tok");
    fast.fast_mode = true;
    const std::vector<Case> cases = {
        {"Gemini key", "google-generative-ai", keyed("vertex-oauth:ya29.tok"),
         {"content-type: application/json", "x-goog-api-key: vertex-oauth:ya29.tok", "x-m: 1"}},
        {"Vertex access token with fast mode", "google-vertex", fast,
         {"content-type: application/json", "X-Vertex-AI-LLM-Shared-Request-Type: priority",
          "authorization: Bearer ya29.tok", "x-m: 1"}},
        {"bearer credential", "google-vertex", keyed("tok", true), {"content-type: application/json", "authorization: Bearer tok", "x-m: 1"}},
        {"Vertex API key", "google-vertex", keyed("AIza-v"), {"content-type: application/json", "x-goog-api-key: AIza-v", "x-m: 1"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        // One million prompt tokens at 1.0 per million make the expected input cost exactly 1.0.
        server.enqueue(Reply::sse({R"(data: {"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1000000}})"}));
        auto m = gemini(server.url("/x/"), c.api);
        m.id = "m";
        m.headers = {{"x-m", "1"}};
        const CallRecord r = testing::collect(stream::stream_simple(m, {}, c.options));
        EXPECT_EQ(r.lines, (V{"start", "done stop"})) << c.name;
        EXPECT_DOUBLE_EQ(r.final->usage.cost.input, 1.0) << c.name;  // fast mode does not scale the price
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        // req refers into this local copy, so it stays valid for the checks below.
        const auto requests = server.requests();
        const auto& req = requests[0];
        EXPECT_EQ(req.target, c.api == "google-vertex"
                                  ? "/x/v1/projects/proj/locations/us-east5/publishers/google/models/m:streamGenerateContent?alt=sse"
                                  : "/x/models/m:streamGenerateContent?alt=sse")
            << c.name;
        // All five names are asked for in each case, so a header missing from a case's list must
        // also be missing from the request. That is how a key and a bearer token sent together
        // would show up.
        EXPECT_EQ(testing::headers_named(req, {"content-type", "X-Vertex-AI-LLM-Shared-Request-Type", "authorization",
                                               "x-goog-api-key", "x-m"}),
                  c.headers)
            << c.name;
    }
}

// A Vertex model without a base URL goes to the regional host; the test
// seam sends that host to a TLS fake on 127.0.0.1.
TEST(GoogleStream, ConversationThroughTheRegionalVertexHost) {
    testing::TempHome home;
    home.env().set("GCLOUD_PROJECT", "proj");
    home.env().set("GOOGLE_CLOUD_LOCATION", "us-central1");
    // The client still believes it is talking to the regional host, so the certificate must carry
    // that name and its CA must be trusted. The redirect changes only where the connection goes.
    LoopbackServer server(ralo_test::TlsConfig{{"us-central1-aiplatform.googleapis.com"}});
    ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
    ralo_runtime::testing::redirect_host("us-central1-aiplatform.googleapis.com", 443, "127.0.0.1", server.port());
    server.enqueue(testing::sse_in_pieces(conversation_body(), 5));
    auto m = gemini("", "google-vertex");
    const CallRecord r = testing::collect(stream::stream_simple(m, {}, keyed("vertex-oauth:tok")));
    // Undone straight after the call and before the checks: a failing ASSERT_EQ leaves the test at
    // once, and a reset placed after it would be skipped, leaving the overrides to later tests.
    ralo_runtime::testing::reset_http_overrides();
    expect_conversation(r, 5);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target,
              "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
}

// Refusals before sending, HTTP errors and a cancel all arrive as a start line followed by one
// error line. In the first case the project is missing too, yet the credential is what gets
// reported, so that check comes first. A retry-after of 2.5 seconds is shown rounded up to 3s.
TEST(GoogleStream, RefusalsAndCancel) {
    testing::TempHome home;
    home.env().unset("GOOGLE_CLOUD_PROJECT");
    home.env().unset("GCLOUD_PROJECT");
    struct Case {
        std::string name;
        std::string api;
        bool credential;
        std::function<Reply()> reply;
        V lines;
    };
    const std::vector<Case> cases = {
        {"no credential", "google-vertex", false, [] { return Reply(200); },
         {"start", "error error no API key for provider google-vertex (set GEMINI_API_KEY)"}},
        {"Vertex without project: nothing sent", "google-vertex", true, [] { return Reply(200); },
         {"start", "error error Google Vertex needs GOOGLE_CLOUD_PROJECT"}},
        {"overloaded", "google-generative-ai", true, [] { return Reply::json(503, R"({"error":{"message":"overloaded"}})"); },
         {"start", R"(error error HTTP 503 Service Unavailable: {"error":{"message":"overloaded"}})"}},
        {"rate limited", "google-generative-ai", true, [] { return Reply::text(429, "slow").header("retry-after", "2.5"); },
         {"start", "error error HTTP 429 Too Many Requests: slow (retry-after: 3s)"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.reply());
        auto options = keyed();
        if (!c.credential) options.credential.reset();
        const CallRecord r = testing::collect(stream::stream_simple(gemini(server.url(), c.api), {}, options));
        EXPECT_EQ(r.lines, c.lines) << c.name;
        // Both Vertex cases are refused before a request is made, so the api stands in for
        // "nothing sent". A new Vertex case that does reach the server would need another
        // condition here.
        if (c.api == "google-vertex") {
            EXPECT_TRUE(server.requests().empty()) << c.name;
        }
    }

    LoopbackServer server;
    // The one event ends in a blank line, so it is complete and its delta is delivered. The reply
    // then stalls without a finish, so that the cancel is what ends the call.
    server.enqueue(std::move(Reply(200)
                                 .header("content-type", "text/event-stream")
                                 .chunked()
                                 .chunk(R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})" "\n\n")
                                 .stall()));
    // Kept in a variable because the stream and the reader that cancels it must use the cancel
    // token of the same options.
    const auto options = keyed();
    const CallRecord r = testing::read_cancelling_at_first_delta(
        stream::stream_simple(gemini(server.url()), {}, options), options.cancel_token);
    // After a cancel the open text block gets no text_end, unlike the endings above, where open
    // blocks are closed before the error.
    EXPECT_EQ(r.lines, (V{"start", "text_start 0", "text_delta 0 a", "error aborted Request aborted"}));
    server.release();
}

}  // namespace google_test
}  // namespace ralo_ai::api::google
