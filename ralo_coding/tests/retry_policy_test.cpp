#include "ralo_coding/turn/retry_policy.hpp"
#include "ralo_coding/turn/prompt_attempts.hpp"

#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/session/manager.hpp"

#include "ralo_ai/api/reply_room.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ralo_coding::retry_policy_testing {

using namespace ralo_coding::session_runner;
using ralo_agent::message::AgentMessage;

TEST(TransientErrors, Table) {
    struct Case {
        const char* text;
        bool transient;
    } cases[] = {
        {"529 overloaded_error", true},
        {"Error: 529", false},
        {"HTTP 429 Too Many Requests", true},
        {"upstream status 5030", true},
        {"status code 520", true},
        {"Request aborted", false},
        {R"(rate limit {"error": {"isRetryable": false}})", false},
        {R"(rate limit {"error": {"isRetryable": true}})", true},
        {R"(rate limit {"a": 1} {"isRetryable": false})", true},  // only the first "{" is tried
        {R"(timeout {"details": [{"debug": {"details": {"isRetryable": false}}}]})", false},
        {"subscription_sharing_usage_limit_exceeded status: 429", false},
        {"Connection Reset by peer", true},
        {"bad request", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient(c.text), c.transient) << c.text;
}

// An error text that carries no code (a gateway's error inside its stream)
// passes when it names a fault of the server, an overload, unavailability,
// a rate limit, exhausted resources, an expired deadline, a lost upstream
// or 429/5xx, or asks for the same request again, as an answer with that
// status would; an error
// about the request itself, a 4xx other than 429 named as a status
// included, stays final.
TEST(TransientErrors, ServerFaultsUnavailabilityAndRateLimitsByTheirWords) {
    struct Case {
        const char* text;
        bool transient;
    } cases[] = {
        {"Internal server error", true},
        {"Service Unavailable", true},
        {"Too many requests", true},
        {"upstream returned 503", true},
        {"upstream returned 429", true},
        {"upstream returned 501", true},
        {"HTTP 529 <unknown status code>: busy", true},
        {"error code: 502", true},
        {"Bad Gateway", true},
        {"The server had an error while processing your request.", true},
        {"Internal error encountered.", true},
        {"The service is temporarily unavailable", true},
        {"rate_limit_exceeded", true},
        {"Overloaded", true},
        // Real services' words for exhausted resources, an expired deadline,
        // a lost upstream, a failed provider behind a router, and a plain
        // ask for the same request again.
        {"Resource has been exhausted (e.g. check quota).", true},
        {"RESOURCE_EXHAUSTED", true},
        {"Deadline expired before operation could complete.", true},
        {"upstream connect error or disconnect/reset before headers. reset reason: connection termination", true},
        {"no healthy upstream", true},
        {"Provider returned error", true},
        {"An error occurred while processing your request. You can retry your request, or contact us through our "
         "help center at help.openai.com if the error persists.",
         true},
        {"Something went wrong on our side; please try again later.", true},
        // Request errors.
        {"upstream returned 400", false},
        {"upstream returned 401", false},
        {"HTTP 400 Bad Request: invalid_request_error: prompt is too long: 250503 tokens > 200000 maximum", false},
        {"HTTP 401 Unauthorized: invalid x-api-key", false},
        {"HTTP 404 Not Found: model not found", false},
        {"HTTP 413 Payload Too Large", false},
        {"This model's maximum context length is exceeded.", false},
        {"max_tokens: 5030 > 4096, which is the maximum allowed", false},
        {"Invalid request: messages: text content blocks must be non-empty", false},
        {"Your credit balance is too low", false},
        {"Error: 529", false},
        {"Your request was rejected as a result of our safety system.", false},
        {"Incorrect API key provided: sk-1.", false},
        // "retry" in another sense: denied, or for a changed request.
        {"Incorrect API key provided. Do not retry your request until the key is fixed.", false},
        {"You cannot retry the request: it is malformed.", false},
        {"Please modify your prompt and retry.", false},
        {"Please retry your request with a smaller max_tokens.", false},
        {"Invalid value for 'max_retries': must be a positive integer", false},
        {"Your monthly quota resets on the 1st; the resource budget is used up", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient(c.text), c.transient) << c.text;
}

// A failed reply its adapter marked transient (cut short, or 429/5xx) is
// retried whatever its text says, unless the text itself rules a retry
// out; an unmarked reply is judged by its text alone.
TEST(TransientErrors, MarkedReplies) {
    struct Case {
        const char* text;
        bool marked;
        bool transient;
    } cases[] = {
        {"Bedrock request failed: service error", true, true},
        {"Bedrock request failed: service error", false, false},
        {"Messages stream ended before message_stop", true, true},
        {"HTTP 429 Too Many Requests", false, true},
        {R"(HTTP 503 Service Unavailable: {"error": {"isRetryable": false}})", true, false},
        {"HTTP 429: subscription_sharing_usage_limit_exceeded", true, false},
    };
    for (const auto& c : cases) {
        auto reply = ralo_ai::types::AssistantMessage::empty("api", "provider", "model");
        reply.stop_reason = ralo_ai::types::StopReason::Error;
        reply.error_message = c.text;
        reply.transient_failure = c.marked;
        EXPECT_EQ(is_transient(reply), c.transient) << c.text << (c.marked ? " (marked)" : "");
    }
}

// A 429 that no wait lifts is final, however its adapter marked it: a spent
// balance, one request beyond the per-minute token limit, a quota of 0. The
// same services' passing 429s stay transient.
TEST(TransientErrors, RateLimitsThatNoWaitLifts) {
    struct Case {
        const char* text;
        bool transient;
    } cases[] = {
        {R"(HTTP 429 Too Many Requests: {"error":{"message":"You exceeded your current quota, please check your plan )"
         R"(and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})",
         false},
        {"Request too large for gpt-4o in organization org-abc on tokens per min (TPM): Limit 30000, Requested 50000. "
         "The input or output tokens must be reduced in order to run successfully.",
         false},
        {R"(HTTP 429 Too Many Requests: {"error":{"code":429,"message":"You exceeded your current quota, please check )"
         R"(your plan and billing details.\n* Quota exceeded for metric: generativelanguage.googleapis.com/)"
         R"(generate_content_free_tier_requests, limit: 0, model: gemini-2.5-pro\nPlease retry in 34.5s.",)"
         R"("status":"RESOURCE_EXHAUSTED"}})",
         false},
        {"Quota exceeded for metric: x_free_tier_input_token_count, limit: 0", false},
        // passing
        {"Rate limit reached for gpt-4o in organization org-abc on tokens per min (TPM): Limit 30000, Used 29000, "
         "Requested 2000. Please try again in 2s.",
         true},
        {R"(HTTP 429 Too Many Requests: {"error":{"code":429,"message":"You exceeded your current quota, please check )"
         R"(your plan and billing details.\n* Quota exceeded for metric: generativelanguage.googleapis.com/)"
         R"(generate_content_paid_tier_requests, limit: 25, model: gemini-2.5-pro\nPlease retry in 34.5s.",)"
         R"("status":"RESOURCE_EXHAUSTED"}})",
         true},
        {"Quota exceeded for metric: requests, limit: 0.5 per second", true},
        {"Quota exceeded for metric: requests, limit: 05", true},
        {"Request too large for the proxy", true},
    };
    for (const auto& c : cases) {
        auto reply = ralo_ai::types::AssistantMessage::empty("api", "provider", "model");
        reply.stop_reason = ralo_ai::types::StopReason::Error;
        reply.error_message = c.text;
        reply.transient_failure = true;  // as the adapters mark a 429
        EXPECT_EQ(is_transient(reply), c.transient) << c.text;
    }
}

