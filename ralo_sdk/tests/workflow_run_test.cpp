// A workflow run through a composed session against the loopback mock
// provider: the trigger phrase puts the prompt in workflow mode, the model
// calls run_workflow, the script's agent runs as a child session's turn,
// and the tool's answer reaches the next model call.

#include "sdk_test_support.hpp"

#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/workflows/runtime.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_workflow/script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace ralo_sdk::workflow_run_testing {
namespace {

using namespace ralo_sdk::session;
using ralo_sdk::test_support::drain_events;
using ralo_sdk::test_support::MockBed;
using Json = ralo_runtime::json::Value;

constexpr std::string_view wf_run_script =
    "export const meta = { name: 'greet', description: 'Say hello', phases: ['Ask'] }\n"
    "const answer = agent('say hello')\n"
    "return `child said: ${answer}`\n";

// Workflows need sub-agents, which are off by default.
std::shared_ptr<Session> wf_run_session(const MockBed& bed) {
    auto options = ralo_sdk::test_support::mock_options(bed.provider);
    ralo_coding::settings::Settings settings;
    settings.subagents.enabled = true;
    options.settings = settings;
    return Session::create(options);
}

std::string wf_run_field(const Json& body, std::string_view needle) {
    const std::string text = ralo_runtime::json::to_compact(body);
    return text.find(needle) == std::string::npos ? "" : std::string(needle);
}

TEST(WorkflowRun, TriggerToolChildAndAnswer) {
    MockBed bed(mock::MockScript{{
        {mock::MockToolCall{"call-1", "run_workflow",
                            Json::object({{"script", std::string(wf_run_script)}, {"name", "   "}})}},
        {std::string("hello from the child")},
        {std::string("all done")},
    }});
    auto s = wf_run_session(bed);
    auto events = s->events();
    ralo_runtime::block_on(s->prompt_with(PromptArgs{"Please RUN A WORKFLOW.", {}, std::nullopt}));

    const auto requests = bed.provider.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Workflow mode: the authoring section and the tool are offered.
    EXPECT_EQ(wf_run_field(requests[0], "# Writing a dynamic workflow"), "# Writing a dynamic workflow");
    EXPECT_EQ(wf_run_field(requests[0], "\"run_workflow\""), "\"run_workflow\"");
    // The child's call carries the script's prompt.
    EXPECT_EQ(wf_run_field(requests[1], "say hello"), "say hello");
    EXPECT_EQ(wf_run_field(requests[1], "# Writing a dynamic workflow"), "");
    // The tool's answer: the result, a blank line and the summary.
    EXPECT_EQ(wf_run_field(requests[2], "child said: hello from the child\\n\\n[workflow: 1 agents across 1 phases, "),
              "child said: hello from the child\\n\\n[workflow: 1 agents across 1 phases, ");

    std::vector<std::string> outcomes;
    std::uint64_t progress = 0;
    const auto collect = [&] {
        for (const auto& e : drain_events(events)) {
            const std::string type = e.value("type", "");
            if (type == "workflow_progress") {
                EXPECT_EQ(e["run"], 1);
                ++progress;
            }
            if (type == "workflow_outcome") outcomes.push_back(ralo_runtime::json::to_compact(e));
        }
    };
    // The run's watcher sends progress on its own; under load its last event
    // can land after the prompt has ended.
    collect();
    for (int i = 0; i < 300 && progress == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        collect();
    }
    EXPECT_GE(progress, 1u);
    // A blank name argument keeps the script's own name.
    EXPECT_EQ(outcomes, (std::vector<std::string>{R"({"type":"workflow_outcome","run":1,"name":"greet","status":"completed"})"}));
}

TEST(WorkflowRun, LastProgressEventCarriesTheFinishingChange) {
    // The run's watcher races the run's own end: the finish may land just
    // after the watcher has read a version. Each run's events must still end
    // on its final version, and nothing may follow it.
    MockBed bed;
    auto s = wf_run_session(bed);
    auto events = s->events();
    auto runtime = s->agent()->workflow_runtime();
    ASSERT_TRUE(runtime);
    auto parsed = ralo_workflow::script::Script::parse(
        "export const meta = { name: 'logs', description: 'd' }\nlog('a'); log('b'); return 1");
    const auto script = std::get<std::shared_ptr<const ralo_workflow::script::Script>>(parsed);

    std::map<std::uint64_t, std::uint64_t> finals;              // run id -> its final version
    std::map<std::uint64_t, std::vector<std::uint64_t>> seen;  // run id -> versions sent
    const auto collect = [&] {
        for (const auto& e : drain_events(events)) {
            if (e.value("type", "") == "workflow_progress") {
                seen[e["run"].get<std::uint64_t>()].push_back(e["version"].get<std::uint64_t>());
            }
        }
    };
    std::vector<std::shared_ptr<ralo_coding::workflows::RunRecord>> records;
    for (int i = 0; i < 60; ++i) {
        auto record = runtime->prepare(script, Json(nullptr), {});
        (void)ralo_runtime::block_on(record->workflow->run());
        finals[record->id] = record->workflow->state->version();
        records.push_back(record);
        collect();
    }
    // A run's events come from its watcher alone: once every watcher has
    // ended, each run's last event is in, and nothing can follow it.
    for (const auto& record : records) {
        const auto ended = ralo_runtime::block_on(ralo_runtime::with_timeout(std::chrono::seconds(30), record->progress.join()));
        EXPECT_TRUE(ended) << "run " << record->id << ": its watcher never ended";
    }
    collect();
    for (const auto& [run, version] : finals) {
        EXPECT_EQ(version, 3u) << "run " << run;
        ASSERT_FALSE(seen[run].empty()) << "run " << run;
        EXPECT_EQ(seen[run].back(), version) << "run " << run;
        EXPECT_TRUE(std::is_sorted(seen[run].begin(), seen[run].end())) << "run " << run;
    }
}

TEST(WorkflowRun, NormalPromptOffersNoWorkflow) {
    MockBed bed;
    auto s = wf_run_session(bed);
    ralo_runtime::block_on(s->prompt_with(PromptArgs{"run workflows for me", {}, std::nullopt}));
    const auto requests = bed.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(wf_run_field(requests[0], "run_workflow"), "");
    EXPECT_EQ(wf_run_field(requests[0], "# Writing a dynamic workflow"), "");
}

}  // namespace
}  // namespace ralo_sdk::workflow_run_testing
