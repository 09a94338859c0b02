// Request pieces shared by the adapters, stream options, HTTP error texts,
// the chat-completions request body and the reply limit of every API.

#include "ralo_ai/api/anthropic.hpp"
#include "ralo_ai/api/bedrock.hpp"
#include "ralo_ai/api/google.hpp"
#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/api/vesk_messages.hpp"
#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/stream_options.hpp"
#include "message_builders.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iterator>
#include <memory>

namespace ralo_ai::api {
namespace {

using ralo_runtime::Headers;
using types::Json;

// Flattens the headers to "name: value" lines in stored order, so one vector comparison checks
// names with their letter case, values, order and duplicates, and an unexpected extra header fails
// as surely as a missing one.
std::vector<std::string> header_lines(const Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name + ": " + h.value);
    return out;
}

TEST(ProviderHeaders, SessionAffinityAndCopilot) {
    // send and format end up in the model's compat settings and session in the stream options. An
    // empty optional means the setting is not given at all, which the table treats as distinct
    // from false. expected is the full header list, so an empty one asserts that nothing is added.
    struct Case {
        std::string provider, api, base_url;
        std::optional<bool> send;
        std::optional<std::string> format;
        std::optional<std::string> session;
        std::vector<std::string> expected;
    };
    // Rows are paired so that one input changes the outcome. With openrouter, an unset send flag
    // still gives x-session-id and false removes it for chat completions, but false does not
    // remove it for openai-responses. A custom provider is recognised by its openrouter host. The
    // format openai-nosession drops session_id and keeps the request id, and the two Responses
    // rows with a format get their headers without the send flag.
    const std::vector<Case> cases = {
        {"openrouter", "openai-completions", "https://openrouter.ai/api/v1", {}, {}, "s1", {"x-session-id: s1"}},
        {"openrouter", "openai-completions", "https://openrouter.ai/api/v1", false, {}, "s1", {}},
        {"openrouter", "openai-responses", "https://openrouter.ai/api/v1", false, {}, "s1", {"x-session-id: s1"}},
        {"custom", "openai-completions", "https://gw.openrouter.ai/v1", {}, {}, "s1", {"x-session-id: s1"}},
        {"acme", "openai-completions", "https://acme.test", true, "openai", "s1",
         {"session_id: s1", "x-client-request-id: s1", "x-session-affinity: s1"}},
        {"acme", "openai-completions", "https://acme.test", true, "openai-nosession", "s1",
         {"x-client-request-id: s1", "x-session-affinity: s1"}},
        {"acme", "openai-codex-responses", "https://acme.test", true, {}, "s1", {"x-session-affinity: s1"}},
        {"acme", "openai-completions", "https://acme.test", {}, {}, "s1", {}},
        {"acme", "azure-openai-responses", "https://acme.test", {}, "openai", "s1",
         {"session_id: s1", "x-client-request-id: s1"}},
        {"acme", "openai-responses", "https://acme.test", {}, "openai-nosession", "s1", {"x-client-request-id: s1"}},
        {"opencode", "openai-completions", "https://opencode.test", {}, {}, "s1", {"x-opencode-session: s1"}},
        {"opencode", "openai-completions", "https://opencode.test", {}, {}, {}, {}},
        {"github-copilot", "openai-completions", "https://copilot.test", {}, {}, {},
         {"x-initiator: agent", "openai-intent: conversation-edits"}},
    };
    for (const auto& c : cases) {
        auto m = testing::completions_model(c.base_url, c.provider);
        m.api = c.api;
        // compat is an optional, so it is created only for rows that set one of its fields. The
        // other rows then run with no compat at all, which is a different input from a compat
        // whose fields are empty.
        if (c.send || c.format) {
            m.compat.emplace();
            m.compat->send_session_affinity_headers = c.send;
            m.compat->session_affinity_format = c.format;
        }
        stream::StreamOptions o;
        o.session_id = c.session;
        Headers h;
        // The context has no messages here, which is why the github-copilot row expects
        // "x-initiator: agent". That provider's headers also do not depend on a session id, as its
        // row has none.
        apply_provider_headers(h, m, types::Context{}, o);
        EXPECT_EQ(header_lines(h), c.expected) << c.provider << " " << c.api;
    }
}

// The initiator follows the newest message and not the first one: a lone user message gives
// "user", and the same context with a tool result behind it gives "agent". The image that adds the
// vision header sits inside the tool result, so images have to be looked for there too and not
// just in user messages.
TEST(ProviderHeaders, CopilotInitiatorAndVision) {
    const auto m = testing::completions_model("https://copilot.test", "github-copilot");
    types::Context ctx;
    ctx.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    Headers h;
    apply_provider_headers(h, m, ctx, {});
    EXPECT_EQ(header_lines(h), (std::vector<std::string>{"x-initiator: user", "openai-intent: conversation-edits"}));

    types::ToolResultMessage result;
    result.content = {types::ContentBlock::text("see"), types::ContentBlock::image("AAAA", "image/png")};
    ctx.messages.push_back(result);
    // The next comparison covers the whole list, so the lines of the first call must be gone
    // before the second one runs.
    h.clear();
    apply_provider_headers(h, m, ctx, {});
    EXPECT_EQ(header_lines(h), (std::vector<std::string>{"x-initiator: agent", "openai-intent: conversation-edits",
                                                         "copilot-vision-request: true"}));
}

TEST(ProviderRequest, BaseUrlToolIdsAndModelHeaders) {
    const auto copilot = testing::completions_model("https://model.base", "github-copilot");
    // A token is read as fields split at ";", and the value of proxy-ep becomes the host with its
    // "proxy." label turned into "api.", also in the middle: edge.proxy.example.com gives
    // edge.api.example.com. The key must match in full, so proxy-epX is passed over, and the first
    // of two proxy-ep fields wins. A field without a usable value falls back to the model's own
    // base URL.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"tid=1;exp=2;proxy-ep=proxy.individual.example.com;x=y", "https://api.individual.example.com"},
        {"tid=1;proxy-ep=edge.proxy.example.com", "https://edge.api.example.com"},
        {"tid=1;exp=2", "https://model.base"},
        {"proxy-ep", "https://model.base"},
        {"proxy-epX=proxy.a.com;proxy-ep=proxy.b.com;proxy-ep=proxy.c.com", "https://api.b.com"},
        // A host from the token is used only when it is a plain host name.
        {"proxy-ep=", "https://model.base"},
        {"proxy-ep=evil.example/path?x=", "https://model.base"},
        {"proxy-ep=a@evil.example", "https://model.base"},
    };
    for (const auto& [token, url] : urls) EXPECT_EQ(provider_base_url(copilot, token), url) << token;
    // For a model that is not from the copilot provider the token is ignored, even with a
    // well-formed proxy-ep. The base URL also keeps its trailing slash, because trimming is the
    // separate step checked next, which removes a run of slashes and not just one.
    EXPECT_EQ(provider_base_url(testing::completions_model("https://x.test/"), "proxy-ep=proxy.a.com"),
              "https://x.test/");
    EXPECT_EQ(trim_trailing_slashes("https://x.test/v1///"), "https://x.test/v1");

