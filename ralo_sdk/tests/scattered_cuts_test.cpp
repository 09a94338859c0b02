// A flaky server does not end a long run: a chat-completions fake cuts
// replies before their finish reason, and `retry.maxRetries` bounds the
// failures in a row, not the run's. A long tool loop with one reply in three
// cut finishes, for the parent, a child agent and a workflow's agent step
// alike; a streak of cuts longer than the bound still ends the run.

#include "adapter_session.hpp"

#include "ralo_coding/subagents/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ralo_sdk::scattered_cuts_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_agent::message::AgentMessage;
using ralo_runtime::json::Value;

// Who is asked: the parent, a child it spawns, or a workflow's agent step.
enum class Who { Parent, Child, WorkflowStep };

struct Row {
    const char* name;
    Who who;
    int turns;             // tool calls before the answer
    std::uint32_t period;  // every period-th request of the loop is cut
    std::uint32_t streak;  // so many cuts in a row from there
    bool finishes;
};

constexpr Row kRows[] = {
    {"parent, one reply in three cut", Who::Parent, 100, 3, 1, true},
    {"child, one reply in three cut", Who::Child, 40, 3, 1, true},
    {"workflow step, one reply in three cut", Who::WorkflowStep, 40, 3, 1, true},
    {"parent, two cuts in a row now and then", Who::Parent, 30, 6, 2, true},
    // maxRetries 3: the fourth failure in a row ends the run.
    {"parent, four cuts in a row", Who::Parent, 30, 10, 4, false},
    {"child, four cuts in a row", Who::Child, 30, 10, 4, false},
};

constexpr const char* kChildMark = "You are child agent /root/";
constexpr const char* kWorkflowScript =
    "export const meta = { name: 'loop', description: 'Loop', phases: ['Work'] }\n"
    "const answer = agent('LOOP')\n"
    "return `step said: ${answer}`\n";

// The fake: the conversation under test (the parent's, or a child's) runs a
// tool loop of `turns` reads, its requests cut as the row says; the other
// side's requests are answered straight.
struct Fake {
    std::mutex mutex;
    std::map<bool, std::uint32_t> requests;  // per side: is it the child's
    std::uint32_t cuts = 0;
    std::vector<std::uint64_t> waits;  // each retry's wait, in milliseconds
};

ralo_runtime::Task<bool> waited_at_once() { co_return true; }

std::size_t tool_results_in(const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find(R"("role":"tool")"); at != std::string::npos; at = body.find(R"("role":"tool")", at + 1)) ++n;
    return n;
}

void serve(Bed& bed, const Adapter& a, const Row& row, Fake& fake) {
    bed.server.set_handler([&a, row, &fake](const ralo_test::RecordedRequest& request) {
        const bool child = request.body.find(kChildMark) != std::string::npos;
        const bool tested = child == (row.who != Who::Parent);
        std::uint32_t n = 0;
        {
            std::lock_guard lock(fake.mutex);
            n = fake.requests[child]++;
        }
        auto r = head(a);
        if (!tested) {
            // The parent of a child or step: start it, then answer.
            if (n == 0 && row.who == Who::Child) {
                r.chunked().chunk(call_reply(
                    a, {{"call_spawn", "spawn_agent", {{"task_name", "worker"}, {"prompt", "LOOP"}}}}));
            } else if (n == 0) {
                r.chunked().chunk(
                    call_reply(a, {{"call_wf", "run_workflow", {{"script", kWorkflowScript}}}}));
            } else {
                r.chunked().chunk(a.whole());
            }
            return r;
        }
        // The last `streak` requests of each `period` are cut.
        if (n % row.period >= row.period - row.streak) {
            std::lock_guard lock(fake.mutex);
            ++fake.cuts;
            r.until_close().chunk(a.cut_text());
            return r;
        }
        const std::size_t done = tool_results_in(request.body);
        if (static_cast<int>(done) < row.turns) {
            r.chunked().chunk(call_reply(a, {{fmt::format("call{}", done), "read", {{"path", "step.txt"}}}}));
        } else {
            r.chunked().chunk(a.whole());
        }
        return r;
    });
}