// The wait before a retry is the longer of the backoff and the service's
// ask, within maxAgentDelayMs; an ask beyond it ends the run instead.
// Each service's refusal of a request longer than the window, as its
// adapter reports it, and errors that only look alike.
TEST(ContextOverflow, EachServiceRefusalInItsOwnWords) {
    struct Case {
        const char* text;
        bool overflow;
    } cases[] = {
        {"HTTP 400 Bad Request: {\"error\":{\"message\":\"This model's maximum context length is 20000 tokens. However, "
         "your messages resulted in 23345 tokens. Please reduce the length of the messages.\",\"type\":"
         "\"invalid_request_error\",\"param\":\"messages\",\"code\":\"context_length_exceeded\"}}",
         true},
        {"Your input exceeds the context window of this model. Please adjust your input and try again.", true},
        {"context_length_exceeded", true},
        {"HTTP 400 Bad Request: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
         "\"prompt is too long: 23345 tokens > 20000 maximum\"}}",
         true},
        {"input length and `max_tokens` exceed context limit: 190000 + 16384 > 200000", true},
        {"HTTP 400 Bad Request: {\"error\":{\"code\":400,\"message\":\"The input token count (23345) exceeds the "
         "maximum number of tokens allowed (20000).\",\"status\":\"INVALID_ARGUMENT\"}}",
         true},
        {"ValidationException: Input is too long for requested model.", true},
        {"ValidationException: Too many input tokens. Max input tokens: 20000, request input token count: 23345", true},
        {"the request exceeds the available context size, try increasing it", true},
        {"HTTP 400 Bad Request: invalid_request_error: prompt is too long: 250503 tokens > 200000 maximum", true},
        // xAI
        {"HTTP 400 Bad Request: {\"code\":\"Client specified an invalid argument\",\"error\":\"This model's maximum "
         "prompt length is 131072 but the request contains 136973 tokens.\"}",
         true},
        // LM Studio
        {"HTTP 400 Bad Request: {\"error\":\"Trying to keep the first 15857 tokens when context the overflows. However, "
         "the model is loaded with context length of only 4096 tokens, which is not enough. Try to load the model "
         "with a larger context length, or provide a shorter input\"}",
         true},
        // llama.cpp and LM Studio, with a server error's status
        {"HTTP 500 Internal Server Error: {\"error\":{\"code\":500,\"message\":\"Context size has been exceeded.\","
         "\"type\":\"server_error\"}}",
         true},
        {"Context size has been exceeded.", true},
        // the engine's own, for a request it does not send
        {"The request is larger than the model's context window: about 140000 tokens, and a/b holds 128000.", true},
        // Not a refusal for length.
        {"The prompt is larger than the model's context window: about 9000 tokens with the system prompt and tools", false},
        {"Request too large for gpt-4o on tokens per min (TPM): Limit 30000, Requested 50000.", false},
        {"max_tokens: 5030 > 4096, which is the maximum allowed", false},
        {"HTTP 413 Payload Too Large", false},
        {"Request contains an invalid argument.", false},
        {"ValidationException: m", false},
        {"Overloaded", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
        // A refusal for length is never waited out, whatever status it
        // came with: the same request fails the same way again.
        if (c.overflow) {
            EXPECT_FALSE(is_transient(c.text)) << c.text;
            ralo_ai::types::AssistantMessage reply;
            reply.stop_reason = ralo_ai::types::StopReason::Error;
            reply.error_message = c.text;
            reply.transient_failure = true;
            EXPECT_FALSE(is_transient(reply)) << c.text;
        }
    }
}

// Each service's refusal for length, with the counts it states.
TEST(ContextOverflow, EachRefusalsStatedCounts) {
    struct Case {
        const char* text;
        std::optional<StatedCounts> counts;
    } cases[] = {
        {"input length and `max_tokens` exceed context limit: 5088 + 4096 > 8192, decrease input length or "
         "`max_tokens` and try again",
         StatedCounts{5088, 4096, 8192}},
        {"HTTP 400 Bad Request: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"prompt "
         "is too long: 49671 tokens > 32768 maximum\"}}",
         StatedCounts{49671, std::nullopt, 32768}},
        {"This model's maximum context length is 8192 tokens. However, you requested 9184 tokens (5088 in the "
         "messages, 4096 in the completion). Please reduce the length of the messages or completion.",
         StatedCounts{5088, 4096, 8192}},
        {"HTTP 400 Bad Request: {\"error\":{\"message\":\"This model's maximum context length is 128000 tokens. However, "
         "your messages resulted in 130456 tokens. Please reduce the length of the messages.\",\"code\":"
         "\"context_length_exceeded\"}}",
         StatedCounts{130456, std::nullopt, 128000}},
        {"HTTP 400 Bad Request: {\"code\":\"Client specified an invalid argument\",\"error\":\"This model's maximum "
         "prompt length is 131072 but the request contains 136973 tokens.\"}",
         StatedCounts{136973, std::nullopt, 131072}},
        {"HTTP 400 Bad Request: {\"error\":{\"code\":400,\"message\":\"the request exceeds the available context size, "
         "try increasing it\",\"type\":\"exceed_context_size_error\",\"n_prompt_tokens\":5088,\"n_ctx\":4096}}",
         StatedCounts{5088, std::nullopt, 4096}},
        {"HTTP 400 Bad Request: {\"error\":{\"code\":400,\"message\":\"The input token count (23345) exceeds the "
         "maximum number of tokens allowed (20000).\",\"status\":\"INVALID_ARGUMENT\"}}",
         StatedCounts{23345, std::nullopt, 20000}},
        {"ValidationException: Too many input tokens. Max input tokens: 20000, request input token count: 23345",
         StatedCounts{23345, std::nullopt, 20000}},
        {"Trying to keep the first 15857 tokens when context the overflows. However, the model is loaded with context "
         "length of only 4096 tokens, which is not enough.",
         StatedCounts{15857, std::nullopt, 4096}},
        // No count stated, or no refusal for length.
        {"ValidationException: Input is too long for requested model.", std::nullopt},
        {"Context size has been exceeded.", std::nullopt},
        {"max_tokens: 5030 > 4096, which is the maximum allowed", std::nullopt},
        {"Request too large for gpt-4o on tokens per min (TPM): Limit 30000, Requested 50000.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stated_counts(c.text), c.counts) << c.text;
}

TEST(RetryWait, TheLongerOfBackoffAndAskWithinTheBound) {
    settings::RetrySettings retry;
    retry.base_delay_ms = 2000;
    retry.max_agent_delay_ms = 60000;
    struct Case {
        std::uint32_t n;
        std::optional<std::uint64_t> asked;
        std::optional<std::uint64_t> wait;
    } cases[] = {
        {0, std::nullopt, 2000},  {2, std::nullopt, 8000}, {10, std::nullopt, 60000}, {0, 0, 2000},
        {0, 1500, 2000},          {0, 20000, 20000},       {3, 20000, 20000},         {3, 10000, 16000},
        {0, 60000, 60000},        {0, 60001, std::nullopt}, {10, 120000, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_wait_ms(retry, c.n, c.asked), c.wait) << c.n << " " << c.asked.value_or(0);
    }
}

TEST(CompactionThreshold, WindowReserveOverridesAndAbort) {
    ralo_ai::model::Model model;
    model.provider = "openai";
    model.id = "gpt-5";
    model.context_window = 200000;
    const auto context = [](std::uint64_t tokens) {
        return std::vector<AgentMessage>{AgentMessage::user(std::string(tokens * 4, 'x'), 0)};
    };
    settings::Settings s;
    EXPECT_FALSE(auto_compaction_needed(s, context(183616), model, false));
    EXPECT_TRUE(auto_compaction_needed(s, context(183617), model, false));
    EXPECT_FALSE(auto_compaction_needed(s, context(183617), model, true));
    s.compaction.model_overrides["openai/gpt-5"].reserve_tokens = 50000;
    EXPECT_FALSE(auto_compaction_needed(s, context(150000), model, false));
    EXPECT_TRUE(auto_compaction_needed(s, context(150001), model, false));
    // A reserve takes at most a quarter of the window.
    s.compaction.model_overrides["openai/gpt-5"].reserve_tokens = 300000;
    EXPECT_FALSE(auto_compaction_needed(s, context(150000), model, false));
    EXPECT_TRUE(auto_compaction_needed(s, context(150001), model, false));
    s.compaction.enabled = false;
    EXPECT_FALSE(auto_compaction_needed(s, context(190000), model, false));
}

// The budget of a context leaves the reply room before it is spent: in a
// window at or below the reserve it is most of the window, not 0, and at
// the budget a request still leaves the model a useful reply (what a
// service that counts the reply against the window accepts).
TEST(CompactionThreshold, EveryWindowKeepsRoomForAReplyAndMostOfItself) {
    struct Case {
        std::uint64_t window;
        std::uint64_t max_tokens;
        std::uint64_t budget;
    } cases[] = {
        {200000, 64000, 183616}, {200000, 32000, 183616}, {128000, 16384, 111616}, {32768, 16384, 24576},
        {16384, 4096, 12288},    {8192, 4096, 6144},      {4096, 4096, 3072},      {4096, 16384, 3072},
        {2048, 2048, 1536},
    };
    settings::Settings s;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.max_tokens));
        ralo_ai::model::Model model;
        model.provider = "p";
        model.id = "m";
        model.context_window = c.window;
        model.max_tokens = c.max_tokens;
        const std::uint64_t budget = context_token_budget(s, model);
        EXPECT_EQ(budget, c.budget);
        const std::uint64_t reply = ralo_ai::api::reply_token_limit(model, std::nullopt, budget);
        EXPECT_LE(budget + reply, c.window);
        EXPECT_GE(reply, std::min<std::uint64_t>(c.max_tokens, std::min<std::uint64_t>(4096, c.window / 8)));
        const auto context = [](std::uint64_t tokens) {
            return std::vector<AgentMessage>{AgentMessage::user(std::string(tokens * 4, 'x'), 0)};
        };
        EXPECT_FALSE(auto_compaction_needed(s, context(budget), model, false));
        EXPECT_TRUE(auto_compaction_needed(s, context(budget + 1), model, false));
    }
}