    // Characters outside the accepted set become "_" and the result is cut at 64. Replacement goes
    // by character and not by byte: the two bytes C3 A9 in the third check give a single
    // underscore. Both the call and its result must pass through the same mapping for their ids to
    // keep matching.
    EXPECT_EQ(anthropic_tool_id("call:1/a"), "call_1_a");
    EXPECT_EQ(anthropic_tool_id(std::string(100, 'x')), std::string(64, 'x'));
    EXPECT_EQ(anthropic_tool_id("caf\xC3\xA9-1"), "caf_-1");

    auto m = testing::completions_model("https://x.test");
    // The two names are given in one order and expected in the other: they come out in byte order,
    // where "X" (0x58) sorts before "x" (0x78). An empty optional from append_model_headers means
    // no error, and a text means the header was refused.
    m.headers = {{"x-b", "2"}, {"X-A", "1"}};
    Headers h;
    EXPECT_EQ(append_model_headers(h, m), std::nullopt);
    EXPECT_EQ(header_lines(h), (std::vector<std::string>{"X-A: 1", "x-b: 2"}));
    // Bad headers name the header, never the value.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> bad = {
        {{"x-key", "sk-secret\r\nx-evil: 1"}, "model header \"x-key\" has an invalid value"},
        {{"x-key", std::string("sk-se\0cret", 10)}, "model header \"x-key\" has an invalid value"},
        {{"bad name\n", "sk-secret"}, "model header \"bad name\\n\" has an invalid name"},
        {{"", "sk-secret"}, "model header \"\" has an invalid name"},
    };
    // The value with a zero byte is built with an explicit length of 10, since a plain C string
    // would end at that byte and leave the acceptable value "sk-se". A line feed in a name is
    // expected back in escaped form, which keeps the message on one line.
    for (const auto& [header, text] : bad) {
        m.headers = {{header.first, header.second}};
        h.clear();
        EXPECT_EQ(append_model_headers(h, m), text);
        // A refused header must leave nothing behind in the list, neither its name nor a shortened
        // value.
        EXPECT_TRUE(h.empty());
    }
}

TEST(StreamOptions, ToolChoiceTransportAndSharedToken) {
    // Required and the default choice are written as bare strings, while a named function becomes
    // an object. Comparing the compact text checks the member order as well as the values.
    EXPECT_EQ(ralo_runtime::json::to_compact(stream::ToolChoice(stream::ToolChoice::Required{}).openai_chat_value()),
              "\"required\"");
    EXPECT_EQ(ralo_runtime::json::to_compact(stream::ToolChoice(stream::ToolChoice::Function{"read"}).openai_chat_value()),
              "{\"type\":\"function\",\"function\":{\"name\":\"read\"}}");
    EXPECT_EQ(ralo_runtime::json::to_compact(stream::ToolChoice().openai_chat_value()), "\"auto\"");

    // A transport is read either as a bare name or as an object whose one key is the name and
    // whose value is null. Names are case-sensitive and use hyphens. The column in an error counts
    // the characters read so far: the text "Sse" with its quotes is 5 long, and in the last row
    // the 1 is the 8th character.
    const std::vector<std::pair<std::string, std::string>> transports = {
        {"\"auto\"", "auto"},
        {"\"web-socket-cached\"", "web-socket-cached"},
        {"{\"sse\":null}", "sse"},
        {"\"Sse\"", "unknown variant `Sse`, expected one of `auto`, `sse`, `web-socket`, `web-socket-cached` at line 1 column 5"},
        {"\"web_socket\"", "unknown variant `web_socket`, expected one of `auto`, `sse`, `web-socket`, `web-socket-cached` at line 1 column 12"},
        {"{\"sse\":1}", "invalid type: integer `1`, expected unit at line 1 column 8"},
    };
    for (const auto& [text, expected] : transports) {
        // got receives the parsed name or, on a throw, the error text, so accepted and refused
        // inputs share one table and one comparison.
        std::string got;
        try {
            got = std::string(types::from_json_text<stream::Transport>(text).name());
        } catch (const ralo_runtime::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, expected) << text;
    }

    // Copying the options shares the cancel state instead of duplicating it: cancelling through
    // the copy b, even though b is const, must show in a. A token that copied its flag by value
    // would leave a request running after its caller cancelled it.
    stream::StreamOptions a;
    const stream::StreamOptions b = a;
    b.cancel_token.cancel();
    EXPECT_TRUE(a.cancel_token.is_cancelled());
}