// The messages of the conversation under test.
std::vector<AgentMessage> tested_messages(Bed& bed, const Row& row) {
    if (row.who == Who::Parent) return bed.session->messages();
    auto runtime = bed.session->agent()->subagent_runtime();
    if (row.who == Who::Child) {
        ralo_runtime::block_on(runtime->wait({"worker"}, 60000, {}));
        const auto record = runtime->resolve("worker");
        if (!record) return {};
        return record->session->with_manager([](auto& m) { return m.build_session_context().messages; });
    }
    return {};
}

TEST(ScatteredCuts, ALongRunGoesOnThroughFailuresThatDoNotComeInAStreak) {
    const auto adapters = every_adapter();
    const Adapter& a = *std::find_if(adapters.begin(), adapters.end(),
                                     [](const Adapter& x) { return std::string(x.api) == "openai-completions"; });
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        Bed bed(a);
        { std::ofstream(bed.cwd() / "step.txt") << "one step\n"; }
        Fake fake;
        serve(bed, a, row, fake);
        // Retry waits are recorded instead of spent; a child takes the
        // parent's.
        bed.session->agent()->set_retry_wait([&fake](std::chrono::milliseconds wait, ralo_runtime::CancellationToken) {
            std::lock_guard lock(fake.mutex);
            fake.waits.push_back(static_cast<std::uint64_t>(wait.count()));
            return waited_at_once();
        });
        const char* prompt = row.who == Who::WorkflowStep ? "Please RUN A WORKFLOW." : "Go.";
        ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{prompt, {}, std::nullopt}));
        const auto messages = tested_messages(bed, row);

        std::size_t results = 0;
        std::size_t failed = 0;
        for (const auto& m : messages) {
            if (m.is<AgentMessage::ToolResult>()) ++results;
            const auto* reply = m.get_if<AgentMessage::Assistant>();
            if (reply && reply->stop_reason == ralo_ai::types::StopReason::Error) ++failed;
        }
        std::uint32_t cuts = 0;
        {
            std::lock_guard lock(fake.mutex);
            cuts = fake.cuts;
        }
        // Each streak's retries count from the first again: its wait is
        // the base delay (1 ms), and none is past the bound's backoff.
        std::vector<std::uint64_t> waits;
        {
            std::lock_guard lock(fake.mutex);
            waits = fake.waits;
        }
        ASSERT_FALSE(waits.empty());
        EXPECT_LE(*std::max_element(waits.begin(), waits.end()), 1u << (std::min<std::uint32_t>(row.streak, 3) - 1));
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 1u), static_cast<std::ptrdiff_t>(cuts / row.streak));
        if (row.who == Who::WorkflowStep) {
            // The step's answer reaches the parent through the tool's result.
            std::string result;
            for (const auto& m : bed.session->messages()) {
                if (m.is<AgentMessage::ToolResult>()) result = ralo_runtime::json::to_compact(m.to_json());
            }
            EXPECT_EQ(result.find("step said: Done.") != std::string::npos, row.finishes) << result;
            continue;
        }
        ASSERT_FALSE(messages.empty());
        const auto* end = messages.back().get_if<AgentMessage::Assistant>();
        ASSERT_NE(end, nullptr);
        if (row.finishes) {
            EXPECT_EQ(end->stop_reason, ralo_ai::types::StopReason::Stop) << end->error_message.value_or("");
            EXPECT_EQ(end->text(), "Done.");
            EXPECT_EQ(results, static_cast<std::size_t>(row.turns));
            EXPECT_GE(cuts, static_cast<std::uint32_t>(row.turns) / row.period);
            // Each cut is a failed reply kept in the transcript.
            EXPECT_EQ(failed, cuts);
        } else {
            EXPECT_EQ(end->stop_reason, ralo_ai::types::StopReason::Error);
            EXPECT_LT(results, static_cast<std::size_t>(row.turns));
        }
    }
}

}  // namespace ralo_sdk::scattered_cuts_testing
