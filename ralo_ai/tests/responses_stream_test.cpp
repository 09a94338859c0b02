// Whole Responses calls through stream_simple against the loopback server:
// a two-turn conversation with a tool call, the headers of each endpoint
// kind, and the failures before sending.

#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/stream.hpp"
#include "env_home.hpp"
#include "stream_events.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::stream {
namespace responses_stream_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using types::Json;
using V = std::vector<std::string>;

// Reuses the shared completions model and changes only its api, which selects the Responses code
// path and the endpoint kind. The prices and the limit of 4096 that the tests below rely on come
// from that shared model.
model::Model responses_model_at(std::string base, std::string api = "openai-responses") {
    auto m = testing::completions_model(std::move(base));
    m.api = std::move(api);
    return m;
}

// Fixes the transport to server-sent events, so that calls go out as POST requests the loopback
// server can record. The bearer flag matters for Azure, where it chooses between the api-key and
// authorization headers; the plain endpoint sends "Bearer sk-test" even with the flag off.
StreamOptions responses_options(std::string secret = "sk-test", bool bearer = false) {
    StreamOptions o;
    o.credential = ResolvedCredential{std::move(secret), bearer};
    o.transport = Transport::Sse;
    return o;
}

// Adds no line end, which lets the tests of unfinished bodies choose the ending themselves.
std::string data(const std::string& json) { return "data: " + json; }

// base64url of a JWT payload naming a ChatGPT account.
std::string jwt_with_account(bool with_account) {
    const std::string payload = with_account ? "eyJodHRwczovL2FwaS5vcGVuYWkuY29tL2F1dGgiOnsiY2hhdGdwdF9hY2NvdW50X2lkIjoiYWNjLTcifX0"
                                             : "eyJzdWIiOiJ4In0";
    // Three parts joined by dots, as in a JWT. The account is found although the outer two are
    // plain words, so only the middle part matters to these tests.
    return "hdr." + payload + ".sig";
}

// Picks the headers in the order they were sent, not in the order of names, so comparing the
// result checks the order too. Names are matched with their case, and a header sent twice gives
// two lines.
std::vector<std::string> header_lines(const ralo_test::RecordedRequest& req, const V& names) {
    V out;
    for (const auto& [name, value] : req.headers) {
        for (const auto& n : names) {
            if (name == n) out.push_back(name + ": " + value);
        }
    }
    return out;
}

TEST(ResponsesStream, TwoTurnsWithAToolCallOverSse) {
    LoopbackServer server;
    // The arguments arrive both as a delta and, complete, in the done event. The last event has no
    // type in its JSON; the type stands only in the "event:" line before it and has to be taken
    // from there.
    server.enqueue(Reply::sse({
        data(R"({"type":"response.created","response":{"id":"resp_1"}})"),
        data(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls"}})"),
        data(R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"p\":\"src\"}"})"),
        data(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"ls","arguments":"{\"p\":\"src\"}"}})"),
        "event: response.completed\n" +
            data(R"({"response":{"id":"resp_1","status":"completed","usage":{"input_tokens":1000,"output_tokens":200}}})"),
    }));
    server.enqueue(Reply::sse({
        data(R"({"type":"response.created","response":{"id":"resp_2"}})"),
        data(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_2"}})"),
        data(R"({"type":"response.output_text.delta","output_index":0,"delta":"done"})"),
        data(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_2"}})"),
        data(R"({"type":"response.completed","response":{"id":"resp_2","status":"completed"}})"),
    }));

    // The base ends in a slash on purpose: the target checked below is /v1/responses, with no
    // doubled slash.
    const auto model = responses_model_at(server.url("/v1/"));
    types::Context ctx;
    ctx.system_prompt = "Be brief.";
    ctx.messages.push_back(types::UserMessage{types::UserContent("List"), 1});
    ctx.tools.push_back({"ls", "List a directory", Json::object({{"type", "object"}})});
    auto options = responses_options();
    options.session_id = "sess-1";

    const auto first = testing::collect(stream_simple(model, ctx, options));
    // The id is the call_id and the item id joined by a bar. The server reports plain "completed",
    // yet the call ends with toolUse because the reply holds a tool call.
    EXPECT_EQ(first.lines, (V{"start", "toolcall_start 0 call_1|fc_1 ls", "toolcall_delta 0 {\"p\":\"src\"}",
                              "toolcall_end 0 call_1|fc_1 ls {\"p\":\"src\"}", "done toolUse"}));
    // 1000 input tokens at 3 dollars per million and 200 output tokens at 15 cost 0.003 each,
    // 0.006 together.
    EXPECT_DOUBLE_EQ(first.final->usage.cost.total, 1000 * 3.0 / 1e6 + 200 * 15.0 / 1e6);

    // The final message goes back as it was received and before its result, so that the next
    // request holds the function_call ahead of the output that answers it.
    ctx.messages.push_back(*first.final);
    types::ToolResultMessage result;
    result.tool_call_id = "call_1|fc_1";
    result.tool_name = "ls";
    result.content = {types::ContentBlock::text("a.cpp")};
    ctx.messages.push_back(std::move(result));
    const auto second = testing::collect(stream_simple(model, ctx, options));
    EXPECT_EQ(second.lines, (V{"start", "text_start 0", "text_delta 0 done", "text_end 0 done", "done stop"}));
    // The item id is kept as the signature of the text, which is where a later request finds the
    // id to replay.
    EXPECT_EQ(second.final->content[0].get_if<types::ContentBlock::Text>()->text_signature, "msg_2");

    const auto requests = server.requests();
    // A fatal check, because the lines below index the second request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/responses");
    EXPECT_EQ(header_lines(requests[1], {"content-type", "authorization"}),
              (V{"content-type: application/json", "authorization: Bearer sk-test"}));
    // Over POST the whole conversation is sent again, with no reference to resp_1. The joined id
    // is split back into call_id and id, and the session id becomes prompt_cache_key.
    EXPECT_EQ(requests[1].body,
              R"({"model":"m-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"List"}]},)"
              R"({"type":"function_call","call_id":"call_1","name":"ls","arguments":"{\"p\":\"src\"}","id":"fc_1"},)"
              R"({"type":"function_call_output","call_id":"call_1","output":"a.cpp"}],"stream":true,"store":false,)"
              R"("parallel_tool_calls":true,"max_output_tokens":4096,"instructions":"Be brief.",)"
              R"("tools":[{"type":"function","name":"ls","description":"List a directory","parameters":{"type":"object"}}],)"
              R"("prompt_cache_key":"sess-1"})");
}