// An override that sets one limit leaves the other on its general value,
// and overrides of other models are not taken.
TEST(CompactionThreshold, OverridesTakeOnlyTheLimitTheySet) {
    settings::Settings s;
    s.compaction.model_overrides["openai/gpt-5"].keep_recent_tokens = 500;
    s.compaction.model_overrides["openai/gpt-5-mini"].reserve_tokens = 7;
    const auto& c = s.compaction;
    EXPECT_EQ(c.keep_recent_tokens_for("openai", "gpt-5"), 500u);
    EXPECT_EQ(c.reserve_tokens_for("openai", "gpt-5"), 16384u);
    EXPECT_EQ(c.reserve_tokens_for("openai", "gpt-5-mini"), 7u);
    EXPECT_EQ(c.keep_recent_tokens_for("openai", "gpt-5-mini"), 20000u);
    EXPECT_EQ(c.reserve_tokens_for("openai/gpt-5", ""), 16384u);

    ralo_ai::model::Model model;
    model.provider = "openai";
    model.id = "gpt-5-mini";
    // The reserve takes at most a quarter of the window.
    model.context_window = 5;
    EXPECT_EQ(context_token_budget(s, model), 4u);
    // The reserve of 7 leaves too little for a reply: compacted earlier.
    model.context_window = 100;
    EXPECT_EQ(context_token_budget(s, model), 80u);
}