TEST(HttpErrorText, StatusBodyAndRetryHint) {
    struct Case {
        std::uint16_t status;
        Headers headers;
        std::string body;
        std::string expected;
    };
    // The 2000 letters are well over the cut: the expected text keeps 600 of them and adds one
    // ellipsis, the three UTF-8 bytes E2 80 A6.
    const std::string long_body(2000, 'a');
    // The wait is shown in whole seconds, rounded up so that a client does not return too early:
    // 1.2 s and 1500 ms both give 2s. A body of only white space is trimmed to nothing, yet the
    // colon and space after the status text stay. The charset in content-type decides the
    // decoding: E9 in ISO-8859-1 becomes C3 A9, while a byte that is not valid UTF-8 becomes the
    // replacement character EF BF BD.
    const std::vector<Case> cases = {
        {429, {{"retry-after", "30"}}, "rate limited", "HTTP 429 Too Many Requests: rate limited (retry-after: 30s)"},
        {429, {{"Retry-After", " 1.2 "}}, "x", "HTTP 429 Too Many Requests: x (retry-after: 2s)"},
        {429, {}, "x", "HTTP 429 Too Many Requests: x"},
        {500, {{"retry-after", "10"}}, "oops", "HTTP 500 Internal Server Error: oops (retry-after: 10s)"},
        {503, {{"retry-after-ms", "1500"}}, "busy", "HTTP 503 Service Unavailable: busy (retry-after: 2s)"},
        {401, {}, "  \n\t ", "HTTP 401 Unauthorized: "},
        {599, {}, "odd", "HTTP 599 <unknown status code>: odd"},
        {500, {}, long_body, "HTTP 500 Internal Server Error: " + std::string(600, 'a') + "\xE2\x80\xA6"},
        {400, {{"content-type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9", "HTTP 400 Bad Request: caf\xC3\xA9"},
        {400, {{"content-type", "text/plain"}}, "bad\xFF", "HTTP 400 Bad Request: bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_error_text(c.status, c.headers, c.body), c.expected);

    // Secrets have to be masked before the text is cut. The 590 dots and "key " take 594
    // characters, which leaves 6 of the 600 for "[redac". Cutting first would leave the first 6
    // characters of the key in the message, and that fragment would no longer match the secret.
    EXPECT_EQ(http_error_text(403, {}, std::string(590, '.') + "key sk-abcdefgh12345678 refused", "sk-abcdefgh12345678"),
              "HTTP 403 Forbidden: " + std::string(590, '.') + "key [redac\xE2\x80\xA6");
    EXPECT_EQ(redact_secret("a sk-abc b", "sk-abc"), "a sk-abc b");  // too short to redact safely
    // A stored login that is not UTF-8, repeated as it came and once decoded
    // in another charset; a key repeated escaped; every secret of the call.
    const std::string login = "lg-\xFF\xFEsecret-1";
    // The login holds the bytes FF FE, which decoding as UTF-8 would replace, so a search for the
    // login in the decoded text alone would not find it.
    EXPECT_EQ(http_error_text(401, {{"content-type", "text/plain"}}, "bad " + login + " !", login),
              "HTTP 401 Unauthorized: bad [redacted] !");
    // Read as ISO-8859-1, FF FE turn into the UTF-8 bytes C3 BF C3 BE. The decoded login therefore
    // differs from the stored one byte for byte and still has to come out as a single mask.
    EXPECT_EQ(http_error_text(401, {{"content-type", "text/plain; charset=ISO-8859-1"}}, "bad " + login, login),
              "HTTP 401 Unauthorized: bad [redacted]");
    ralo_runtime::SecretMask call;
    call.add("sk-key/with+sign");
    call.add_header_value("hdr-secret-value");
    EXPECT_EQ(http_error_text(400, {}, R"({"message":"sk-key\/with\u002bsign or sk-key%2Fwith%2Bsign; hdr-secret-value"})",
                              call),
              R"(HTTP 400 Bad Request: {"message":"[redacted] or [redacted]; [redacted]"})");

    // A fixed clock makes the expected waits exact. The reset header holds a moment in seconds
    // since the epoch and not a duration, so now + 120 has to read as 120.
    const std::int64_t now = 1'700'000'000;
    const std::string reset = std::to_string(now + 120);
    struct Retry {
        Headers headers;
        std::optional<std::uint64_t> seconds;
    };
    // A readable retry-after decides alone, even when it asks for no wait: "0" gives nothing
    // although the reset header would give 120. An unreadable one such as "-5" lets the reset
    // header count. The date 22:15:20 is 120 s after the clock's 22:13:20. Half a second rounds up
    // to 1, and 1e30 is held at the largest 64-bit value instead of overflowing.
    const std::vector<Retry> retries = {
        {{{"retry-after", "0"}, {"anthropic-ratelimit-unified-reset", reset}}, std::nullopt},
        {{{"retry-after", "-5"}, {"anthropic-ratelimit-unified-reset", reset}}, 120},
        // A date in the past asks for no wait.
        {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"anthropic-ratelimit-unified-reset", reset}}, std::nullopt},
        {{{"retry-after", "Tue, 14 Nov 2023 22:15:20 GMT"}}, 120},
        {{{"anthropic-ratelimit-unified-reset", std::to_string(now - 5)}}, std::nullopt},
        {{{"anthropic-ratelimit-unified-reset", std::to_string(now) + ".5"}}, 1},
        {{{"retry-after", "inf"}}, std::nullopt},
        {{{"retry-after", "1e400"}}, std::nullopt},
        {{{"retry-after", "7\x01"}}, std::nullopt},
        {{{"retry-after", "1e30"}}, UINT64_MAX},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retry_after_seconds_at(retries[i].headers, now), retries[i].seconds) << i;
    }
}

// The wait a refused answer asks for, from either header and in either
// form; what cannot be read asks for nothing.
TEST(RetryHint, SecondsDatesAndMilliseconds) {
    // The extra 250 ms show that dates, which carry whole seconds, are compared with a clock in
    // milliseconds: 22:13:40 is 20 s after 22:13:20, less 250 ms, giving 19750.
    const std::int64_t now_ms = 1'700'000'000'250;  // Tue, 14 Nov 2023 22:13:20.250 GMT
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::uint64_t> ms;
    };
    // Here an immediate retry is the value 0 and differs from no hint, whereas
    // retry_after_seconds_at gives an empty optional for both. "date now" is already 250 ms old
    // and gives 0, not a negative wait. An unusable retry-after-ms falls through to retry-after,
    // and the rate-limit reset header is not consulted by this function.
    const std::vector<Case> cases = {
        {"seconds", {{"retry-after", "20"}}, 20000},
        {"seconds, spaces and case", {{"Retry-After", " 7 "}}, 7000},
        {"zero seconds", {{"retry-after", "0"}}, 0},
        {"fractional seconds", {{"retry-after", "1.5"}}, 1500},
        {"a fraction of a millisecond rounds up", {{"retry-after", "0.0001"}}, 1},
        {"negative", {{"retry-after", "-3"}}, std::nullopt},
        {"not a number", {{"retry-after", "soon"}}, std::nullopt},
        {"infinite", {{"retry-after", "inf"}}, std::nullopt},
        {"control byte", {{"retry-after", "7\x01"}}, std::nullopt},
        {"huge", {{"retry-after", "1e30"}}, UINT64_MAX},
        {"date in the future", {{"retry-after", "Tue, 14 Nov 2023 22:13:40 GMT"}}, 19750},
        {"date in the past", {{"retry-after", "Tue, 14 Nov 2023 22:13:00 GMT"}}, 0},
        {"date now", {{"retry-after", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 0},
        {"RFC 850 date", {{"retry-after", "Tuesday, 14-Nov-23 22:14:20 GMT"}}, 59750},
        {"asctime date", {{"retry-after", "Tue Nov 14 22:14:20 2023"}}, 59750},
        {"asctime date, one-digit day", {{"retry-after", "Thu Nov  2 22:14:20 2023"}}, 0},
        {"date of another zone", {{"retry-after", "Tue, 14 Nov 2023 22:13:40 PST"}}, std::nullopt},
        {"no such day", {{"retry-after", "Wed, 29 Feb 2023 22:13:40 GMT"}}, std::nullopt},
        {"bad hour", {{"retry-after", "Tue, 14 Nov 2023 24:13:40 GMT"}}, std::nullopt},
        {"milliseconds", {{"retry-after-ms", "250"}}, 250},
        {"fractional milliseconds", {{"retry-after-ms", "250.2"}}, 251},
        {"milliseconds win over seconds", {{"retry-after", "20"}, {"retry-after-ms", "1500"}}, 1500},
        {"unusable milliseconds leave the seconds", {{"retry-after-ms", "x"}, {"retry-after", "2"}}, 2000},
        {"absent", {}, std::nullopt},
        {"other headers only", {{"anthropic-ratelimit-unified-reset", "1700000100"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_hint_ms_at(c.headers, now_ms), c.ms) << c.name;
    // The three HTTP date forms name the same moment and must give the same epoch seconds. The
    // second form has a two-digit year, 94, that has to land in 1994, and the third pads a
    // one-digit day with a second space.
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
    // The whole value has to be a date: text after a valid one makes it unreadable and is not
    // skipped.
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

// ---------------------------------------------------------------- request body

namespace oc = openai_completions;

// The compat settings are worked out from the model passed in, so changes a case makes to its URL,
// provider or compat take effect in the body. Compact text makes the comparison strict about
// member order too.
std::string body_of(const model::Model& m, const types::Context& ctx, const stream::StreamOptions& o) {
    return ralo_runtime::json::to_compact(oc::build_request(m, ctx, o, oc::detect_compat(m)));
}

// The system prompt is there so that a body shows which role the dialect gives it, "system" or
// "developer".
types::Context hello() {
    types::Context ctx;
    ctx.system_prompt = "sys";
    ctx.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    return ctx;
}

TEST(CompletionsRequest, GoldenBodiesByDialect) {
    struct Case {
        std::string name;
        std::function<void(model::Model&, stream::StreamOptions&)> setup;
        std::string body;
    };
    // The shared pieces keep the cases down to what differs. Their place in the concatenation
    // matters, because the bodies are compared as text: model and messages come first, then the
    // streaming members, then limits and controls.
    const std::string msgs_sys = R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}])";
    const std::string msgs_dev = R"("messages":[{"role":"developer","content":"sys"},{"role":"user","content":"hi"}])";
    const std::string head = R"({"model":"m-1",)";
    const std::string usage = R"("stream":true,"stream_options":{"include_usage":true},)";
    const std::vector<Case> cases = {
        {"plain host", [](auto&, auto&) {},
         head + msgs_sys + "," + usage + R"("max_tokens":4096})"},
        {"official host, reasoning medium",
         [](model::Model& m, stream::StreamOptions& o) {
             // The mixed letter case shows that the host is matched without regard to case.
             // Recognising it changes three things together: the system prompt goes out as
             // "developer", the limit is named max_completion_tokens, and the effort is sent
             // without a compat entry asking for it.
             m.base_url = "https://API.OpenAI.com/v1";
             m.reasoning = true;
             o.thinking_level = types::ThinkingLevel::Medium;
         },
         head + msgs_dev + "," + usage + R"("max_completion_tokens":4096,"reasoning_effort":"medium"})"},
        {"openrouter url sends effort; xhigh is high",
         [](model::Model& m, stream::StreamOptions& o) {
             // This host also gets an effort with no compat entry, but it keeps the "system" role
             // and max_tokens. XHigh is lowered to "high" on the way out.
             m.base_url = "https://OpenRouter.ai/api/v1";
             m.reasoning = true;
             o.thinking_level = types::ThinkingLevel::XHigh;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096,"reasoning_effort":"high"})"},
        {"unknown max field falls back; map entry empty effort",
         [](model::Model& m, stream::StreamOptions& o) {
             m.reasoning = true;
             m.compat.emplace();
             // An unknown field name is not passed through to the service; the limit goes out
             // under max_tokens instead. The map entry for "low" replaces the level's name even
             // though it is empty, so the effort is sent as an empty string and not left out.
             m.compat->max_tokens_field = "max_output_tokens";
             m.compat->supports_reasoning_effort = true;
             m.thinking_level_map["low"] = "";
             o.thinking_level = types::ThinkingLevel::Low;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096,"reasoning_effort":""})"},
        {"deepseek off, no usage, priority, temperature, max tokens option",
         [](model::Model& m, stream::StreamOptions& o) {
             // No thinking level is set, and for this format that is written out as "disabled" and
             // not by silence. Usage support turned off removes stream_options altogether, and the
             // caller's 10 replaces the model's 4096.
             m.reasoning = true;
             m.compat.emplace();
             m.compat->thinking_format = "deepseek";
             m.compat->supports_usage_in_streaming = false;
             m.compat->vllm_priority = -3;
             o.temperature = 0.5;
             o.max_tokens = 10;
         },
         head + msgs_sys + R"(,"stream":true,"max_tokens":10,"priority":-3,"temperature":0.5,"thinking":{"type":"disabled"}})"},
        {"deepseek off mapped to null sends no thinking",
         [](model::Model& m, stream::StreamOptions&) {
             m.reasoning = true;
             m.compat.emplace();
             m.compat->thinking_format = "deepseek";
             // An entry with no value differs from an empty string: it says the level has no form
             // on the wire, so the "disabled" member seen in the previous case disappears.
             m.thinking_level_map["off"] = std::nullopt;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096})"},
        {"deepseek high with effort support",
         [](model::Model& m, stream::StreamOptions& o) {
             m.reasoning = true;
             m.compat.emplace();
             m.compat->thinking_format = "deepseek";
             m.compat->supports_reasoning_effort = true;
             o.thinking_level = types::ThinkingLevel::High;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096,"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
        {"openrouter format ignores effort support",
         [](model::Model& m, stream::StreamOptions& o) {
             // This format nests the effort in a reasoning object of its own. The flag that denies
             // effort support governs the separate reasoning_effort member, so it does not
             // suppress this one.
             m.reasoning = true;
             m.compat.emplace();
             m.compat->thinking_format = "openrouter";
             m.compat->supports_reasoning_effort = false;
             o.thinking_level = types::ThinkingLevel::Minimal;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096,"reasoning":{"effort":"minimal"}})"},
        {"no reasoning flag: no controls at all",
         [](model::Model& m, stream::StreamOptions& o) {
             // m.reasoning stays false here and outranks the rest: neither the compat entries nor
             // the requested High level puts a thinking member in the body.
             m.compat.emplace();
             m.compat->thinking_format = "deepseek";
             m.compat->supports_reasoning_effort = true;
             o.thinking_level = types::ThinkingLevel::High;
         },
         head + msgs_sys + "," + usage + R"("max_tokens":4096})"},
        {"fast mode, tool choice, sampling and extra params override in place",
         [](model::Model& m, stream::StreamOptions& o) {
             // Later sources replace earlier ones: the option's temperature 1.0 gives way to the
             // model's 0.2, and the model's top_p 0.9 to the extra 0.5. A replaced member keeps
             // its place, while the new "user" goes to the end. The provider name brings the
             // priority tier for fast mode, but the host is still the plain one, so the limit
             // stays max_tokens.
             m.provider = "openai";
             o.fast_mode = true;
             o.temperature = 1.0;
             o.tool_choice = stream::ToolChoice(stream::ToolChoice::None{});
             m.sampling_params = {{"temperature", Json(0.2)}, {"top_p", Json(0.9)}};
             o.extra_params = {{"top_p", Json(0.5)}, {"user", Json("u")}};
         },
         head + msgs_sys + R"(,"stream":true,"service_tier":"priority","stream_options":{"include_usage":true},)" +
             R"("max_tokens":4096,"temperature":0.2,"tool_choice":"none","top_p":0.5,"user":"u"})"},
    };
    // Model and options are made anew for each case because setup edits them in place; a shared
    // pair would carry one dialect's settings into the next.
    for (const auto& c : cases) {
        auto m = testing::completions_model("https://acme.test/v1");
        stream::StreamOptions o;
        c.setup(m, o);
        EXPECT_EQ(body_of(m, hello(), o), c.body) << c.name;
    }
}

TEST(CompletionsRequest, MessagesAndReasoningEcho) {
    using types::ContentBlock;
    auto m = testing::completions_model("https://acme.test/v1");
    m.compat.emplace();
    // With this flag an assistant message that has no reasoning_content of its own gets an empty
    // one, which is where the "reasoning_content":"" in both expected assistant messages comes
    // from.
    m.compat->requires_reasoning_content_on_assistant_messages = true;
    types::Context ctx;
    ctx.tools.push_back({"read", "Read a file", Json::object({{"type", "object"}})});
    // The empty text block must vanish while the text and image around it keep their order. The
    // second user message holds nothing but an empty block and is still sent, with an empty
    // content list.
    ctx.messages.push_back(types::UserMessage{
        types::UserContent(std::vector<ContentBlock>{ContentBlock::text(""), ContentBlock::text("look"),
                                                     ContentBlock::image("QUJD", "image/png")}),
        1});
    ctx.messages.push_back(types::UserMessage{types::UserContent(std::vector<ContentBlock>{ContentBlock::text("")}), 1});

    auto assistant = types::AssistantMessage::empty("openai-completions", "acme", "m-1");
    // The second value of a thinking block names the body member it is echoed under. "second" has
    // none and joins "first" under reasoning, with a line feed between them. The blank block is
    // dropped, so it adds no text to reasoning_content. The text blocks A and B are joined with
    // nothing between them.
    assistant.content = {ContentBlock::Thinking{"first", "reasoning", false},
                         ContentBlock::Thinking{"  ", "reasoning_content", false},
                         ContentBlock::Thinking{"second", std::nullopt, false}, ContentBlock::text("A"),
                         ContentBlock::text("B")};
    ctx.messages.push_back(assistant);

    auto with_details = types::AssistantMessage::empty("openai-completions", "acme", "m-1");
    types::ToolCall call{"c1", "read", Json::object({{"path", "a"}}), std::nullopt};
    // A signature that is a JSON array is returned as reasoning_details, keeping just the
    // encrypted entries; the white space around the second array does not matter. The block signed
    // "reasoning" is not echoed once details are present. With no text the content is null, and
    // the call's arguments are written as a JSON string, not as an object.
    with_details.content = {
        ContentBlock::Thinking{"t", R"([{"type":"reasoning.text","text":"x"},{"type":"other"}])", false},
        ContentBlock::Thinking{"u", " [{\"type\":\"reasoning.encrypted\",\"data\":\"Zg==\"}]\n", false},
        ContentBlock::Thinking{"v", "reasoning", false}, call};
    ctx.messages.push_back(with_details);

    // An assistant message with no content leaves no trace: in the expected list the tool result
    // follows directly on the message that made the call.
    ctx.messages.push_back(types::AssistantMessage::empty("openai-completions", "acme", "m-1"));

    // A tool message carries plain text, so the image is replaced by a marker line and the parts
    // are joined with line feeds. tool_call_id repeats the id "c1" of the call above.
    types::ToolResultMessage result;
    result.tool_call_id = "c1";
    result.tool_name = "read";
    result.content = {ContentBlock::text("one"), ContentBlock::image("QUJD", "image/png"), ContentBlock::text("two")};
    ctx.messages.push_back(result);

    stream::StreamOptions o;
    o.tool_choice = stream::ToolChoice(stream::ToolChoice::Function{"read"});
    const Json body = oc::build_request(m, ctx, o, oc::detect_compat(m));
    const std::string expected_messages =
        R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},)"
        R"({"role":"user","content":[]},)"
        R"({"role":"assistant","content":"AB","reasoning":"first\nsecond","reasoning_content":""},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}],)"
        R"("reasoning_details":[{"type":"reasoning.encrypted","data":"Zg=="}],"reasoning_content":""},)"
        R"({"role":"tool","tool_call_id":"c1","content":"one\n[image attached]\ntwo"}])";
    EXPECT_EQ(ralo_runtime::json::to_compact(body["messages"]), expected_messages);
    EXPECT_EQ(ralo_runtime::json::to_compact(body["tools"]),
              R"([{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"type":"object"}}}])");
    EXPECT_EQ(ralo_runtime::json::to_compact(body["tool_choice"]), R"({"type":"function","function":{"name":"read"}})");
}


// The roles of a request's messages (and the kinds of Responses input
// items), in order and joined by ",", for each adapter that turns the
// conversation into a list of provider messages.
std::string roles_of(const Json& list, std::string_view key) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty()) out += ',';
        // An entry is named by its type when it has one other than "message", and otherwise by the
        // member called key. A Responses reasoning item thus reads "reasoning", while a message
        // item reads as its role. An entry with neither adds an empty name, which shows up as a
        // stray comma.
        const auto type = entry.find("type");
        out += type != entry.end() && *type != "message" ? type->get<std::string>()
                                                         : entry.value(std::string(key), std::string());
    }
    return out;
}

