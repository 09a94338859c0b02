// A reply cut before its end event, and an answer of 429 or 5xx, pass like
// a reset connection: through a session with auto-retry on, each adapter's
// call to a loopback fake is made again and the turn ends with the whole
// reply that follows. Nothing of a cut reply runs or goes back to the
// model. A 4xx other than 429 is not retried, nor anything with auto-retry
// off.

#include "cut_reply_adapters.hpp"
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
