// A service whose real window is smaller than the models file says (a
// local server started with a 6k context under a 128k entry): its first
// refusal for length, with the numbers or without, makes that window the
// window from then on, and what compaction keeps fits inside it whatever
// `compaction.keepRecentTokens` says; the parent, a child agent and a
// workflow's agent step alike finish their tool loop.

#include "adapter_session.hpp"

#include "ralo_coding/subagents/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace ralo_sdk::smaller_window_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_agent::message::AgentMessage;
using ralo_runtime::json::Value;

enum class Who { Parent, Child, WorkflowStep };

constexpr std::uint64_t kRealWindow = 6000;
constexpr int kTurns = 14;
constexpr const char* kChildMark = "You are child agent /root/";
constexpr const char* kScript =
    "export const meta = { name: 'loop', description: 'Loop', phases: ['Work'] }\n"
    "const answer = agent('LOOP')\n"
    "return `step said: ${answer}`\n";

struct Fake {
    std::mutex mutex;
    std::size_t refused = 0;
    std::size_t parent_requests = 0;
    std::size_t answered = 0;  // the tested side's answers
};

// Counts a request as its body's bytes / 4 and refuses one over its real
// window, stating the numbers as llama.cpp does, or only that it is too long.
void serve(Bed& bed, const Adapter& a, Who who, bool numbers, Fake& fake) {
    bed.server.set_handler([&a, who, numbers, &fake](const ralo_test::RecordedRequest& request) {
        const bool child = request.body.find(kChildMark) != std::string::npos;
        const std::uint64_t input = request.body.size() / 4;
        if (input > kRealWindow) {
            std::lock_guard lock(fake.mutex);
            ++fake.refused;
            const std::string words =
                numbers ? fmt::format("the request exceeds the available context size, try increasing it "
                                      "(n_prompt_tokens={}, n_ctx={})",
                                      input, kRealWindow)
                        : std::string("Context size has been exceeded.");
            return ralo_test::Reply::json(400, ralo_runtime::json::to_compact(
                                                   Value{{"error", {{"code", 400}, {"message", words},
                                                                    {"type", "exceed_context_size_error"}}}}));
        }
        auto r = head(a);
        if (child == (who == Who::Parent)) {
            // The parent of a child or a step: start it, then answer.
            std::size_t n = 0;
            {
                std::lock_guard lock(fake.mutex);
                n = fake.parent_requests++;
            }
            if (n == 0 && who == Who::Child) {
                r.chunked().chunk(call_reply(a, {{"call_spawn", "spawn_agent", {{"task_name", "worker"}, {"prompt", "LOOP"}}}}));
            } else if (n == 0) {
                r.chunked().chunk(call_reply(a, {{"call_wf", "run_workflow", {{"script", kScript}}}}));
            } else {
                r.chunked().chunk(a.whole());
            }
            return r;
        }
        // Counted by the fake: a compaction takes earlier results out of
        // the body.
        std::size_t done = 0;
        {
            std::lock_guard lock(fake.mutex);
            done = fake.answered++;
        }
        if (static_cast<int>(done) < kTurns) {
            r.chunked().chunk(call_reply(a, {{fmt::format("call{}", done), "read", {{"path", "part.txt"}}}}));
        } else {
            r.chunked().chunk(a.whole());
        }
        return r;
    });
}

TEST(SmallerWindow, ARefusalMakesTheServicesWindowTheWindowForParentChildAndStep) {
    const auto adapters = every_adapter();
    const Adapter& a = *std::find_if(adapters.begin(), adapters.end(),
                                     [](const Adapter& x) { return std::string(x.api) == "openai-completions"; });
    for (const Who who : {Who::Parent, Who::Child, Who::WorkflowStep}) {
        for (const bool numbers : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", who == Who::Parent ? "parent" : who == Who::Child ? "child" : "step",
                                     numbers ? "with numbers" : "without numbers"));
            // The default share of the latest conversation kept.
            Bed bed(a, BedSetup{ralo_ai::model::default_input(), 20000});
            // Each read brings about 400 tokens: the loop passes 6k by far.
            { std::ofstream(bed.cwd() / "part.txt") << std::string(1600, 'p') << "\n"; }
            Fake fake;
            serve(bed, a, who, numbers, fake);
            const char* prompt = who == Who::WorkflowStep ? "Please RUN A WORKFLOW." : "Go.";
            ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{prompt, {}, std::nullopt}));
            std::string last;
            if (who == Who::Parent) {
                const auto messages = bed.session->messages();
                ASSERT_FALSE(messages.empty());
                last = ralo_runtime::json::to_compact(messages.back().to_json());
            } else if (who == Who::Child) {
                auto runtime = bed.session->agent()->subagent_runtime();
                ralo_runtime::block_on(runtime->wait({"worker"}, 60000, {}));
                const auto record = runtime->resolve("worker");
                ASSERT_NE(record, nullptr);
                const auto messages =
                    record->session->with_manager([](auto& m) { return m.build_session_context().messages; });
                ASSERT_FALSE(messages.empty());
                last = ralo_runtime::json::to_compact(messages.back().to_json());
            } else {
                for (const auto& m : bed.session->messages()) {
                    if (m.is<AgentMessage::ToolResult>()) last = ralo_runtime::json::to_compact(m.to_json());
                }
                EXPECT_NE(last.find("step said: Done."), std::string::npos) << last;
            }
            EXPECT_NE(last.find("Done."), std::string::npos) << last;
            std::lock_guard lock(fake.mutex);
            EXPECT_GE(fake.refused, 1u);
            EXPECT_LE(fake.refused, 3u);
        }
    }
}

}  // namespace ralo_sdk::smaller_window_testing