// roles is a plain function pointer, which lets the table below be constexpr; the lambdas stored
// in it must therefore capture nothing.
struct RequestShape {
    const char* label;
    const char* api;
    std::string (*roles)(const model::Model&, const types::Context&);
};

// The order here fixes the meaning of the columns in kStoppedReplies, which are matched by index.
// The services name things differently: Responses keeps its list under "input", and Google under
// "contents" with "model" for the assistant's role. Bedrock converts the context alone and needs
// no model.
static constexpr RequestShape kRequestShapes[] = {
    {"completions", "openai-completions",
     [](const model::Model& m, const types::Context& c) {
         return roles_of(oc::build_request(m, c, {}, oc::detect_compat(m))["messages"], "role");
     }},
    {"anthropic", "anthropic-messages",
     [](const model::Model& m, const types::Context& c) {
         return roles_of(anthropic::build_request(m, c, {})["messages"], "role");
     }},
    {"responses", "openai-responses",
     [](const model::Model& m, const types::Context& c) {
         return roles_of(openai_responses::build_request(m, c, {})["input"], "role");
     }},
    {"google", "google-generative-ai",
     [](const model::Model& m, const types::Context& c) {
         return roles_of(google::build_request(m, c, {})["contents"], "role");
     }},
    {"bedrock", "bedrock-converse-stream",
     [](const model::Model&, const types::Context& c) { return roles_of(Json(bedrock::convert_messages(c)), "role"); }},
};

