// The summary request of a compaction (asked for, or made by a prompt run
// that needs the room) and of a left branch is retried as model calls are:
// a 429 (after the wait its answer asks for), a 503, an overload inside the
// stream and a cut stream each pass; when they keep coming, the failure
// names the summary request and the service's words. The session's calls go
// to a loopback fake that answers from a queue; retry waits are recorded,
// not spent.

#include "cut_reply_adapters.hpp"

#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ralo_sdk::summary_retry_testing {

using namespace ralo_sdk::session;
using ralo_coding::session_runner::AgentMessage;
using ralo_sdk::cut_reply_testing::completions_delta;
using ralo_sdk::cut_reply_testing::completions_error;
using ralo_sdk::cut_reply_testing::quoted;
using ralo_sdk::cut_reply_testing::sse;

ralo_test::Reply streamed(std::string body) {
    ralo_test::Reply reply(200);
    reply.header("content-type", "text/event-stream").chunked().chunk(std::move(body));
    return reply;
}

// A whole chat-completions reply of `text`.
ralo_test::Reply answer(const std::string& text) {
    return streamed(completions_delta(R"({"content":)" + quoted(text) + "}") +
                    sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n");
}

struct Fault {
    const char* name;
    ralo_test::Reply (*reply)();
    std::optional<std::uint64_t> asked_ms;  // the wait the answer asks for
    const char* words;                      // what the failure then says of it
};

const Fault kFaults[] = {
    {"429 with retry-after",
     [] {
         auto reply = ralo_test::Reply::json(429, R"({"error":{"message":"Rate limit reached for requests"}})");
         reply.header("retry-after", "7");
         return reply;
     },
     7000, "HTTP 429"},
    {"503", [] { return ralo_test::Reply::json(503, R"({"error":{"message":"Service Unavailable"}})"); },
     std::nullopt, "HTTP 503"},
    {"overloaded in the stream",
     [] { return streamed(completions_delta(R"({"content":"part of a summ"})") + completions_error("Overloaded")); },
     std::nullopt, "Overloaded"},
    {"cut stream",
     [] {
         ralo_test::Reply reply(200);
         reply.header("content-type", "text/event-stream").until_close().chunk(
             completions_delta(R"({"content":"part of a summ"})"));
         return reply;
     },
     std::nullopt, "Stream ended without finish_reason"},
};

// The waits the retry step asked for.
struct Waits {
    std::mutex mu;
    std::vector<std::uint64_t> asked;
    std::vector<std::uint64_t> all() {
        std::lock_guard lock(mu);
        return asked;
    }
};

ralo_runtime::Task<bool> waited() { co_return true; }

// A session on the fake with quick retries and a tail kept short enough
// that one turn is there to summarize; one prompt answered at length.
struct Bed {
    ralo_runtime::testing::ScopedHome home;
    ralo_test::LoopbackServer server;
    std::shared_ptr<Session> session;
    std::optional<EventStream> events;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();

    Bed() {
        const auto models = home.path() / "models.json";
        std::ofstream(models) << ralo_runtime::json::to_compact(mock::catalog(server.port()));
        auto options = options::SessionOptions::make_default();
        options.cwd = home.path() / "work";
        std::filesystem::create_directories(options.cwd);
        options.models_file = models;
        options.model = "mock-1";
        options.provider = "mock";
        options.api_key = "k";
        options.no_context_files = true;
        ralo_coding::settings::Settings settings;
        settings.retry.max_retries = 3;
        settings.retry.base_delay_ms = 1;
        settings.compaction.keep_recent_tokens = 1;
        options.settings = settings;
        session = Session::create(options);
        session->agent()->set_retry_wait([waits = waits](std::chrono::milliseconds wait, ralo_runtime::CancellationToken) {
            std::lock_guard lock(waits->mu);
            waits->asked.push_back(static_cast<std::uint64_t>(wait.count()));
            return waited();
        });
        // Long enough that its summary frees room.
        server.enqueue(answer("Done. " + std::string(4000, 'x')));
        ralo_runtime::block_on(session->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
        events.emplace(session->events());
    }
    ~Bed() { session->close(); }

    // The "retry" events sent since the prompt.
    std::vector<std::string> retries() const {
        std::vector<std::string> out;
        while (auto next = events->try_next()) {
            if (next->index() != 0) continue;
            const auto& event = std::get<0>(*next);
            if (event["type"].get<std::string>() == "retry") out.push_back(event["error"].get<std::string>());
        }
        return out;
    }
    std::size_t requests() const { return server.requests().size(); }
};

// The backoff of retries 1, 2, 3 with a base of 1 ms, or the wait asked.
std::vector<std::uint64_t> expected_waits(const Fault& fault, std::size_t retries) {
    std::vector<std::uint64_t> out;
    for (std::size_t n = 0; n < retries; ++n) out.push_back(fault.asked_ms.value_or(std::uint64_t{1} << n));
    return out;
}

// How a summary is asked for: the compact command, or leaving a branch with
// a summary. Each gives the summary text, or throws the failure's text.
struct Path {
    const char* name;
    std::string (*summarize)(Bed& bed);
};

const Path kPaths[] = {
    {"compaction",
     [](Bed& bed) {
         const auto end = ralo_runtime::block_on(bed.session->agent()->compact(std::nullopt, false));
         if (!end) throw std::runtime_error("no compaction_end");
         if (end->error) throw std::runtime_error(*end->error);
         return end->summary;
     }},
    {"branch summary",
     [](Bed& bed) {
         // Back to before the prompt: the turn is left with a summary.
         const auto first = bed.session->agent()->with_manager([](auto& manager) {
             for (const auto& entry : manager.entries()) {
                 const auto* message = entry.template get_if<ralo_coding::session::entry::MessageEntry>();
                 if (message && message->message.template get_if<AgentMessage::User>()) return entry.id();
             }
             return std::string();
         });
         try {
             const auto outcome = ralo_runtime::block_on(
                 bed.session->agent()->navigate_tree(first, true, std::nullopt, ralo_runtime::CancellationToken()));
             if (!outcome.summarized) throw std::runtime_error("not summarized");
         } catch (const ralo_runtime::Error& e) {
             throw std::runtime_error(e.message());
         }
         return bed.session->agent()->with_manager([](auto& manager) {
             for (const auto& entry : manager.entries()) {
                 if (const auto* b = entry.template get_if<ralo_coding::session::entry::BranchSummaryEntry>())
                     return b->summary;
             }
             return std::string();
         });
     }},
};

TEST(SummaryRetry, EachPassingFailureIsRetriedAndTheSummaryMade) {
    for (const auto& path : kPaths) {
        for (const auto& fault : kFaults) {
            SCOPED_TRACE(fmt::format("{}, {}", path.name, fault.name));
            Bed bed;
            bed.server.enqueue(fault.reply());
            bed.server.enqueue(answer("THE-SUMMARY"));
            std::string summary;
            EXPECT_NO_THROW(summary = path.summarize(bed));
            EXPECT_EQ(summary, "THE-SUMMARY");
            EXPECT_EQ(bed.requests(), 3u);  // the prompt, the failed request and its retry
            EXPECT_EQ(bed.waits->all(), expected_waits(fault, 1));
            const auto retries = bed.retries();
            ASSERT_EQ(retries.size(), 1u);
            EXPECT_NE(retries[0].find(fault.words), std::string::npos) << retries[0];
        }
    }
}

TEST(SummaryRetry, FailuresThatKeepComingAreNamedAfterTheLastRetry) {
    for (const auto& path : kPaths) {
        for (const auto& fault : kFaults) {
            SCOPED_TRACE(fmt::format("{}, {}", path.name, fault.name));
            Bed bed;
            for (int i = 0; i < 4; ++i) bed.server.enqueue(fault.reply());
            bed.server.enqueue(answer("NEVER-ASKED"));
            std::string failure;
            try {
                (void)path.summarize(bed);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure.rfind("summary generation failed: ", 0), 0u) << failure;
            EXPECT_NE(failure.find(fault.words), std::string::npos) << failure;
            EXPECT_EQ(bed.requests(), 5u);  // the prompt, the request and its three retries
            EXPECT_EQ(bed.waits->all(), expected_waits(fault, 3));
            EXPECT_EQ(bed.retries().size(), 3u);
        }
    }
}

// A request the service refuses as too long makes the run compact; the
// summary request is retried there too, and when it keeps failing the run
// ends saying so, with the service's words, not as a request too large.
TEST(SummaryRetry, APromptThatNeedsTheCompactionEndsNamingItsFailure) {
    const auto refused = [] {
        return ralo_test::Reply::json(
            400, R"({"error":{"message":"prompt is too long: 300000 tokens > 200000 maximum"}})");
    };
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "passing" : "lasting");
        Bed bed;
        bed.server.enqueue(refused());
        bed.server.enqueue(kFaults[1].reply());
        if (passes) {
            bed.server.enqueue(answer("THE-SUMMARY"));
            bed.server.enqueue(answer("Answered."));
        } else {
            for (int i = 0; i < 3; ++i) bed.server.enqueue(kFaults[1].reply());
        }
        ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{"again", {}, std::nullopt}));
        const auto messages =
            bed.session->agent()->with_manager([](auto& m) { return m.build_session_context().messages; });
        ASSERT_FALSE(messages.empty());
        const auto* last = messages.back().get_if<AgentMessage::Assistant>();
        ASSERT_NE(last, nullptr);
        if (passes) {
            EXPECT_EQ(last->text(), "Answered.");
            EXPECT_EQ(bed.requests(), 5u);
            continue;
        }
        const std::string words = last->error_message.value_or("");
        EXPECT_EQ(words.rfind("The conversation could not be compacted to fit the model's context window: "
                              "summary generation failed: HTTP 503",
                              0),
                  0u)
            << words;
        EXPECT_EQ(words.find("request is larger"), std::string::npos) << words;
        EXPECT_EQ(bed.requests(), 6u);  // two prompts, the summary request and its three retries
        EXPECT_EQ(bed.retries().size(), 3u);
    }
}

// An abort while the summary request waits to be retried ends the wait:
// no further request, and the compaction ends cancelled.
TEST(SummaryRetry, AnAbortEndsTheWaitBeforeARetry) {
    Bed bed;
    auto asked = std::make_shared<std::promise<void>>();
    bed.session->agent()->set_retry_wait([asked](std::chrono::milliseconds, ralo_runtime::CancellationToken token) {
        asked->set_value();
        return ralo_runtime::sleep_for(std::chrono::hours(1), std::move(token));
    });
    bed.server.enqueue(kFaults[1].reply());
    bed.server.enqueue(answer("NEVER-ASKED"));
    auto compaction = ralo_runtime::spawn(bed.session->agent()->compact(std::nullopt, false));
    asked->get_future().wait();
    bed.session->abort();
    const auto end = ralo_runtime::block_on(compaction.join());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->error, std::optional<std::string>("Compaction cancelled"));
    EXPECT_EQ(bed.requests(), 2u);
}

}  // namespace ralo_sdk::summary_retry_testing
