// Whole model calls through stream_simple against the loopback server:
// the request on the wire, streams cut at awkward places, refusals, hostile
// and stalled servers, and cancellation from another thread.

#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/stream.hpp"
#include "stream_events.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ralo_ai::stream {
namespace {

using namespace std::chrono_literals;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using testing::CallRecord;
using V = std::vector<std::string>;

// The "sk-" prefix matters: the refusal test below searches error messages for it to show that no
// secret got in. Each call makes new options, so a cancel in one case does not reach the next.
StreamOptions keyed(std::string secret = "sk-test") {
    StreamOptions o;
    o.credential = ResolvedCredential{std::move(secret), false};
    return o;
}

// The texts and the tool appear word for word in the request body that the wire test expects, so a
// change here needs the same change there.
types::Context question() {
    types::Context ctx;
    ctx.system_prompt = "Be brief.";
    ctx.messages.push_back(types::UserMessage{types::UserContent("List the files"), 1});
    ctx.tools.push_back({"ls", "List a directory", types::Json::object({{"type", "object"}})});
    return ctx;
}

// The head of a chunked event stream without any body yet; callers add pieces, a close or a stall.
// The temporary lives to the end of the return expression, so it can still be moved from here.
Reply sse_reply() { return std::move(Reply(200).header("content-type", "text/event-stream").chunked()); }

std::string chunk(const std::string& delta_json, const std::string& finish = "null") {
    return R"({"id":"r1","model":"m-1","choices":[{"index":0,"delta":)" + delta_json + R"(,"finish_reason":)" + finish +
           "}]}";
}

// A reply with reasoning, text in two scripts and two tool calls, then a
// usage chunk, "[DONE]" and an event that must be ignored; partly CRLF.
std::string conversation_body() {
    std::string body;
    // The line end is written twice: once for the data line, once for the blank line that
    // completes the event.
    const auto event = [&](const std::string& data, const char* eol) {
        body += "data: " + data + eol + eol;
    };
    event(chunk(R"({"role":"assistant","reasoning_content":"Look"})"), "\n");
    event(chunk(R"({"reasoning_content":"ing…"})"), "\r\n");
    // A line that starts with a colon is a comment in server-sent events and yields no event.
    body += ": keep-alive\n\n";
    event(chunk(R"({"content":"Voilà "})"), "\n");
    event(chunk(R"({"content":"日本"})"), "\r\n");
    // The arguments are cut inside a key: `{"pa` and `th":"src"}` join to `{"path":"src"}`. The
    // next chunk finishes this call and opens the second one in the same list.
    event(chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"pa"}}]})"), "\n");
    event(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":\"src\"}"}},{"index":1,"id":"call_2","function":{"name":"ls","arguments":"{}"}}]})"), "\n");
    // The finish reason comes before the usage, so it must not end the reading: the wire test
    // checks the counts from the next event.
    event(chunk("{}", "\"tool_calls\""), "\n");
    event(R"({"id":"r1","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":100}}})", "\n");
    event("[DONE]", "\n");
    event(chunk(R"({"content":"after the end"})"), "\n");
    return body;
}

// What `conversation_body` decodes to, shared by the two tests below. The text block stays open
// while the tool calls stream, so "text_end 1" comes after "toolcall_start 3"; the keep-alive, the
// usage and "[DONE]" give no line.
const V kConversationLines = {
    "start", "thinking_start 0", "thinking_delta 0 Look", "thinking_delta 0 ing…", "thinking_end 0 Looking…",
    "text_start 1", "text_delta 1 Voilà ", "text_delta 1 日本", "toolcall_start 2 call_1 ls",
    "toolcall_delta 2 {\"pa", "toolcall_delta 2 th\":\"src\"}", "toolcall_start 3 call_2 ls", "toolcall_delta 3 {}",
    "text_end 1 Voilà 日本", "toolcall_end 2 call_1 ls {\"path\":\"src\"}", "toolcall_end 3 call_2 ls {}",
    "done toolUse"};