// A reply stopped at some point, between the user messages "one" and
// "two": the roles each adapter sends, in the order of kRequestShapes.
struct StoppedReply {
    const char* label;
    const char* content;  // the reply's content blocks as JSON
    // The size follows kRequestShapes, so an adapter added there needs one more entry in each row
    // below. A row left shorter still compiles and holds a null pointer in that place.
    std::array<const char*, std::size(kRequestShapes)> roles;
};

// One name stands for one message sent: here the two user turns remain as separate messages and
// the stopped reply between them is gone.
constexpr const char* kLeftOut = "user,user";
constexpr const char* kSent = "user,assistant,user";
constexpr const char* kJoined = "user";  // Bedrock joins the two user turns

// Most rows expect the reply to be left out everywhere; the rows to watch are those where adapters
// differ. White space alone is still sent by chat completions, Responses and Google. Text after a
// reasoning item makes Responses send two entries, the reasoning and the message, where the others
// send one.
static constexpr StoppedReply kStoppedReplies[] = {
    {"aborted before the first delta", "[]", {kLeftOut, kLeftOut, kLeftOut, kLeftOut, kJoined}},
    {"only an empty text", R"([{"type":"text","text":""}])", {kLeftOut, kLeftOut, kLeftOut, kLeftOut, kJoined}},
    // Messages refuses a text block of only white space; the others take it.
    {"only white space", R"([{"type":"text","text":"\n\n"}])", {kSent, kLeftOut, kSent, "user,model,user", kJoined}},
    {"unsigned thinking", R"([{"type":"thinking","thinking":"hm"}])", {kLeftOut, kLeftOut, kLeftOut, kLeftOut, kJoined}},
    // The chat-completions reasoning echo alone is no reply, and no message
    // may end in thinking for Anthropic and Bedrock, signed or not.
    {"echoed reasoning", R"([{"type":"thinking","thinking":"hm","thinkingSignature":"reasoning_content"}])",
     {kLeftOut, kLeftOut, kLeftOut, kLeftOut, kJoined}},
    {"a reasoning item",
     R"([{"type":"thinking","thinking":"hm","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[]}"}])",
     {kLeftOut, kLeftOut, kLeftOut, kLeftOut, kJoined}},
    {"text after reasoning",
     R"([{"type":"thinking","thinking":"hm","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[]}"},)"
     R"({"type":"text","text":"par"}])",
     {kSent, kSent, "user,reasoning,assistant,user", "user,model,user", kSent}},
    {"some text", R"([{"type":"text","text":"par"}])", {kSent, kSent, kSent, "user,model,user", kSent}},
};

