// What a refusal says about trying again, honoured on every adapter's
// loopback fake: the wait the service asks for ("retry-after" in seconds or
// as an HTTP date, "retry-after-ms"), a rate limit that no wait lifts, and
// a 200 answer that is not an event stream.

#include "cut_reply_adapters.hpp"
#include "retry_run.hpp"

#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ralo_sdk::service_wait_testing {

using namespace ralo_sdk::cut_reply_testing;

// The HTTP date of the Unix second `at`.
std::string http_date_of(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return out;
}

ralo_coding::settings::RetrySettings waits_of(std::uint64_t base_ms) {
    auto retry = quick_retries();
    retry.base_delay_ms = base_ms;
    retry.max_agent_delay_ms = 60000;
    return retry;
}

// The wait before the retry is the longer of the backoff (100 ms here) and
// the service's ask; an ask beyond maxAgentDelayMs (60 s) ends the run at
// once with the service's words and the wait it asked for.
//
// A date names a moment, not a length: the wait depends on when the answer
// was read, which a loaded machine may put seconds after the date was
// written. So a date is held to what it promises, on the clock the adapters
// read (the system clock in Unix milliseconds): the retry, which leaves no
// earlier than the moment the wait was asked for plus the wait, does not
// leave before the named second, and the wait is no longer than from the
// writing of the date to that second. Both bounds come from the whole
// second the date names, not from "40 s on", which it rounds.
TEST(ServiceWait, TheRetryWaitsAsLongAsTheRefusalAsks) {
    struct Hint {
        const char* name;
        const char* header;  // none: no hint
        std::string value;   // none for a date, which each row writes as it runs
        std::uint64_t least;  // the wait asked of the retry loop, in ms
        std::uint64_t most;
        bool retried = true;
        bool date = false;  // the header is the HTTP date 40 s on
    };
    const std::vector<Hint> hints = {
        {"seconds", "retry-after", "3", 3000, 3000},
        {"HTTP date", "retry-after", "", 0, 0, true, true},
        {"milliseconds", "retry-after-ms", "2500", 2500, 2500},
        {"absent", nullptr, "", 100, 100},
        {"beyond the bound", "retry-after", "120", 0, 0, false},
    };
    for (const auto& adapter : every_adapter()) {
        std::vector<int> statuses = {429, 503};
        if (std::string(adapter.api) == "anthropic-messages") statuses.push_back(529);
        for (const int status : statuses) {
            for (const auto& hint : hints) {
                SCOPED_TRACE(fmt::format("{}, HTTP {}, {}", adapter.name, status, hint.name));
                auto refusal = ralo_test::Reply::text(status, "slow down please");
                const std::int64_t written_ms = ralo_ai::types::now_millis();
                const std::int64_t named_ms = (written_ms / 1000 + 40) * 1000;
                if (hint.header) refusal.header(hint.header, hint.date ? http_date_of(named_ms / 1000) : hint.value);
                const auto out = prompt_through(adapter, std::move(refusal), waits_of(100));
                if (!hint.retried) {
                    const std::string text = expect_failed_once(out);
                    EXPECT_NE(text.find("slow down please"), std::string::npos) << text;
                    EXPECT_NE(text.find("(retry-after: 120s)"), std::string::npos) << text;
                    EXPECT_TRUE(out.waits.empty());
                    continue;
                }
                expect_finished_after(out, 2);
                ASSERT_EQ(out.waits.size(), 1u);
                ASSERT_EQ(out.asked_at_ms.size(), 1u);
                if (hint.date) {
                    const auto wait = static_cast<std::int64_t>(out.waits[0]);
                    EXPECT_GE(out.asked_at_ms[0] + wait, named_ms) << "the retry leaves before the date";
                    EXPECT_LE(wait, named_ms - written_ms) << "the wait outlasts the date";
                    continue;
                }
                EXPECT_GE(out.waits[0], hint.least);
                EXPECT_LE(out.waits[0], hint.most);
            }
        }
    }
}

// Each retry waits for the longer of its own backoff and the ask.
TEST(ServiceWait, ABackoffLongerThanTheAskWins) {
    const auto& adapter = kAdapters[0];
    auto refusal = ralo_test::Reply::text(429, "slow down").header("retry-after-ms", "20");
    const auto out = prompt_through(adapter, std::move(refusal), waits_of(500));
    expect_finished_after(out, 2);
    EXPECT_EQ(out.waits, std::vector<std::uint64_t>{500});
}