TEST(CompletionsStream, ConversationOverTheWireCutAtAwkwardPlaces) {
    LoopbackServer server;
    const std::string body = conversation_body();
    // Pieces of 1, 2, 3, 5 and 8 bytes split field names, line ends and
    // multi-byte characters; a pause now and then lets them arrive apart.
    Reply reply = sse_reply();
    const std::size_t sizes[] = {1, 2, 3, 5, 8};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < body.size(); ++i) {
        const std::size_t n = std::min(sizes[i % 5], body.size() - pos);
        reply.chunk(body.substr(pos, n));
        // Pauses fall at i = 0, 16, 32, 48, 64 and so on. As 16 and 5 have no common factor, they
        // follow pieces of 1, 2, 3, 5 and 8 bytes in turn.
        if (i % 16 == 0) reply.delay(1ms);
        pos += n;
    }
    server.enqueue(std::move(reply));

    // The base URL ends in a slash, yet the target below is "/v1/chat/completions": joining the
    // two must not double it.
    auto model = testing::completions_model(server.url("/v1/"), "openrouter");
    model.headers = {{"x-title", "ralo"}, {"HTTP-Referer", "https://example.test"}};
    auto options = keyed("sk-test");
    options.session_id = "sess-1";
    options.tool_choice = ToolChoice(ToolChoice::Auto{});
    const CallRecord r = testing::collect(stream_simple(model, question(), options));
    EXPECT_EQ(r.lines, kConversationLines);

    const auto& m = *r.final;
    EXPECT_EQ(m.stop_reason, types::StopReason::ToolUse);
    EXPECT_EQ(m.raw_stop_reason, "tool_calls");
    EXPECT_EQ(m.response_id, "r1");
    EXPECT_EQ(m.text(), "Voilà 日本");
    EXPECT_EQ(m.content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature, "reasoning_content");
    EXPECT_EQ(m.usage.input, 900u);
    EXPECT_EQ(m.usage.cache_read, 100u);
    // 0.0027 + 0.003 = 0.0057; the 100 cached tokens add nothing to this total.
    EXPECT_DOUBLE_EQ(m.usage.cost.total, 900 * 3.0 / 1e6 + 200 * 15.0 / 1e6);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    std::vector<std::string> sent;
    // Five headers are picked out in the order sent, so others that the client adds do not matter.
    // Names are compared with their case, which pins "HTTP-Referer" as the model spells it.
    for (const auto& [name, value] : req.headers) {
        if (name == "authorization" || name == "content-type" || name == "HTTP-Referer" || name == "x-title" ||
            name == "x-session-id") {
            sent.push_back(name + ": " + value);
        }
    }
    EXPECT_EQ(sent, (V{"authorization: Bearer sk-test", "content-type: application/json",
                       "HTTP-Referer: https://example.test", "x-title: ralo", "x-session-id: sess-1"}));
    EXPECT_EQ(req.body,
              R"({"model":"m-1","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"List the files"}],)"
              R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":4096,)"
              R"("tools":[{"type":"function","function":{"name":"ls","description":"List a directory","parameters":{"type":"object"}}}],)"
              R"("tool_choice":"auto"})");
}

// The same body decoded without a server, fed one byte at a time and whole:
// the events do not depend on where the reads fall.
TEST(CompletionsStream, SplitsDoNotChangeTheEvents) {
    const auto call = std::make_shared<Call>(Call{testing::completions_model("https://acme.test"), question(), keyed()});
    const std::string body = conversation_body();
    // The whole-body piece puts the event after "[DONE]" into the same `feed` as the mark, so the
    // reader itself has to stop there; with one-byte pieces it is the loop below that stops
    // feeding.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, body.size()}) {
        auto [sink, events] = event::EventStream::channel();
        {
            api::PartialBuilder builder(call->model, std::move(sink));
            auto adapter = api::openai_completions::make_adapter(call);
            adapter->accepted(builder);
            api::SseBodyReader reader;
            api::StepAnswer answer;
            for (std::size_t pos = 0; pos < body.size() && answer.kind == api::StepAnswer::Kind::Continue; pos += piece) {
                answer = reader.feed(std::string_view(body).substr(pos, piece), *adapter, builder);
            }
            // "[DONE]" has to give End; merely running out of bytes would leave Continue. ASSERT
            // keeps `conclude` from running on such an answer.
            ASSERT_EQ(answer.kind, api::StepAnswer::Kind::End);
            api::conclude(std::move(answer), builder, *adapter, call->model);
        }
        EXPECT_EQ(testing::collect(std::move(events)).lines, kConversationLines) << piece;
    }
}

