// A reply cut before its end event, and an answer of 429 or 5xx, pass like
// a reset connection: through a session with auto-retry on, each adapter's
// call to a loopback fake is made again and the turn ends with the whole
// reply that follows. Nothing of a cut reply runs or goes back to the
// model. A 4xx other than 429 is not retried, nor anything with auto-retry
// off.

#include "cut_reply_adapters.hpp"
#include "retry_run.hpp"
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

using namespace ralo_sdk::cut_reply_testing;
using ralo_ai::types::StopReason;
using ralo_coding::session_runner::AgentMessage;
using namespace ralo_sdk::session;

// How the first answer goes wrong.
struct Fault {
    const char* name;
    // The answer, given the adapter and which cut body it carries.
    ralo_test::Reply (*reply)(const Adapter&, const std::string& body);
};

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

// An error inside an accepted stream passes when the provider marks it as
// its own fault or overload, as its HTTP status would; one about the
// request itself does not.
TEST(CutReplyRetry, AnErrorInTheStreamIsRetriedWhenTheProviderMarksItsOwnFault) {
    for (const auto& adapter : every_adapter()) {
        SCOPED_TRACE(adapter.name);
        if (adapter.server_error != nullptr) {
            auto failed = head(adapter);
            failed.chunked().chunk(adapter.server_error());
            expect_finished_after(prompt_through(adapter, std::move(failed), true), 2);
        }
        auto refused = head(adapter);
        refused.chunked().chunk(adapter.request_error());
        expect_failed_once(prompt_through(adapter, std::move(refused), true));
    }
}


// An error inside the stream that carries no code is judged by its text,
// by the one rule for every adapter: the gateway's error event and each
// API's error object with only a message pass alike when the text names a
// fault of the server, an overload, unavailability, a rate limit, exhausted
// resources, an expired deadline, a lost upstream or 429/5xx, or asks for
// the same request again, as an answer with that status would; a request
// error does not, nor a text that says "retry" in another sense.
TEST(CutReplyRetry, AnErrorInTheStreamWithOnlyATextIsRetriedWhenTheTextNamesAPassingFault) {
    struct Text {
        const char* text;
        bool retried;
    };
    constexpr Text kTexts[] = {
        {"Internal server error", true},
        {"Service Unavailable", true},
        {"Too many requests", true},
        {"upstream returned 503", true},
        {"Overloaded", true},
        // How real services word their passing failures.
        {"An error occurred while processing your request. You can retry your request, or contact us through our "
         "help center at help.openai.com if the error persists. Please include the request ID req_1 in your message.",
         true},
        {"upstream connect error or disconnect/reset before headers. reset reason: connection termination", true},
        {"Provider returned error", true},
        {"Resource has been exhausted (e.g. check quota).", true},
        {"Deadline expired before operation could complete.", true},
        // Request errors, some of which say "retry" in another sense.
        {"Invalid request: messages must alternate", false},
        {"prompt is too long: 250000 tokens > 200000 maximum", false},
        {"upstream returned 400", false},
        {"Unauthorized", false},
        {"Incorrect API key provided: sk-1. Do not retry your request until the key is fixed.", false},
        {"The response was filtered due to the prompt triggering the content management policy. Please modify your "
         "prompt and retry.",
         false},
        {"Please retry your request with a smaller max_tokens.", false},
    };
    for (const auto& adapter : every_adapter()) {
        if (adapter.text_error == nullptr) continue;
        for (const auto& t : kTexts) {
            SCOPED_TRACE(fmt::format("{}: {}", adapter.name, t.text));
            auto failed = head(adapter);
            failed.chunked().chunk(adapter.cut_text() + adapter.text_error(t.text));
            const auto out = prompt_through(adapter, std::move(failed), true);
            if (t.retried) {
                expect_finished_after(out, 2);
            } else {
                expect_failed_once(out);
            }
        }
    }
}

}  // namespace ralo_sdk::cut_reply_retry_testing