// A 429 that no wait lifts, in each service's words.
struct Lasting {
    const char* name;
    const char* message;  // the service's message
    const char* code;     // the code its error object carries in a stream
};
constexpr Lasting kLasting[] = {
    {"spent balance", "You exceeded your current quota, please check your plan and billing details.",
     "insufficient_quota"},
    {"request beyond the per-minute limit",
     "Request too large for gpt-4o in organization org-abc on tokens per min (TPM): Limit 30000, Requested 50000. The "
     "input or output tokens must be reduced in order to run successfully.",
     "rate_limit_exceeded"},
    {"free-tier quota of 0",
     "You exceeded your current quota, please check your plan and billing details.\n* Quota exceeded for metric: "
     "generativelanguage.googleapis.com/generate_content_free_tier_requests, limit: 0, model: gemini-2.5-pro\nPlease "
     "retry in 34.5s.",
     "429"},
};
constexpr const char* kPassingLimit =
    "Rate limit reached for gpt-4o in organization org-abc on tokens per min (TPM): Limit 30000, Used 29000, Requested "
    "2000. Please try again in 20ms.";

// Each API's rate-limit error inside an accepted stream, with `code` where
// its error object has one.
std::string rate_limit_in_stream(const Adapter& a, const std::string& message, const std::string& code) {
    const std::string api = a.api;
    const std::string m = quoted(message);
    const std::string c = code == "429" ? "429" : quoted(code);
    if (api == "openai-completions" || api.starts_with("google")) {
        return sse(R"({"error":{"code":)" + c + R"(,"type":)" + quoted(code) + R"(,"message":)" + m +
                   R"(,"status":"RESOURCE_EXHAUSTED"}})");
    }
    if (api == "anthropic-messages") {
        const std::string type = code == "insufficient_quota" ? code : "rate_limit_error";
        return named_sse("error", R"({"type":"error","error":{"type":)" + quoted(type) + R"(,"message":)" + m + "}}");
    }
    if (api == "openai-responses") {
        return sse(R"({"type":"error","code":)" + quoted(code == "429" ? "rate_limit_exceeded" : code) +
                   R"(,"message":)" + m + "}");
    }
    if (api == "azure-openai-responses") {
        return sse(R"({"type":"response.failed","response":{"id":"r1","status":"failed","error":{"code":)" +
                   quoted(code == "429" ? "rate_limit_exceeded" : code) + R"(,"message":)" + m + "}}}");
    }
    if (api == "bedrock-converse-stream") {
        return ralo_ai::aws::encode_event_message(
            {{":message-type", "exception"}, {":exception-type", "throttlingException"}},
            ralo_runtime::json::to_compact(ralo_runtime::json::Value{{"message", message + " (" + code + ")"}}));
    }
    return vesk_error(message + " (" + code + ")");  // the gateway's errors carry a text only
}

TEST(ServiceWait, RateLimitsThatNoWaitLiftsAreFinalAtOnce) {
    for (const auto& adapter : every_adapter()) {
        for (const auto& lasting : kLasting) {
            {
                SCOPED_TRACE(fmt::format("{}, HTTP 429, {}", adapter.name, lasting.name));
                const std::string body = ralo_runtime::json::to_compact(ralo_runtime::json::Value{
                    {"error", {{"message", lasting.message}, {"type", lasting.code}, {"code", lasting.code}}}});
                const auto out = prompt_through(adapter, ralo_test::Reply::json(429, body), true);
                const std::string text = expect_failed_once(out);
                EXPECT_NE(text.find(std::string(lasting.message).substr(0, 30)), std::string::npos) << text;
            }
            {
                SCOPED_TRACE(fmt::format("{}, in the stream, {}", adapter.name, lasting.name));
                auto reply = head(adapter);
                reply.chunked().chunk(adapter.cut_text() + rate_limit_in_stream(adapter, lasting.message, lasting.code));
                const std::string text = expect_failed_once(prompt_through(adapter, std::move(reply), true));
                EXPECT_NE(text.find(std::string(lasting.message).substr(0, 30)), std::string::npos) << text;
            }
        }
        {
            SCOPED_TRACE(fmt::format("{}, HTTP 429, passing", adapter.name));
            const std::string body = ralo_runtime::json::to_compact(ralo_runtime::json::Value{
                {"error", {{"message", kPassingLimit}, {"type", "tokens"}, {"code", "rate_limit_exceeded"}}}});
            expect_finished_after(prompt_through(adapter, ralo_test::Reply::json(429, body), true), 2);
        }
        {
            SCOPED_TRACE(fmt::format("{}, in the stream, passing", adapter.name));
            auto reply = head(adapter);
            reply.chunked().chunk(adapter.cut_text() + rate_limit_in_stream(adapter, kPassingLimit, "429"));
            expect_finished_after(prompt_through(adapter, std::move(reply), true), 2);
        }
    }
}