TEST(ProviderRequest, AReplyStoppedBeforeItSaidAnythingIsNotSent) {
    namespace tm = test_messages;
    for (const auto& c : kStoppedReplies) {
        std::vector<types::ContentBlock> reply;
        for (const auto& block : ralo_runtime::json::parse(c.content)) {
            reply.push_back(types::from_json<types::ContentBlock>(block));
        }
        // i selects both the adapter and its expected column, so the two arrays have to be walked
        // together. The stopped reply is marked with the same api as the model, as if the
        // conversation had stayed on one service.
        for (std::size_t i = 0; i < std::size(kRequestShapes); ++i) {
            const RequestShape& shape = kRequestShapes[i];
            SCOPED_TRACE(std::string(c.label) + " through " + shape.label);
            auto model = testing::completions_model("https://acme.test/v1");
            model.api = shape.api;
            types::Context context;
            context.messages = tm::message_list(tm::user(types::UserContent(std::string("one"))),
                                                tm::assistant_of(shape.api, "acme", reply),
                                                tm::user(types::UserContent(std::string("two"))));
            EXPECT_EQ(shape.roles(model, context), c.roles[i]);
        }
    }
}

TEST(CompletionsRequest, AStoppedReplyLeavesNoGapInTheMemoisedText) {
    // The memo of earlier calls writes the same body as a fresh build.
    namespace tm = test_messages;
    const auto m = testing::completions_model("https://acme.test/v1");
    types::Context context;
    context.messages = tm::message_list(tm::user(types::UserContent(std::string("one"))),
                                        tm::assistant_of("openai-completions", "acme", {}),
                                        tm::user(types::UserContent(std::string("two"))));
    stream::StreamOptions o;
    // The memo hangs on the options, so both request_text calls below share it, while the fresh
    // body is built from empty options and knows nothing of it.
    o.request_memo = std::make_shared<stream::RequestMemo>();
    const auto compat = oc::detect_compat(m);
    const std::string fresh = ralo_runtime::json::to_compact(oc::build_request(m, context, {}, compat));
    // The call is made twice on purpose: the first meets an empty memo and the second whatever the
    // first left in it. Both must equal the fresh body, or a left-out reply has upset the
    // remembered text, for example with a doubled comma.
    EXPECT_EQ(oc::request_text(m, context, o, compat), fresh);
    EXPECT_EQ(oc::request_text(m, context, o, compat), fresh);
    EXPECT_EQ(fresh.find("\"assistant\""), std::string::npos) << fresh;
}

// Every adapter asks, in its service's own field, for no more reply than
// the room the request's input leaves in the model's window, and never for
// less than a useful reply; the estimate of the input covers what a service
// that counts the body's bytes / 4 counts.

// What an API that may leave the limit out reads as: the model's own.
constexpr std::uint64_t kLeftToService = ~std::uint64_t{0};

// One API: its request body as sent, and where its reply limit stands.
struct ReplyApi {
    // The name is also a lookup key: the thinking budget test finds its builder by comparing this
    // text, so a renamed row breaks that search.
    const char* api;
    std::function<std::string(const model::Model&, const types::Context&, const stream::StreamOptions&)> body;
    std::function<std::optional<std::uint64_t>(const Json&)> limit;
};