namespace {

using ralo_coding::session::manager::SessionManager;

AgentMessage estimate_reply(std::uint64_t tokens) {
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m");
    a.usage.input = tokens;
    a.usage.total_tokens = tokens;
    return a;
}

}  // namespace

// The estimate after a turn reads the context from the last reply on, and
// gets the same figure as from the whole context.
TEST(CompactionThreshold, EstimateMessagesAreTheContextFromTheLastReply) {
    struct Case {
        std::string name;
        std::function<void(SessionManager&)> build;
        bool shorter;  // less than the whole context is read
    };
    const std::vector<Case> cases = {
        {"no reply yet", [](SessionManager& m) { m.append_message(AgentMessage::user("hi", 1)); }, false},
        {"tool turn",
         [](SessionManager& m) {
             m.append_message(AgentMessage::user("hi", 1));
             m.append_message(estimate_reply(100));
             m.append_message(AgentMessage::user(std::string(40, 'x'), 1));
         },
         true},
        {"reply kept by a compaction",
         [](SessionManager& m) {
             m.append_message(AgentMessage::user("hi", 1));
             m.append_message(estimate_reply(100));
             m.append_compaction("sum", 100, std::vector<AgentMessage>{estimate_reply(70)}, std::nullopt,
                                 std::nullopt);
             m.append_message(AgentMessage::user("more", 1));
         },
         false},
        {"reply after a compaction",
         [](SessionManager& m) {
             m.append_message(AgentMessage::user("hi", 1));
             m.append_message(estimate_reply(100));
             m.append_compaction("sum", 100, std::nullopt, std::nullopt, std::nullopt);
             m.append_message(AgentMessage::user("more", 1));
             m.append_message(estimate_reply(50));
             m.append_message(AgentMessage::user("again", 1));
         },
         true},
        {"branch summary after the reply",
         [](SessionManager& m) {
             m.append_message(AgentMessage::user("hi", 1));
             const auto reply = m.append_message(estimate_reply(100));
             const auto off = m.append_message(AgentMessage::user("off", 1));
             m.branch_with_summary(reply, off, "left", std::nullopt, std::nullopt);
         },
         true},
        {"hand-edited parents in a circle through the reply",
         [](SessionManager& m) {
             namespace entry = ralo_coding::session::entry;
             const auto message = [](const char* id, const char* parent, AgentMessage content) {
                 return entry::SessionEntry{entry::EntryBase{id, parent, "2026-01-01T00:00:00.000Z"},
                                            entry::MessageEntry{std::move(content)}};
             };
             std::vector<entry::SessionEntry> entries;
             entries.push_back(message("reply", "leaf", estimate_reply(100)));
             entries.push_back(message("leaf", "reply", AgentMessage::user(std::string(40, 'x'), 1)));
             m = SessionManager::in_memory_with_entries("/w", std::move(entries));
         },
         false},
    };
    for (const auto& c : cases) {
        auto m = SessionManager::in_memory("/w");
        c.build(m);
        const auto whole = m.build_session_context().messages;
        const auto read = compaction_estimate_messages(m, false);
        ASSERT_LE(read.size(), whole.size()) << c.name;
        EXPECT_TRUE(std::equal(read.begin(), read.end(), whole.end() - static_cast<std::ptrdiff_t>(read.size())))
            << c.name;
        EXPECT_EQ(read.size() < whole.size(), c.shorter) << c.name;
        EXPECT_EQ(compaction::estimate_context_tokens(read), compaction::estimate_context_tokens(whole)) << c.name;
        EXPECT_EQ(compaction_estimate_messages(m, true), whole) << c.name << ": every message counted";
    }
}

}  // namespace ralo_coding::retry_policy_testing