TEST(ResponsesStream, EndpointKindsSendTheirHeaders) {
    struct Case {
        const char* name;
        std::string api;
        std::string provider;
        std::string secret;
        bool bearer;
        V want;  // the headers below in sending order, or the error line
    };
    // A header listed here must be absent when a case does not expect it: an api-key sent beside a
    // bearer token would show up as an extra line. Headers that are not listed go unchecked.
    const V names = {"authorization", "api-key", "originator", "OpenAI-Beta", "accept", "chatgpt-account-id",
                     "session-id", "x-client-request-id"};
    // A codex token without an account is an error only for the provider openai-codex; under
    // another provider the call goes out and just lacks the account header. The session-id header
    // belongs to codex, while x-client-request-id is sent by Azure too.
    const Case cases[] = {
        // The session-affinity header comes from the shared provider headers.
        {"azure with a key", "azure-openai-responses", "azure", "k-123", false,
         {"api-key: k-123", "x-client-request-id: s-9"}},
        {"azure with a token", "azure-openai-responses", "azure", "t-123", true,
         {"authorization: Bearer t-123", "x-client-request-id: s-9"}},
        {"codex with an account", "openai-codex-responses", "openai-codex", jwt_with_account(true), true,
         {"authorization: Bearer " + jwt_with_account(true), "originator: ralo", "OpenAI-Beta: responses=experimental",
          "accept: text/event-stream", "chatgpt-account-id: acc-7", "session-id: s-9", "x-client-request-id: s-9"}},
        {"codex token without an account on another provider", "openai-codex-responses", "openai",
         jwt_with_account(false), true,
         {"authorization: Bearer " + jwt_with_account(false), "originator: ralo",
          "OpenAI-Beta: responses=experimental", "accept: text/event-stream", "session-id: s-9",
          "x-client-request-id: s-9"}},
        {"codex token without an account", "openai-codex-responses", "openai-codex", jwt_with_account(false), true,
         {"start", "error error OpenAI Codex access token has no account ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv env;
        // AZURE_OPENAI_BASE_URL would win over the model's base, and the Azure cases would then
        // not reach the loopback server.
        env.unset("AZURE_OPENAI_BASE_URL");
        env.unset("AZURE_OPENAI_RESOURCE_NAME");
        env.unset("AZURE_OPENAI_API_VERSION");
        LoopbackServer server;
        // Queued for the failing case as well, so a request sent by mistake would get an answer
        // and be caught by the check for no requests. The response object is empty, and a missing
        // status still ends as "done stop".
        server.enqueue(Reply::sse({data(R"({"type":"response.completed","response":{}})")}));
        auto model = responses_model_at(server.url("/base"), c.api);
        model.provider = c.provider;
        auto options = responses_options(c.secret, c.bearer);
        options.session_id = "s-9";
        const auto r = testing::collect(stream_simple(model, types::Context{}, options));
        const auto requests = server.requests();
        // Works because no expected header line begins with "error". A case must have at least one
        // entry in want, since back() on an empty vector is undefined.
        if (c.want.back().starts_with("error")) {
            EXPECT_EQ(r.lines, c.want);
            EXPECT_TRUE(requests.empty());
            continue;
        }
        EXPECT_EQ(r.lines.back(), "done stop");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(header_lines(requests[0], names), c.want);
    }
}

// The end of the body delivers an event still missing its blank line; only
// a body without a terminal event fails.
TEST(ResponsesStream, EndOfBodyDeliversThePendingEvent) {
    // This event is closed by its blank line, whereas the completed event below is not, so each
    // case decides how much of the ending it adds.
    const std::string created = data(R"({"type":"response.created","response":{"id":"r"}})") + "\n\n";
    const std::string completed = data(R"({"type":"response.completed","response":{"id":"r","status":"completed"}})");
    static const std::string kEndedEarly = "error error response stream ended before completion";
    const struct {
        const char* name;
        std::string body;
        V want;
    } cases[] = {
        {"no terminal event", created, {"start", kEndedEarly}},
        {"no terminal event, open line", created + "data: {\"type\":\"response.in_progress\"}", {"start", kEndedEarly}},
        {"completed without a line feed", created + completed, {"start", "done stop"}},
        {"completed without its blank line", created + completed + "\n", {"start", "done stop"}},
        {"completed with CR LF, no blank line", created + completed + "\r\n", {"start", "done stop"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        // The body is given as raw bytes, so it ends just where the case says; the end of the body
        // alone has to release the last event.
        server.enqueue(Reply(200).header("content-type", "text/event-stream").chunk(c.body));
        const auto r = testing::collect(
            stream_simple(responses_model_at(server.url("/v1")), types::Context{}, responses_options()));
        // The in_progress case shows that delivering the pending event is not enough: without a
        // terminal event the call fails after "start".
        EXPECT_EQ(r.lines, c.want) << c.name;
    }
}

}  // namespace
}  // namespace ralo_ai::stream
