// Compactions in the classifier mode: old tool output pruned by a fake
// classifier behind the host seam, or, when pruning does not pay or cannot
// run, the ordinary summary from a fake provider.

#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/json.hpp"
#include "ralo_runtime/runtime.hpp"
#include "session_test_env.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace ralo_coding::compaction_pruning_testing {

using namespace ralo_coding::session_runner;
using ralo_ai::types::ContentBlock;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using Json = ralo_runtime::json::Value;

std::string pruning_answer(double p_call, double p_result) {
    return ralo_runtime::json::to_compact(Json::object(
        {{"answers",
          {{"call_0", {{"type", "vantle"}, {"vantle", p_call}}}, {"result_0", {{"type", "vantle"}, {"vantle", p_result}}}}},
         {"usage", {{"input_tokens", 9}, {"output_tokens", 2}}}}));
}

// The key variable and the HTTP overrides belong to the whole process, so only one fixture may be
// alive at a time. Both servers are declared before the session and so outlive it.
struct PruningFixture {
    session_testing::TempHome home;
    LoopbackServer classifier{ralo_test::TlsConfig{{"api.corvalis.ai"}}};
    LoopbackServer provider;
    // Shared with the session's event callback, which holds its own reference and can still append
    // if it outlives the fixture.
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<AgentSession> session;

    explicit PruningFixture(bool with_key) {
        // Set or cleared explicitly, so that a key in the developer's own environment cannot
        // decide which path a test takes.
        if (with_key) {
            ::setenv("CORVALIS_API_KEY", "ck", 1);
        } else {
            ::unsetenv("CORVALIS_API_KEY");
        }
        // Both overrides are needed before the first compaction: without the extra CA the TLS
        // handshake with the fake would be refused, and without the redirect the request would
        // leave for the real host.
        ralo_runtime::testing::trust_extra_ca_file(classifier.ca_file());
        ralo_runtime::testing::redirect_host("api.corvalis.ai", 443, "127.0.0.1", classifier.port());
        ralo_ai::model::Model model;
        model.provider = "p";
        model.id = "m";
        model.api = "openai-completions";
        model.base_url = provider.url("/v1");
        model.context_window = 128000;
        settings::Settings s;
        s.compaction.mode = settings::CompactionMode::Tolm;
        // Small enough that the 4000-character result below falls into the old part, which pruning
        // may touch, and not into the protected recent tail.
        s.compaction.keep_recent_tokens = 8;
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  std::move(s),
                                  "",
                                  std::move(model),
                                  ThinkingLevel::Off,
                                  std::make_pair(std::string("p"), std::string("key")),
                                  [seen = seen](SessionEvent e) { seen->push_back(std::move(e)); },
                                  false};
        session = AgentSession::create(std::move(parts));

        // An old read with a large result, then a short recent exchange.
        auto call = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
        call.stop_reason = ralo_ai::types::StopReason::ToolUse;
        call.content.push_back(ralo_ai::types::ToolCall("c1", "read", Json::object({{"path", "big.txt"}}), {}));
        ralo_ai::types::ToolResultMessage result;
        // Must equal the id given to the call above, since that is what ties the two into one tool
        // interaction.
        result.tool_call_id = "c1";
        result.tool_name = "read";
        result.content.push_back(ContentBlock::text(std::string(4000, 'x')));
        auto reply = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
        reply.stop_reason = ralo_ai::types::StopReason::Stop;
        reply.content.push_back(ContentBlock::text("ok"));
        reply.usage.input = 5000;  // the context as the provider last counted it
        session->with_manager([&](auto& m) {
            m.append_message(AgentMessage::user("read big.txt", 1));
            m.append_message(call);
            m.append_message(result);
            m.append_message(AgentMessage::user("next", 2));
            return m.append_message(reply);
        });
    }
    // Runs while the servers still exist. Without the reset, a later test would still be
    // redirected to this fixture's port.
    ~PruningFixture() {
        ralo_runtime::testing::reset_http_overrides();
        ::unsetenv("CORVALIS_API_KEY");
    }
    // A copy's destructor would clear the overrides while the original still relies on them.
    PruningFixture(const PruningFixture&) = delete;
    PruningFixture& operator=(const PruningFixture&) = delete;

    // Needs at least one event. If the last one is not an end, the test is marked failed and an
    // empty end is returned, so the caller's checks go on without a null dereference. The
    // reference points into the event list and must not be kept across another event.
    const CompactionEnd& end() {
        const auto* e = std::get_if<CompactionEnd>(&seen->back());
        EXPECT_NE(e, nullptr);
        static const CompactionEnd none;
        return e ? *e : none;
    }
    // Looks at the last entry only and gives null when that is not a compaction, which is how a
    // test sees that nothing was stored.
    const session::entry::CompactionEntry* last_compaction() {
        return session->with_manager([](auto& m) -> const session::entry::CompactionEntry* {
            return m.entries().back().template get_if<session::entry::CompactionEntry>();
        });
    }
};

Reply pruning_summary_reply() {
    return Reply::sse({R"(data: {"choices":[{"delta":{"content":"SUMMARY"}}]})",
                       R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":1}})",
                       "data: [DONE]"});
}