TEST(CompletionsStream, EndingsRefusalsAndHostileServers) {
    struct Case {
        std::string name;
        std::function<Reply()> reply;
        V lines;
    };
    // 100 KiB, far more than the 600 characters the message keeps. Its server then stalls, so the
    // call has to stop reading by itself for the case to finish.
    const std::string big_error(100 * 1024, 'e');
    const std::vector<Case> cases = {
        // The stream declared and nothing sent: cut short, like any cut.
        {"200 closing at once", [] { return Reply::sse({}); },
         {"start", "error error Stream ended without finish_reason"}},
        // Nothing at all, not even a content type: the base URL is the
        // likely fault.
        {"204 with no body", [] { return Reply(204); },
         {"start", "error error {url} answered with an empty body instead of an event stream; check the base URL"}},
        {"body ends without [DONE] after a finish reason",
         [] { return Reply::sse({"data: " + chunk(R"({"content":"ok"})", "\"stop\"")}); },
         {"start", "text_start 0", "text_delta 0 ok", "text_end 0 ok", "done stop"}},
        {"[DONE] with a trailing blank is a chunk; bad JSON is skipped",
         [] {
             // "[DONE] " with a blank is not the end mark, and as it is not a JSON object it
             // changes nothing. Reading goes on to "b", whose null finish reason leaves the
             // earlier "length" in place.
             return Reply::sse({"data: {not json", "data: " + chunk(R"({"content":"a"})", "\"length\""), "data: [DONE] ",
                                "data: " + chunk(R"({"content":"b"})")});
         },
         {"start", "text_start 0", "text_delta 0 a", "text_delta 0 b", "text_end 0 ab", "done length"}},
        {"an event without its blank line at the end is dropped",
         [] {
             return sse_reply().chunk("data: " + chunk(R"({"content":"a"})", "\"stop\"") + "\n\n").chunk(
                 "data: " + chunk(R"({"content":"lost"})"));
         },
         {"start", "text_start 0", "text_delta 0 a", "text_end 0 a", "done stop"}},
        {"error chunk", [] { return Reply::sse({R"(data: {"error":{"message":"overloaded"}})"}); },
         {"start", "error error overloaded"}},
        {"429 with retry-after",
         [] { return Reply::text(429, "slow down").header("retry-after", "7"); },
         {"start", "error error HTTP 429 Too Many Requests: slow down (retry-after: 7s)"}},
        {"503 body over the cap from a server that then stalls",
         [&] { return Reply(503).chunked().chunk(big_error).stall(); },
         {"start", "error error HTTP 503 Service Unavailable: " + std::string(600, 'e') + "…"}},
        {"abrupt close mid-body",
         [] { return sse_reply().chunk("data: " + chunk(R"({"content":"a"})") + "\n\n").chunk("data: {\"id\"").close(); },
         {"start", "text_start 0", "text_delta 0 a", "<stream error>"}},
        {"a line without end past the cap",
         [] {
             Reply r = sse_reply().chunk("data: \"");
             const std::string mib(1024 * 1024, 'x');
             // The data line opened above gets no line end. 17 pieces of 1 MiB pass the 16 MiB
             // bound, and the stall after them means that the call must end by the bound, not by
             // the end of the body.
             for (int i = 0; i < 17; ++i) r.chunk(mib);
             return r.stall();
         },
         {"start", "error error stream error: server-sent event line longer than 16 MiB"}},
        {"short lines of one event past the cap",
         [] {
             Reply r = sse_reply();
             // Each line is 1007 bytes, far under the line bound, and no blank line closes the
             // event. One `mib` holds 1042 lines, so 66 of them carry 68,772,000 bytes of "y",
             // above 64 MiB (67,108,864) even without the "data: " prefixes.
             std::string mib;
             while (mib.size() < 1024 * 1024) mib += "data: " + std::string(1000, 'y') + "\n";
             for (int i = 0; i < 66; ++i) r.chunk(mib);
             return r.stall();
         },
         {"start", "error error stream error: server-sent event larger than 64 MiB"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.reply());
        const auto model = testing::completions_model(server.url());
        CallRecord r = testing::collect(stream_simple(model, question(), keyed()));
        // The exact wording of a broken connection is not pinned, so an expected "<stream error>"
        // matches any last line with this prefix. A line without the prefix stays as it is and
        // shows in the failure.
        if (!r.lines.empty() && r.lines.back().rfind("error error stream error: ", 0) == 0 &&
            c.lines.back() == "<stream error>") {
            r.lines.back() = "<stream error>";
        }
        auto expected = c.lines;
        for (auto& line : expected) {
            if (const auto at = line.find("{url}"); at != std::string::npos) {
                line.replace(at, 5, server.url() + "/chat/completions");
            }
        }
        EXPECT_EQ(r.lines, expected) << c.name;
        server.release();
    }
}

// A reply that never ends: past the bound on what a reply accumulates the
// call ends with an error naming the bound instead of growing without end.
TEST(CompletionsStream, EndlessReplyEndsAtTheReplyBound) {
    LoopbackServer server;
    Reply reply = sse_reply();
    // Each event holds 64 KiB of text. 1024 of them make exactly 64 MiB, which still fits; the
    // next one goes past the bound and ends the call. The reply below has 66 * 16 = 1056 events,
    // 32 more than fit.
    const std::string event = "data: " + chunk(R"({"content":")" + std::string(64 * 1024, 'z') + R"("})") + "\n\n";
    std::string mib;
    while (mib.size() < 1024 * 1024) mib += event;
    for (int i = 0; i < 66; ++i) reply.chunk(mib);
    server.enqueue(std::move(reply.close()));
    auto stream = stream_simple(testing::completions_model(server.url()), question(), keyed());
    // Only the count and the last event are kept: the deltas add up to the bound.
    const auto [deltas, last] = ralo_runtime::block_on([](event::EventStream s) -> ralo_runtime::Task<std::pair<std::size_t, std::string>> {
        std::size_t n = 0;
        std::string line;
        while (auto e = co_await s.next()) {
            if (e->terminal_message()) line = testing::describe_event(*e);
            else ++n;
        }
        co_return std::pair{n, line};
    }(std::move(stream)));
    EXPECT_EQ(last, "error error model reply larger than 64 MiB");
    EXPECT_EQ(deltas, 2u + 1024);  // start, text_start, then the deltas that fit
    server.release();
}

// A server that echoes the key it was sent does not get it into the event.
TEST(CompletionsStream, EchoedKeyIsRedacted) {
    const std::string key = "sk-live-0123456789abcdef";
    // The key can come back in an HTTP error body or in an error chunk inside a 200 stream, so
    // there is a case for each. The key alone is replaced; the text around it stays, quotes
    // included.
    const std::vector<std::pair<Reply, std::string>> cases = {
        {Reply::json(401, R"({"error":"Incorrect API key provided: )" + key + R"("})"),
         R"(HTTP 401 Unauthorized: {"error":"Incorrect API key provided: [redacted]"})"},
        {Reply::sse({R"(data: {"error":{"message":"key )" + key + R"( is revoked"}})"}), "key [redacted] is revoked"},
    };
    for (const auto& [reply, text] : cases) {
        LoopbackServer server;
        server.enqueue(reply);
        const CallRecord r = testing::collect(stream_simple(testing::completions_model(server.url()), question(), keyed(key)));
        EXPECT_EQ(r.final->error_message, text);
    }
}

TEST(CompletionsStream, RefusedBeforeSending) {
    LoopbackServer server;
    struct Case {
        std::string name;
        std::function<void(model::Model&, StreamOptions&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no credential", [](model::Model&, StreamOptions& o) { o.credential.reset(); }, "no API key for provider acme"},
        {"no credential, cancelled: the credential check comes first",
         [](model::Model&, StreamOptions& o) {
             o.credential.reset();
             o.cancel_token.cancel();
         },
         "no API key for provider acme"},
        {"cancelled before the call", [](model::Model&, StreamOptions& o) { o.cancel_token.cancel(); }, "Request aborted"},
        {"bad model header", [](model::Model& m, StreamOptions&) { m.headers = {{"x-k", "sk-model\r\nx: y"}}; },
         "model header \"x-k\" has an invalid value"},
        {"key with a line break", [](model::Model&, StreamOptions& o) { o.credential->secret = "sk-cr\r\nlf"; },
         "request failed: invalid HTTP header value for `authorization`"},
        {"databricks placeholder",
         [&](model::Model& m, StreamOptions&) { m.base_url = "{DATABRICKS_HOST}/serving/{SNOWFLAKE_CORTEX_BASE_URL}"; },
         "the selected Databricks model has no workspace URL. Set DATABRICKS_HOST to an HTTP or HTTPS workspace root, "
         "or run `ralo login databricks-unity-gateway --base-url URL`"},
        {"snowflake placeholder", [&](model::Model& m, StreamOptions&) { m.base_url = "{SNOWFLAKE_CORTEX_BASE_URL}/v1"; },
         "the selected Snowflake model has no account URL. Set SNOWFLAKE_CORTEX_BASE_URL to an HTTP or HTTPS Cortex or "
         "AI Gateway root, or run `ralo login snowflake-cortex --base-url URL`"},
        {"api id differing in case", [](model::Model& m, StreamOptions&) { m.api = "OpenAI-completions"; },
         "unsupported api: OpenAI-completions"},
    };
    for (const auto& c : cases) {
        // Unless the case replaces it, the base URL is that of a running server, so a request sent
        // by mistake would be recorded and caught by the last check.
        auto model = testing::completions_model(server.url());
        auto options = keyed();
        c.setup(model, options);
        const CallRecord r = testing::collect(stream_simple(model, question(), options));
        // A refusal still arrives through the stream: "start", then one terminal event, with no
        // text or tool block between them.
        ASSERT_EQ(r.lines.size(), 2u) << c.name;
        EXPECT_EQ(r.lines[0], "start");
        EXPECT_EQ(r.final->error_message, c.error) << c.name;
        // A cancel gives Aborted and the other refusals give Error; the cancelled call without a
        // credential counts as Error.
        EXPECT_EQ(r.final->stop_reason, c.error == "Request aborted" ? types::StopReason::Aborted
                                                                      : types::StopReason::Error);
        // The spoiled header values hold "sk-model" and "sk-cr", so the message may name the
        // header but not repeat its value.
        EXPECT_EQ(r.final->error_message->find("sk-"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
}

// Every api a models file may name reaches an adapter (here each refuses a
// call cancelled before it began); one outside the list does not.
TEST(CompletionsStream, EveryListedApiIsRouted) {
    LoopbackServer server;
    const auto outcome = [&](std::string_view api) {
        auto model = testing::completions_model(server.url());
        model.api = std::string(api);
        auto options = keyed();
        options.cancel_token.cancel();
        return testing::collect(stream_simple(model, question(), options)).final->error_message.value_or("");
    };
    // The list itself is walked, so an api added to it is covered here without a change to the
    // test.
    for (const std::string_view api : model::kApis) {
        EXPECT_EQ(outcome(api).find("unsupported api"), std::string::npos) << api;
    }
    EXPECT_EQ(outcome("mistral-conversations"), "unsupported api: mistral-conversations");
    EXPECT_TRUE(server.requests().empty());
}

TEST(CompletionsStream, ThinkingLevelIsMappedAndFastModePriced) {
    struct Case {
        std::string provider, id;
        bool fast;
        // Multiplies the input price of 3 per million tokens. With 1,000,000 prompt tokens the
        // expected costs are 7.5, 6, 3 and 3. The "openrouter" row keeps factor 1 with fast mode
        // on, so the provider counts as well as the model id.
        double factor;
    };
    const std::vector<Case> cases = {
        {"openai", "gpt-5.5", true, 2.5}, {"openai", "gpt-5", true, 2.0}, {"openai", "gpt-5", false, 1.0},
        {"openrouter", "gpt-5.5", true, 1.0}};
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(Reply::sse({R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1000000}})"}));
        auto model = testing::completions_model(server.url(), c.provider);
        model.id = c.id;
        model.reasoning = true;
        model.compat.emplace();
        model.compat->supports_reasoning_effort = true;
        model.thinking_level_map["high"] = "H";
        auto options = keyed();
        options.fast_mode = c.fast;
        options.thinking_level = types::ThinkingLevel::XHigh;  // not offered: high, sent as "H"
        const CallRecord r = testing::collect(stream_simple(model, question(), options));
        EXPECT_DOUBLE_EQ(r.final->usage.cost.input, 3.0 * c.factor) << c.provider << " " << c.id;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_NE(server.requests()[0].body.find(R"("reasoning_effort":"H")"), std::string::npos);
    }
}

// Reads events on a thread of its own, counting text deltas as they come.
struct BackgroundReader {
    // Atomic because the test thread polls it while the reader thread counts. `record` needs no
    // such care: the reader writes it, and it is read after the join.
    std::atomic<int> deltas{0};
    CallRecord record;
    std::thread thread;

    explicit BackgroundReader(event::EventStream stream) {
        // Started in the constructor's body, when the other members exist. The thread keeps
        // `this`, so the object must stay in place until `join`; destroying a `std::thread` that
        // is still joinable ends the program.
        thread = std::thread([this, s = std::move(stream)]() mutable {
            record = ralo_runtime::block_on(read(&s, &deltas));
        });
    }
    // The coroutine gets pointers and owns neither the stream, which stays in the thread's lambda,
    // nor the counter. Both outlive it because `block_on` waits for its result.
    static ralo_runtime::Task<CallRecord> read(event::EventStream* s, std::atomic<int>* deltas) {
        CallRecord r;
        while (auto e = co_await s->next()) {
            if (e->is<event::AssistantEvent::TextDelta>()) ++*deltas;
            r.lines.push_back(testing::describe_event(*e));
        }
        co_return r;
    }
    CallRecord join() {
        // The join comes first: it makes the reader's writes to `record` visible before the record
        // is moved out. It can be done once per reader.
        thread.join();
        return std::move(record);
    }
};

// Sleeps 10 ms between looks, at most 1000 times, so about 10 seconds. The condition is tested
// once more at the end, so one that turned true during the last sleep counts.
bool wait_for_flag(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

// A server that stops sending keeps the call waiting until the token fires
// from another thread; the call then ends at once with one terminal event.
TEST(CompletionsStream, CancelDuringStallsFromAnotherThread) {
    struct Case {
        std::string name;
        std::function<Reply()> reply;
        // Chooses the sign that the call is under way before it is cancelled: a text delta when
        // the server sends one, else the request's arrival at the server.
        bool wait_for_delta;
        V lines;
    };
    const std::vector<Case> cases = {
        {"mid-stream", [] { return sse_reply().chunk("data: " + chunk(R"({"content":"a"})") + "\n\n").stall(); }, true,
         {"start", "text_start 0", "text_delta 0 a", "error aborted Request aborted"}},
        {"before the head", [] { return std::move(Reply(200).stall_before_head()); }, false,
         {"start", "error aborted Request aborted"}},
        {"inside an error body", [] { return Reply(500).chunked().chunk("partial").stall(); }, false,
         {"start", "error aborted Request aborted"}},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.reply());
        const auto model = testing::completions_model(server.url());
        auto options = keyed();
        BackgroundReader reader(stream_simple(model, question(), options));
        if (c.wait_for_delta) {
            EXPECT_TRUE(wait_for_flag([&] { return reader.deltas.load() > 0; })) << c.name;
        } else {
            EXPECT_TRUE(server.wait_until([&] { return server.requests().size() == 1; })) << c.name;
        }
        // The token is copied into the thread; cancelling a copy ends the same call.
        std::thread canceller([token = options.cancel_token] { token.cancel(); });
        canceller.join();
        EXPECT_EQ(reader.join().lines, c.lines) << c.name;
        // The call has to drop its connection, not just end the events. The server notices this in
        // its own time, hence the wait.
        EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; })) << c.name;
    }
}

// Two calls with copies of one set of options: one cancel ends both; a
// stream dropped at once does not stop its request.
TEST(CompletionsStream, SharedTokenAndDroppedStream) {
    LoopbackServer first, second;
    first.enqueue(std::move(Reply(200).stall_before_head()));
    second.enqueue(std::move(Reply(200).stall_before_head()));
    const auto options = keyed();
    BackgroundReader a(stream_simple(testing::completions_model(first.url()), question(), options));
    BackgroundReader b(stream_simple(testing::completions_model(second.url()), question(), StreamOptions(options)));
    // Both requests have to be out before the cancel, so that it meets two calls in progress and
    // not one about to start.
    EXPECT_TRUE(first.wait_until([&] { return first.requests().size() == 1; }));
    EXPECT_TRUE(second.wait_until([&] { return second.requests().size() == 1; }));
    options.cancel_token.cancel();
    EXPECT_EQ(a.join().lines, (V{"start", "error aborted Request aborted"}));
    EXPECT_EQ(b.join().lines, (V{"start", "error aborted Request aborted"}));

    LoopbackServer third;
    third.enqueue(Reply::sse({"data: " + chunk(R"({"content":"x"})", "\"stop\"")}));
    const StreamFn fn = stream_simple;
    { auto dropped = fn(testing::completions_model(third.url()), question(), keyed()); }
    // The stream is gone by now, so nothing reads its events; the request must still arrive and be
    // recorded as complete.
    EXPECT_TRUE(third.wait_until([&] { return third.requests().size() == 1 && third.requests()[0].complete; }));
}

}  // namespace
}  // namespace ralo_ai::stream