// Follows the keys inward and gives nothing as soon as one is missing or its parent is not an
// object. The final value must be an unsigned integer, so a negative, fractional or null limit
// also reads as absent and fails the caller's assertion. Membership is tested before indexing
// because a const JSON object may not be indexed with a missing key.
std::optional<std::uint64_t> number_at(const Json& body, std::initializer_list<const char*> path) {
    const Json* v = &body;
    for (const char* key : path) {
        if (!v->is_object() || !v->contains(key)) return std::nullopt;
        v = &(*v)[key];
    }
    if (!v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// The table is a function-local static, built on the first call, so references to its rows stay
// valid after the call returns.
const std::vector<ReplyApi>& reply_apis() {
    static const std::vector<ReplyApi> all = {
        {"anthropic-messages",
         [](const auto& m, const auto& c, const auto& o) {
             return ralo_runtime::json::to_compact(anthropic::build_request(m, c, o));
         },
         [](const Json& b) { return number_at(b, {"max_tokens"}); }},
        {"openai-completions",
         [](const auto& m, const auto& c, const auto& o) {
             return openai_completions::request_text(m, c, o, openai_completions::detect_compat(m));
         },
         [](const Json& b) { return number_at(b, {"max_tokens"}); }},
        {"openai-completions (official)",
         [](const auto& m, const auto& c, const auto& o) {
             // The model arrives as const, so a copy is turned into the official service. That
             // switches the limit to another field, max_completion_tokens, which this row reads.
             auto official = m;
             official.provider = "openai";
             official.base_url = "https://api.openai.com/v1";
             return openai_completions::request_text(official, c, o, openai_completions::detect_compat(official));
         },
         [](const Json& b) { return number_at(b, {"max_completion_tokens"}); }},
        {"openai-responses",
         [](const auto& m, const auto& c, const auto& o) {
             return ralo_runtime::json::to_compact(openai_responses::build_request(m, c, o));
         },
         [](const Json& b) { return number_at(b, {"max_output_tokens"}); }},
        {"google-generative-ai",
         [](const auto& m, const auto& c, const auto& o) {
             return ralo_runtime::json::to_compact(google::build_request(m, c, o));
         },
         [](const Json& b) { return number_at(b, {"generationConfig", "maxOutputTokens"}); }},
        {"bedrock-converse-stream",
         [](const auto& m, const auto& c, const auto& o) {
             return ralo_runtime::json::to_compact(bedrock::request_body(m, c, o));
         },
         [](const Json& b) { return number_at(b, {"inferenceConfig", "maxTokens"}); }},
        {"vesk-messages",
         [](const auto& m, const auto& c, const auto& o) {
             return ralo_runtime::json::to_compact(vesk_messages::build_request(m, c, o));
         },
         // null leaves the model's own limit to the service
         [](const Json& b) {
             const auto n = number_at(b, {"options", "maxTokens"});
             // An explicit null is turned into the marker kLeftToService. A value of some other
             // wrong kind stays an empty optional, so it fails the test and is not taken for a
             // limit left to the service.
             return n || !b["options"]["maxTokens"].is_null() ? n : std::optional<std::uint64_t>(kLeftToService);
         }},
    };
    return all;
}

// A conversation of about `tokens` as services count it, in texts full
// of what JSON escapes (quotes, line feeds) and with a tool call and its
// result, as a coding session's are.
types::Context reply_room_conversation(std::uint64_t tokens) {
    types::Context c;
    c.system_prompt = "You are a coding agent.";
    c.tools.push_back(
        {"bash", "Runs a command.", Json{{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}});
    // The text is at least three bytes per token and is split evenly between the prompt and the
    // tool result. One 24-byte piece grows to 29 in JSON, as two quotes, a line feed, a tab and a
    // backslash are escaped. For 50,000 tokens, 150,000 raw bytes become about 181,000, or some
    // 45,000 tokens at four bytes each. With 0 tokens both texts are empty.
    std::string text;
    while (text.size() < tokens * 3) text += "line \"quoted\"\n\tand\\more ";
    c.messages.push_back(test_messages::user(types::UserContent(text.substr(0, tokens * 3 / 2))));
    types::ToolCall call;
    // The tool result added below carries the same id, which keeps the call answered and the
    // conversation well formed for adapters that pair the two.
    call.id = "call_1";
    call.name = "bash";
    call.arguments = Json{{"command", "cat f"}};
    c.messages.push_back(
        test_messages::assistant_of("openai-completions", "acme", {types::ContentBlock(std::move(call))}));
    c.messages.push_back(test_messages::result("call_1", {types::ContentBlock::text(text.substr(0, tokens * 3 / 2))}));
    return c;
}

TEST(ReplyRoom, EachApiAsksForTheRoomInItsOwnField) {
    struct Window {
        std::uint64_t window;
        std::uint64_t max_tokens;
    } windows[] = {{200000, 64000}, {200000, 32000}, {128000, 16384}, {8192, 4096}, {4096, 4096}, {4096, 16384}};
    for (const auto& api : reply_apis()) {
        for (const auto& w : windows) {
            // The fill levels run from an empty conversation to one that leaves too little room
            // for any useful reply, so both the full limit and the lower bound are reached.
            for (const std::uint64_t percent : {0, 25, 50, 70, 80, 95}) {
                SCOPED_TRACE(fmt::format("{} {}/{} {}%", api.api, w.window, w.max_tokens, percent));
                auto m = testing::completions_model("http://127.0.0.1:9/v1");
                m.api = api.api;
                m.context_window = w.window;
                m.max_tokens = w.max_tokens;
                const auto context = reply_room_conversation(w.window * percent / 100);
                const std::string sent = api.body(m, context, stream::StreamOptions{});
                const std::uint64_t input = sent.size() / 4;  // as the fakes of services count
                auto limit = api.limit(Json::parse(sent));
                ASSERT_TRUE(limit.has_value()) << sent.substr(0, 300);
                // A limit left to the service is checked as if the model's own had been sent, so
                // the bounds below apply to that API as well.
                if (*limit == kLeftToService) limit = w.max_tokens;
                // The floor is the smallest of the model's limit, 4096 and an eighth of the
                // window. For 200000/64000 that is 4096, for 8192/4096 it is 1024, and for
                // 4096/16384 it is 512.
                const std::uint64_t useful =
                    std::min<std::uint64_t>(w.max_tokens, std::min<std::uint64_t>(4096, w.window / 8));
                // Never more than the model's own limit nor less than a useful reply.
                EXPECT_LE(*limit, w.max_tokens);
                EXPECT_GE(*limit, useful);
                // The window bound can be required only when the input, the floor and the margin
                // fit together. In a fuller window the floor wins and input plus reply may pass
                // the window, so the check is skipped.
                if (input + useful + estimate_margin(m, input) <= w.window) {
                    // A service that counts the reply against the window takes it.
                    EXPECT_LE(input + *limit, w.window) << "input " << input;
                    // The whole of the model's limit when it fits by the
                    // engine's guess, which counts this text's quotes and
                    // escapes as a tokenizer does, above bytes / 4.
                    const std::uint64_t guessed = estimate_request_tokens(context);
                    // The engine's estimate must not fall below bytes / 4, or a request would be
                    // given more reply than such a service has room for.
                    EXPECT_GE(guessed, input);
                    // Reading the full limit as required takes a second condition, based on the
                    // engine's higher estimate. Between the two conditions a lowered limit is
                    // correct, and only the window bound applies.
                    if (guessed + w.max_tokens + estimate_margin(m, guessed) <= w.window) {
                        EXPECT_EQ(*limit, w.max_tokens) << "input " << input;
                    }
                }
            }
        }
    }
}

TEST(ReplyRoom, TheCallersLimitAndAnUnknownWindow) {
    auto m = testing::completions_model("http://127.0.0.1:9/v1");
    m.context_window = 8192;
    m.max_tokens = 8192;
    // A caller's own limit is kept when it fits, lowered when it does not.
    EXPECT_EQ(reply_token_limit(m, 100, 1000), 100u);
    // The caller asks for 8000, but an input of 1000 leaves 8192 - 1000 less the margin, so the
    // limit is lowered to exactly that.
    EXPECT_EQ(reply_token_limit(m, 8000, 1000), 8192u - 1000u - estimate_margin(m, 1000));
    // Below a useful reply only when asked for less.
    EXPECT_EQ(reply_token_limit(m, std::nullopt, 8192), 1024u);
    EXPECT_EQ(reply_token_limit(m, 300, 8192), 300u);
    // A window of 0 is unknown: nothing is lowered.
    m.context_window = 0;
    // Even an input of a million tokens leaves the model's 8192 as it is. max_input_tokens reports
    // 0 for such a model, so its callers have to read 0 as unknown and not as no room.
    EXPECT_EQ(reply_token_limit(m, std::nullopt, 1000000), 8192u);
    EXPECT_EQ(max_input_tokens(m), 0u);
}

// The estimate grows with what a body carries besides the texts' bytes.
TEST(ReplyRoom, TheEstimateCountsEscapesFieldsAndImagesAsABodyDoes) {
    types::Context plain;
    plain.messages.push_back(test_messages::user(types::UserContent(std::string(4000, 'x'))));
    types::Context escaped;
    escaped.messages.push_back(test_messages::user(types::UserContent(std::string(4000, '\n'))));
    // 4000 plain letters are 4000 bytes, or 1000 tokens at four bytes each. The 4000 line feeds
    // are written as two characters apiece, which makes 8000 bytes and 2000 tokens.
    EXPECT_GE(estimate_request_tokens(plain), 1000u);
    EXPECT_GE(estimate_request_tokens(escaped), 2000u);
    types::Context many;
    // The texts add up to just 100 bytes; the bound of 12 tokens a message comes from the field
    // names and brackets around them. Without that share, a conversation of many short messages
    // would be badly underestimated.
    for (int i = 0; i < 100; ++i) many.messages.push_back(test_messages::user(types::UserContent("x")));
    EXPECT_GE(estimate_request_tokens(many), 100u * 12);
    types::Context image;
    image.messages.push_back(test_messages::user(types::UserContent(
        std::vector<types::ContentBlock>{types::ContentBlock::image(std::string(1000000, 'A'), "image/png")})));
    // By its length the image data would count as 250,000 tokens and squeeze the reply for no
    // reason, so an image must not be counted by its encoded bytes.
    EXPECT_LT(estimate_request_tokens(image), 1000u);
}


// Whatever the reply limit a request is sent with (the caller's, the
// model's, or one lowered to the room a nearly full window leaves), a
// thinking budget stays at least 1,024 under it, so the service takes it
// and an answer follows the thinking; a limit that cannot hold the least
// budget and an answer goes without thinking.
TEST(ThinkingBudget, StaysBelowTheReplyLimitSentOnEveryBudgetedApi) {
    // For the Google row thinking is null, because its setting lies inside generationConfig. That
    // object also holds the reply limit, so its mere presence says nothing about thinking, and the
    // test looks one level deeper.
    struct BudgetApi {
        const char* api;
        const char* model_id;
        std::initializer_list<const char*> budget;  // where the body holds the budget
        const char* thinking;                       // the member whose presence means thinking on
    };
    const BudgetApi apis[] = {
        {"anthropic-messages", "claude-x", {"thinking", "budget_tokens"}, "thinking"},
        {"bedrock-converse-stream", "anthropic.claude-x", {"additionalModelRequestFields", "thinking", "budget_tokens"},
         "additionalModelRequestFields"},
        {"google-generative-ai", "gemini-2.5-pro", {"generationConfig", "thinkingConfig", "thinkingBudget"}, nullptr},
    };
    using types::ThinkingLevel;
    const ThinkingLevel levels[] = {ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium,
                                    ThinkingLevel::High, ThinkingLevel::XHigh, ThinkingLevel::Max};
    // A window of 0 is unknown, so in those rows the limit is the model's or the caller's own.
    // 2047 and 2048 stand on either side of the point where a budget of 1024 still leaves 1024 for
    // the answer. The rows with a window bring in limits lowered by the conversation's size.
    struct Limits {
        std::uint64_t window;
        std::uint64_t model_max;
        std::optional<std::uint64_t> asked;
    } limits[] = {{0, 1024, std::nullopt},   {0, 2047, std::nullopt},   {0, 2048, std::nullopt},
                  {0, 8192, 100},            {0, 8192, 2049},           {200000, 64000, std::nullopt},
                  {8192, 4096, std::nullopt}, {8192, 1024, std::nullopt}, {16384, 8192, std::nullopt}};
    for (const auto& api : apis) {
        // The result is dereferenced without a check for the end, so each name in apis must also
        // stand in reply_apis, letter for letter.
        const auto& build = *std::find_if(reply_apis().begin(), reply_apis().end(),
                                          [&](const ReplyApi& r) { return std::string_view(r.api) == api.api; });
        for (const auto& l : limits) {
            for (const std::uint64_t percent : {0, 50, 75, 85, 95}) {
                // With an unknown window the size comes out as 0 for any percentage, so further
                // rounds would repeat the first.
                if (l.window == 0 && percent != 0) continue;
                for (const auto level : levels) {
                    SCOPED_TRACE(fmt::format("{} window {} max {} asked {} {}% {}", api.api, l.window, l.model_max,
                                             l.asked.value_or(0), percent, level.name()));
                    auto m = testing::completions_model("http://127.0.0.1:9/v1");
                    m.api = api.api;
                    m.id = api.model_id;
                    m.reasoning = true;
                    m.context_window = l.window;
                    m.max_tokens = l.model_max;
                    stream::StreamOptions o;
                    o.thinking_level = level;
                    o.max_tokens = l.asked;
                    // One prompt, no tool loop going on: thinking is on unless
                    // the limit rules it out.
                    auto context = reply_room_conversation(l.window * percent / 100 * 2);
                    // Only the first message is kept, which holds half of the text; that is why
                    // twice the wanted size was requested. For a window of 8192 at 50 percent,
                    // 8192 tokens are asked for and the prompt keeps 12288 bytes, three for each
                    // of 4096 tokens.
                    context.messages.erase(context.messages.begin() + 1, context.messages.end());
                    const Json body = Json::parse(build.body(m, context, o));
                    const auto limit = build.limit(body);
                    ASSERT_TRUE(limit.has_value());
                    const auto budget = number_at(body, api.budget);
                    // This answer depends on the model and the level alone, not on the reply
                    // limit, so it stays true in the rounds where the limit rules thinking out.
                    EXPECT_EQ(sends_thinking_budget(m, level), true);
                    // When the limit is too small the whole thinking member has to be absent, not
                    // just its budget: a member left behind would still ask the service to think.
                    if (*limit < kLeastThinkingReply) {
                        EXPECT_FALSE(budget.has_value()) << "budget " << budget.value_or(0) << " limit " << *limit;
                        const bool thinking = api.thinking ? body.contains(api.thinking)
                                                           : body["generationConfig"].contains("thinkingConfig");
                        EXPECT_FALSE(thinking) << body.dump();
                        continue;
                    }
                    ASSERT_TRUE(budget.has_value()) << "limit " << *limit;
                    EXPECT_GE(*budget, kLeastThinkingBudget);
                    // The difference checked next is unsigned, so a budget above the limit would
                    // wrap to a huge number and pass. This comparison is what catches that case.
                    EXPECT_LT(*budget, *limit);
                    EXPECT_GE(*limit - *budget, kLeastThinkingBudget);
                }
            }
        }
    }
}

TEST(ThinkingBudget, EachLevelsSizeAndTheApisThatSendOne) {
    using types::ThinkingLevel;
    // A level's size is capped at the limit less 1024, and nothing is sent when that leaves under
    // 1024. Medium is 10240 when there is room, but 8192 - 1024 = 7168 under a limit of 8192, and
    // none at 1500, where 476 would remain. High at 2049 gives 1025, just above the least budget.
    struct Case {
        ThinkingLevel level;
        std::uint64_t limit;
        std::optional<std::uint64_t> budget;
    } cases[] = {
        {ThinkingLevel::Medium, 8192, 7168},   {ThinkingLevel::Medium, 64000, 10240}, {ThinkingLevel::Medium, 1500, std::nullopt},
        {ThinkingLevel::Minimal, 100, std::nullopt}, {ThinkingLevel::Minimal, 2048, 1024}, {ThinkingLevel::High, 2049, 1025},
        {ThinkingLevel::Max, 1000000, 131072}, {ThinkingLevel::XHigh, 50000, 48976},  {ThinkingLevel::Off, 8192, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(thinking_budget(c.level, c.limit), c.budget) << c.level.name() << " " << c.limit;

    // One model is changed step by step, so the order of the checks matters: each starts from the
    // fields set before it. The first has reasoning on and an API that takes an effort instead of
    // a budget.
    auto m = testing::completions_model("http://127.0.0.1:9/v1");
    m.reasoning = true;
    EXPECT_FALSE(sends_thinking_budget(m, ThinkingLevel::High));  // reasoning effort, no budget
    m.api = "google-generative-ai";
    m.id = "gemini-3-pro";
    EXPECT_FALSE(sends_thinking_budget(m, ThinkingLevel::High));  // a named level
    // The API is the same as in the check before and only the id differs, so for Google the model
    // id decides between a named level and a token budget.
    m.id = "gemini-2.5-flash";
    EXPECT_TRUE(sends_thinking_budget(m, ThinkingLevel::High));
    EXPECT_FALSE(sends_thinking_budget(m, ThinkingLevel::Off));
    m.api = "anthropic-messages";
    EXPECT_TRUE(sends_thinking_budget(m, ThinkingLevel::Low));
    // Adaptive thinking replaces the fixed budget, so the same level on the same API now sends
    // none.
    m.compat.emplace().force_adaptive_thinking = true;
    EXPECT_FALSE(sends_thinking_budget(m, ThinkingLevel::Low));
    // Turning reasoning off while the adaptive flag from above is still set shows that neither one
    // stops the budget on the Bedrock API.
    m.reasoning = false;
    m.api = "bedrock-converse-stream";
    EXPECT_TRUE(sends_thinking_budget(m, ThinkingLevel::Low));
}



}  // namespace
}  // namespace ralo_ai::api