TEST(ClassifierCompaction, AcceptedPruningReplacesOldToolOutput) {
    PruningFixture f(true);
    f.classifier.enqueue(Reply::json(200, pruning_answer(0.2, 0.1)));
    // Returns only when the compaction is over, so the events and requests can be read without
    // waiting.
    ralo_runtime::block_on(f.session->compact(std::nullopt, false));

    EXPECT_EQ(f.end().summary, "Tolm kept 0, truncated 0, and removed 1 of 1 older tool interactions");
    EXPECT_EQ(f.end().error, std::nullopt);
    EXPECT_TRUE(f.provider.requests().empty());  // no summary call
    ASSERT_EQ(f.classifier.requests().size(), 1u);
    EXPECT_EQ(f.classifier.requests()[0].header("authorization"), "Bearer ck");

    const auto* entry = f.last_compaction();
    ASSERT_NE(entry, nullptr);
    // The sentence with the counts goes to the end event only; the entry keeps an empty summary.
    EXPECT_EQ(entry->summary, "");
    EXPECT_EQ(entry->usage, std::nullopt);
    ASSERT_TRUE(entry->retained_tail.has_value());
    // Of the five stored messages, "read big.txt", "next" and "ok" remain.
    EXPECT_EQ(entry->retained_tail->size(), 3u);  // the call and its result are gone
    ASSERT_TRUE(entry->details.has_value());
    EXPECT_EQ((*entry->details)["mode"], "tolm");
    EXPECT_EQ((*entry->details)["stats"]["dropped"], 1);
    // The 9 comes from the usage in the classifier's answer; the entry's own usage stays unset.
    EXPECT_EQ((*entry->details)["stats"]["inputTokens"], 9);

    // The branch now reads as the rewritten list.
    const auto context = f.session->with_manager([](auto& m) { return m.build_session_context().messages; });
    EXPECT_EQ(context.size(), 3u);
}

TEST(ClassifierCompaction, FallsBackToTheSummaryWithoutAWord) {
    struct Case {
        const char* name;
        bool with_key;
        std::optional<std::string> answer;  // none: the classifier is not asked
        bool automatic = false;
        std::uint64_t window = 128000;
    };
    const std::vector<Case> cases = {
        {"no classifier credential", false, std::nullopt},
        {"keeping everything saves nothing", true, pruning_answer(0.9, 0.9)},
        {"classifier failure", true, std::string("not json")},
        // Saved enough, but an automatic run must also fit the window.
        {"automatic and still over the window", true, pruning_answer(0.2, 0.1), true, 100},
    };
    for (const auto& c : cases) {
        PruningFixture f(c.with_key);
        auto model = f.session->model();
        model.context_window = c.window;
        f.session->set_model(model);
        // Drops whatever the setup reported, so that the count of two below covers the compaction
        // alone.
        f.seen->clear();
        if (c.answer) f.classifier.enqueue(Reply::json(200, *c.answer));
        f.provider.enqueue(pruning_summary_reply());
        ralo_runtime::block_on(f.session->compact(std::nullopt, c.automatic));
        // An unreadable answer still counts as one request, because the failure comes after
        // asking.
        EXPECT_EQ(f.classifier.requests().size(), c.answer ? 1u : 0u) << c.name;
        EXPECT_EQ(f.end().summary, "SUMMARY") << c.name;
        const auto* entry = f.last_compaction();
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->summary, "SUMMARY") << c.name;
        // Only the start and the end of the compaction were reported.
        EXPECT_EQ(f.seen->size(), 2u) << c.name;
    }
}

// Stopped while the classifier is asked, by `abort` or by its caller giving
// it up, a compaction stops there: no summary call follows, nothing is
// stored, and its end says it was cancelled.
TEST(ClassifierCompaction, StoppedWhilePruningMakesNoSummaryCall) {
    for (const bool by_abort : {true, false}) {
        PruningFixture f(true);
        // The fake takes the request but holds back its response, so the stop lands while the call
        // is pending. The scores are ones that would otherwise be accepted.
        f.classifier.enqueue(std::move(Reply::json(200, pruning_answer(0.2, 0.1)).stall_before_head()));
        // Queued though it must stay unused: a wrong fallback would then succeed and show up in
        // the checks below.
        f.provider.enqueue(pruning_summary_reply());
        ralo_runtime::CancellationToken withdrawn;
        auto run = ralo_runtime::spawn(f.session->compact(std::nullopt, false, withdrawn));
        // Stopping earlier could hit the run before it asked the classifier, which is a different
        // case.
        ASSERT_TRUE(f.classifier.wait_until([&] { return f.classifier.stalls_reached() == 1; }));
        std::thread stopper([&] {
            if (by_abort) {
                f.session->abort();
            } else {
                withdrawn.cancel();
            }
        });
        stopper.join();
        ralo_runtime::block_on(run.join());
        // Comes after the run was joined, so the run has ended without ever getting the
        // classifier's answer.
        f.classifier.release();

        EXPECT_EQ(f.end().error, std::string(kCompactionCancelled)) << by_abort;
        EXPECT_EQ(f.end().summary, "") << by_abort;
        EXPECT_TRUE(f.provider.requests().empty()) << by_abort;
        EXPECT_EQ(f.last_compaction(), nullptr) << by_abort;
        EXPECT_EQ(f.seen->size(), 2u) << by_abort;
    }
}

}  // namespace ralo_coding::compaction_pruning_testing