// Bedrock's documented refusals reach the user as the exception's name and
// message; the ones that ask the caller to try again are retried.
TEST(BedrockRefusals, TheServiceNamesItsRefusalAndWhetherItPasses) {
    const Adapter& bedrock = kAdapters[3];
    ASSERT_EQ(std::string(bedrock.api), "bedrock-converse-stream");
    struct Refusal {
        int status;
        const char* name;
        const char* message;
        bool retried;
    };
    constexpr Refusal kHttp[] = {
        {400, "ValidationException", "The provided model identifier is invalid.", false},
        {403, "AccessDeniedException", "You don't have access to the model with the specified model ID.", false},
        {404, "ResourceNotFoundException", "Model not found.", false},
        {429, "ThrottlingException", "Too many tokens, please wait before trying again.", true},
        {503, "ServiceUnavailableException", "Bedrock is unable to process your request.", true},
        {500, "InternalServerException", "The server encountered an internal error.", true},
        {408, "ModelTimeoutException", "Model has timed out in processing the request.", true},
        {429, "ModelNotReadyException", "Model is not ready to serve inference requests.", true},
        {424, "ModelErrorException", "The model failed to process the request.", true},
    };
    for (const auto& r : kHttp) {
        for (const bool in_header : {true, false}) {
            SCOPED_TRACE(fmt::format("HTTP {} {}{}", r.status, r.name, in_header ? "" : ", named in the body"));
            ralo_runtime::json::Value body{{"message", r.message}};
            auto reply = ralo_test::Reply(r.status).header("content-type", "application/json");
            if (in_header) {
                reply.header("x-amzn-ErrorType", std::string(r.name) + ":http://internal.amazon.com/coral/com.amazon.bedrock/");
            } else {
                body["__type"] = std::string("com.amazon.bedrock.v20230430#") + r.name;
            }
            reply.chunk(ralo_runtime::json::to_compact(body));
            const auto out = prompt_through(bedrock, std::move(reply), true);
            if (r.retried) {
                expect_finished_after(out, 2);
                ASSERT_FALSE(out.messages.empty());
            } else {
                EXPECT_EQ(expect_failed_once(out), fmt::format("Bedrock request failed: {}: {}", r.name, r.message));
            }
        }
    }
    struct InStream {
        const char* name;
        bool retried;
    };
    constexpr InStream kStream[] = {
        {"throttlingException", true},        {"serviceUnavailableException", true},
        {"internalServerException", true},    {"modelStreamErrorException", true},
        {"validationException", false},
    };
    for (const auto& e : kStream) {
        SCOPED_TRACE(fmt::format("in the stream, {}", e.name));
        auto reply = head(bedrock);
        reply.chunked().chunk(bedrock.cut_text() +
                              ralo_ai::aws::encode_event_message({{":message-type", "exception"}, {":exception-type", e.name}},
                                                                 R"({"message":"The words of the service."})"));
        const auto out = prompt_through(bedrock, std::move(reply), true);
        if (e.retried) {
            expect_finished_after(out, 2);
        } else {
            EXPECT_EQ(expect_failed_once(out),
                      fmt::format("Bedrock stream failed: {}: The words of the service.", e.name));
        }
    }
}

// A 200 answer that is not an event stream is final at once, naming what
// came and from where. One that declared the stream and sent nothing was
// cut short: it is retried as any cut stream is.
TEST(NotAStream, A200AnswerThatIsNotAnEventStreamIsFinalAtOnce) {
    struct Answer {
        const char* name;
        const char* content_type;  // none: the adapter's own
        std::string body;
        const char* named;  // what the error names
    };
    const std::vector<Answer> answers = {
        {"HTML", "text/html; charset=utf-8", "<!doctype html><html><body>Welcome</body></html>",
         R"(content type "text/html; charset=utf-8")"},
        {"JSON", "application/json", R"({"id":"x","choices":[]})", R"(content type "application/json")"},
        {"empty, no content type", "", "", "an empty body"},
    };
    for (const auto& adapter : every_adapter()) {
        for (const auto& answer : answers) {
            SCOPED_TRACE(fmt::format("{}, {}", adapter.name, answer.name));
            ralo_test::Reply reply(200);
            if (answer.content_type == nullptr) {
                reply = head(adapter);
            } else if (*answer.content_type != '\0') {
                reply.header("content-type", answer.content_type);
            }
            reply.chunk(answer.body);
            const auto out = prompt_through(adapter, std::move(reply), true);
            const std::string text = expect_failed_once(out);
            EXPECT_NE(text.find(answer.named), std::string::npos) << text;
            EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
            EXPECT_NE(text.find("check the base URL"), std::string::npos) << text;
        }
        SCOPED_TRACE(fmt::format("{}, empty under the stream's own content type", adapter.name));
        auto empty = head(adapter);
        empty.chunk("");
        expect_finished_after(prompt_through(adapter, std::move(empty), true), 2);
    }
}

}  // namespace ralo_sdk::service_wait_testing
