/*
 * Exercises the workflow feature of a coding session, from spotting a trigger phrase in a prompt
 * to the answer that the run_workflow tool returns. The early tests are table-driven and call text
 * helpers that need no session. The later ones build a fixture with an in-memory session and a
 * runtime attached to it, prepare or run small scripts, and check the run records, cancellation
 * tokens and outcome events left behind. Run ids count up from 1 within one fixture, so many
 * expectations depend on the order of the calls before them.
 */
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/workflows/prompt.hpp"
#include "ralo_coding/workflows/runner.hpp"
#include "ralo_coding/workflows/runtime.hpp"
#include "ralo_coding/workflows/tool.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace workflows_test {
namespace {

using namespace ralo_coding;
using namespace ralo_coding::workflows;
using session_runner::AgentSession;
using session_runner::PromptMode;
using session_runner::SessionEvent;
namespace json = ralo_runtime::json;
namespace runner = ralo_workflow::runner;
using ralo_workflow::progress::RunStatus;

TEST(WorkflowTrigger, PhrasesInOrder) {
    // A null expectation means that nothing triggers. The cases show that letter case is ignored
    // and hyphens stand for spaces, while an underscore, a plural or a longer word such as
    // "orbweaver" prevents a match. The answer is the phrase in its plain lower-case form, not the
    // text as typed.
    const std::pair<std::string_view, const char*> cases[] = {
        {"Please RUN A WORKFLOW.", "run a workflow"},
        {"run workflows for me", nullptr},
        {"do it as-a-workflow", "as a workflow"},
        {"a dynamic_workflow", nullptr},
        {"a dynamic workflow, or use a workflow", "use a workflow"},
        {"Orbweave.", "orbweave"},
        {"orbweaver", nullptr},
        {"ÜBER run a workflow", "run a workflow"},
        {"", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        const auto found = prompt::workflow_trigger(text);
        // Both sides map "no match" to "(none)", so a null pointer is not compared as text and a
        // failure prints something readable.
        EXPECT_EQ(found ? std::string(*found) : "(none)", expected ? expected : "(none)") << text;
    }
}

TEST(WorkflowTrigger, AuthoringPromptBySize) {
    // The two numbers are the agent and item limits, which the prompt must quote. The second call
    // below uses 7 and 9, so a prompt with fixed numbers in its text would fail.
    const std::string unrestricted = prompt::authoring_prompt(settings::WorkflowSize::Unrestricted, 1000, 4096);
    EXPECT_TRUE(unrestricted.starts_with("# Writing a dynamic workflow\n"));
    EXPECT_NE(unrestricted.find("no agent-count guideline is set"), std::string::npos);
    EXPECT_EQ(unrestricted.find("Aim for fewer than"), std::string::npos);
    EXPECT_NE(unrestricted.find("Up to 1000 agents in one run, up to 4096 items in a single `parallel` or `pipeline` "
                                "call, and up to 16 agents running at once."),
              std::string::npos);
    EXPECT_NE(unrestricted.find("template strings with `${...}`"), std::string::npos);
    EXPECT_NE(unrestricted.find("name: 'audit-tools'"), std::string::npos);
    EXPECT_NE(unrestricted.find("name: 'three-angles'"), std::string::npos);
    const std::string small = prompt::authoring_prompt(settings::WorkflowSize::Small, 7, 9);
    EXPECT_NE(small.find("Aim for fewer than 5 agents unless"), std::string::npos);
    EXPECT_NE(small.find("Up to 7 agents in one run, up to 9 items"), std::string::npos);

    // Both example scripts parse.
    for (const std::string_view name : {"audit-tools", "three-angles"}) {
        // Cuts one script out of the prompt: find its name, go back to the nearest `export const
        // meta` before it, and stop at the code fence after it. The fence itself stays out, since
        // the parser expects plain script text.
        const std::size_t at = small.find(fmt::format("name: '{}'", name));
        const std::size_t start = small.rfind("export const meta", at);
        const std::size_t end = small.find("```", at);
        const std::string script = small.substr(start, end - start);
        auto parsed = ralo_workflow::script::Script::parse(script);
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const ralo_workflow::script::Script>>(parsed)) << name;
    }
}

TEST(WorkflowAgentRunner, ChildTaskNames) {
    // The phase is lower-cased, a run of other characters becomes one underscore, and none is left
    // at either end: "Step 2: Review  files" gives "step_2_review_files". The bytes of a non-ASCII
    // letter count as other characters, so "Über" becomes "ber". An empty phase leaves out its
    // underscore too, giving "wf_4". Of 60 letters 45 are kept, which makes a name of 51
    // characters with the prefix and "_12".
    const std::tuple<std::string, std::uint32_t, std::string> cases[] = {
        {"Audit", 7, "wf_audit_7"},
        {"Step 2: Review  files", 0, "wf_step_2_review_files_0"},
        {"Done!", 3, "wf_done_3"},
        {"Über", 1, "wf_ber_1"},
        {"", 4, "wf_4"},
        {std::string(60, 'a'), 12, "wf_" + std::string(45, 'a') + "_12"},
    };
    for (const auto& [phase, ordinal, expected] : cases) EXPECT_EQ(child_task_name(phase, ordinal), expected) << phase;
}

TEST(WorkflowAgentRunner, SchemaAnswers) {
    const json::Value schema = json::parse(R"({"type":"object","required":["n"],"properties":{"n":{"type":"number"}}})");
    // Surrounding blanks and a complete code fence, with or without a language tag, are removed
    // before parsing. A fence that is opened but not closed stays in the text, which then fails as
    // JSON.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(  {"n": 1}  )", R"(done {"n":1})"},
        {"```json\n{\"n\": 2}\n```\n", R"(done {"n":2})"},
        {"```\n{\"n\": 3}```", R"(done {"n":3})"},
        {"```json\n{\"n\": 2}", "failed the agent's answer was not valid JSON"},
        {"", "failed the agent's answer was not valid JSON"},
        {R"({"m": 1})", "failed the agent's answer did not match the requested schema: "},
    };
    // Expectations are prefixes because the mismatch message goes on with details of the failure.
    // An outcome that is neither done nor failed leaves `shown` empty and so fails the check as
    // well.
    for (const auto& [text, expected] : cases) {
        const auto outcome = check_answer(text, schema);
        std::string shown;
        if (const auto* done = outcome.as_done()) shown = "done " + json::to_compact(done->value);
        else if (const auto* failed = outcome.as_failed()) shown = "failed " + failed->message;
        EXPECT_TRUE(shown.starts_with(expected)) << text << " -> " << shown;
    }
    // The answer here is valid JSON, so the failure must come from the schema, and the message has
    // to blame the script rather than the agent.
    const auto bad = check_answer("{}", json::parse(R"({"type": 5})"));
    ASSERT_TRUE(bad.as_failed());
    EXPECT_TRUE(bad.as_failed()->message.starts_with("the schema in this script is not valid: "));
}

// A session with sub-agents allowed that records its workflow events.
struct WfSession {
    // Shared rather than plain members: the event callback captures copies of these two pointers,
    // so it can still run after the fixture is gone without touching freed memory.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<AgentSession> session;
    std::shared_ptr<WorkflowRuntime> runtime;

    WfSession() {
        settings::Settings s;
        // Workflows depend on this switch: PromptModeAndContext shows that without it the trigger
        // phrase has no effect and the run_workflow tool is not offered.
        s.subagents.enabled = true;
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w/here"),
                                  nullptr,
                                  {},
                                  s,
                                  "prompt",
                                  ralo_ai::model::Model{},
                                  ralo_ai::types::ThinkingLevel::Off,
                                  std::nullopt,
                                  [mu = mu, events = events](SessionEvent e) {
                                      // Guards the list against a reader in outcomes(), since
                                      // events can arrive from another thread. Events of other
                                      // kinds are ignored, and an outcome without a run id is
                                      // written with "-".
                                      std::lock_guard lock(*mu);
                                      if (auto* o = std::get_if<session_runner::WorkflowOutcome>(&e)) {
                                          events->push_back(fmt::format("outcome {} {} {}",
                                                                        o->run ? std::to_string(*o->run) : "-",
                                                                        o->name, o->status));
                                      }
                                  },
                                  true};
        session = AgentSession::create(std::move(parts));
        // The order matters: the runtime is made from an existing session and then attached to it.
        // The runtime must not keep the session alive, because PrepareKeepsAndEvicts waits for the
        // session to expire while it still holds the runtime.
        runtime = WorkflowRuntime::create(session);
        session->set_workflow_runtime(runtime);
    }
    // Returns a copy taken under the lock, so that a test can compare it while further events come
    // in.
    std::vector<std::string> outcomes() const {
        std::lock_guard lock(*mu);
        return *events;
    }
};

std::shared_ptr<const ralo_workflow::script::Script> wf_script(std::string_view body, std::string_view name = "w") {
    auto parsed = ralo_workflow::script::Script::parse(
        fmt::format("export const meta = {{ name: '{}', description: 'd' }}\n{}", name, body));
    return std::get<std::shared_ptr<const ralo_workflow::script::Script>>(std::move(parsed));
}

// "ok: text", "error: text".
std::string wf_tool_call(const std::shared_ptr<WorkflowRuntime>& runtime, json::Value args,
                         ralo_runtime::CancellationToken cancel = {}) {
    // Runs the tool to its end on the calling thread. The answer is shown as a JSON string, so
    // line breaks appear as \n in the expectations. Just runtime errors become "error: ..."; other
    // exceptions pass through to the test.
    RunWorkflowTool tool(runtime);
    try {
        auto result = ralo_runtime::block_on(tool.execute("id", std::move(args), cancel, {}));
        return "ok: " + json::to_compact(json::Value(result.content.at(0).get_if<ralo_ai::types::ContentBlock::Text>()->text));
    } catch (const ralo_runtime::Error& e) {
        return "error: " + std::string(e.what());
    }
}

TEST(WorkflowRuntime, PrepareKeepsAndEvicts) {
    WfSession env;
    auto first = env.runtime->prepare(wf_script("log(cwd)"), json::Value(nullptr), {});
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(*first->workflow->cwd, "/w/here");
    std::vector<std::shared_ptr<RunRecord>> live{first};
    // With `first` this makes 21 records, and live[i] has the id i + 1.
    for (int i = 0; i < 20; ++i) live.push_back(env.runtime->prepare(wf_script(""), json::Value(nullptr), {}));
    // 21 live runs: nothing evicted.
    EXPECT_EQ(env.runtime->runs().size(), 21u);
    // Ends runs 4 and 6 by hand, without executing them, which makes them the two records that may
    // be evicted.
    live[3]->workflow->state->finish(RunStatus::Completed, std::nullopt);
    live[5]->workflow->state->finish(RunStatus::Stopped, std::nullopt);
    // Preparing run 22 triggers the eviction: 22 records less the two finished ones leaves 20.
    // Live runs are not dropped to reach that number, as the 21 above show.
    auto next = env.runtime->prepare(wf_script(""), json::Value(nullptr), {});
    EXPECT_EQ(next->id, 22u);
    const auto runs = env.runtime->runs();
    ASSERT_EQ(runs.size(), 20u);
    for (const auto& r : runs) EXPECT_TRUE(r->id != 4 && r->id != 6) << r->id;

    // stop_all stops the live ones only.
    env.runtime->stop_all();
    EXPECT_TRUE(first->workflow->state->run_token().is_cancelled());
    // A run's progress watcher holds the session while it sends an event
    // (runs 4 and 6 finished above): the session closes once it lets go.
    const std::weak_ptr<AgentSession> closing = env.session;
    // Drops the fixture's own reference; the weak pointer then tells when the last other holder
    // has let go.
    env.session.reset();
    // The deadline turns a leaked session reference into a failed test instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!closing.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Must hold before the next step, since preparing a run is expected to fail just because the
    // session is gone.
    ASSERT_TRUE(closing.expired());
    // The inner handler checks the message and throws again, so that the macro still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                env.runtime->prepare(wf_script(""), json::Value(nullptr), {});
            } catch (const ralo_runtime::Error& e) {
                EXPECT_STREQ(e.what(), "the parent session has closed");
                throw;
            }
        },
        ralo_runtime::Error);
}

TEST(WorkflowRuntime, JournalOfTheNewestRunWhenItStopped) {
    WfSession env;
    const auto script = wf_script("agent('a')");
    // Prepares a run whose journal holds one result, the number `tag`, and finishes it with the
    // given status without executing the script. The tag later tells which run a returned journal
    // came from.
    auto stamp = [&](std::uint32_t tag, RunStatus end, std::shared_ptr<const ralo_workflow::script::Script> s) {
        runner::Journal j;
        j.record({0}, "a", runner::AgentOutcome::done(json::Value(tag)));
        auto record = env.runtime->prepare(std::move(s), json::Value(nullptr), std::move(j));
        record->workflow->state->finish(end, std::nullopt);
    };
    // Looks up the same position and prompt that stamp() recorded, and gives the tag or "(none)"
    // when the journal has no such entry.
    auto tag_of = [](const runner::Journal& j) {
        const auto o = j.take_matching({0}, "a");
        return o ? json::to_compact(o->as_done()->value) : "(none)";
    };
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "(none)");
    stamp(1, RunStatus::Stopped, script);
    // A newer run of a different script must not hide the stopped run of this one, so the lookup
    // still gives 1.
    stamp(2, RunStatus::Stopped, wf_script("agent('b')"));
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "1");
    // The newest finished run of the script decides: a completed (or
    // failed) one ends the reuse of the stopped one before it.
    stamp(3, RunStatus::Completed, script);
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "(none)");
    stamp(4, RunStatus::Stopped, script);
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "4");
    stamp(5, RunStatus::Failed, script);
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "(none)");
    stamp(6, RunStatus::Stopped, script);
    // A run still going is neither reused nor the end of reuse.
    runner::Journal live;
    live.record({0}, "a", runner::AgentOutcome::done(json::Value(7)));
    // This run is left unfinished on purpose. Its tag 7 must not turn up, and the stopped run 6
    // before it must stay reusable.
    env.runtime->prepare(script, json::Value(nullptr), std::move(live));
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source)), "6");
    // Scripts are matched by their exact source: one added space is enough to make it another
    // script.
    EXPECT_EQ(tag_of(env.runtime->journal_for(*script->source + " ")), "(none)");
}

TEST(RunWorkflowTool, AnswersAndOutcomes) {
    WfSession env;
    // The script goes through the JSON writer so that its quotes and line breaks are escaped.
    // `extra` is pasted in as it is and therefore has to start with a comma.
    const auto call = [&](std::string_view body, std::string_view extra = "") {
        json::Value args = json::parse(fmt::format(R"({{"script": {}{}}})",
                                                   json::to_compact(json::Value(fmt::format(
                                                       "export const meta = {{ name: 'w', description: 'd' }}\n{}",
                                                       body))),
                                                   extra));
        return wf_tool_call(env.runtime, std::move(args));
    };
    EXPECT_EQ(call("return 3"), R"(ok: "3\n\n[workflow: 0 agents across 0 phases, 0 tokens]")");
    // A returned object is shown as indented JSON. The name argument replaces the one in the meta
    // header, which shows in the second outcome below.
    EXPECT_EQ(call("return {a: [1]}", R"(, "name": "custom")"),
              R"(ok: "{\n  \"a\": [\n    1\n  ]\n}\n\n[workflow: 0 agents across 0 phases, 0 tokens]")");
    // A blank name counts as none, so the third outcome carries the header's "w".
    EXPECT_EQ(call("log(1)", R"(, "name": "   ")"),
              R"(ok: "The workflow returned nothing.\n\n[workflow: 0 agents across 0 phases, 0 tokens]")");
    EXPECT_EQ(call("return args"), R"(ok: "The workflow returned nothing.\n\n[workflow: 0 agents across 0 phases, 0 tokens]")");
    EXPECT_EQ(call("return 'text'"), R"(ok: "text\n\n[workflow: 0 agents across 0 phases, 0 tokens]")");
    EXPECT_EQ(call("\nconst x = nope"),
              "error: The workflow failed after 0 agents across 0 phases, 0 tokens.\nline 3:11: `nope` is not defined");
    // These two calls fail before a run exists. They add no outcome and use up no id: the list
    // below ends at 6 and the cancelled call after it gets 7.
    EXPECT_TRUE(wf_tool_call(env.runtime, json::parse(R"({"name": "x"})")).starts_with("error: missing field `script`"));
    EXPECT_TRUE(wf_tool_call(env.runtime, json::parse(R"({"script": "const x = 1"})")).starts_with("error: "));
    EXPECT_EQ(env.outcomes(), (std::vector<std::string>{"outcome 1 w completed", "outcome 2 custom completed",
                                                        "outcome 3 w completed", "outcome 4 w completed",
                                                        "outcome 5 w completed", "outcome 6 w failed"}));

    // A cancelled call ends stopped, with the stopped answer.
    ralo_runtime::CancellationToken cancel;
    // Cancelled before the call starts, so the token is already set when the tool first sees it.
    // The result is still an ordinary answer, not an error, and the run is reported as stopped.
    cancel.cancel();
    // The raw string needs the delimiter x, because the script contains `)"` after log(2), which
    // would end a plain raw string early.
    EXPECT_EQ(wf_tool_call(env.runtime,
                           json::parse(R"x({"script": "export const meta = { name: 's', description: 'd' }\nlog(1)\nlog(2)"})x"),
                           cancel),
              "ok: \"The user stopped this workflow after 0 agents across 0 phases, 0 tokens. Completed results are "
              "kept, so relaunching the same script reuses them.\"");
    EXPECT_EQ(env.outcomes().back(), "outcome 7 s stopped");
}

TEST(WorkflowSession, PromptModeAndContext) {
    WfSession env;
    EXPECT_EQ(env.session->prompt_mode_for("use a workflow"), PromptMode::Workflow);
    EXPECT_EQ(env.session->prompt_mode_for("just do it"), PromptMode::Normal);
    auto has_tool = [](const ralo_agent::config::AgentContext& c) {
        for (const auto& t : c.tools) {
            if (t->name() == "run_workflow") return true;
        }
        return false;
    };
    const auto workflow = env.session->build_context_for(PromptMode::Workflow);
    EXPECT_TRUE(has_tool(workflow));
    // The base prompt is the single word "prompt", so the first blank line opens the first added
    // section. It must come before the authoring text, meaning that another section stands between
    // the two.
    const std::size_t sub = workflow.system_prompt.find("\n\n");
    const std::size_t authoring = workflow.system_prompt.find("\n\n# Writing a dynamic workflow\n");
    EXPECT_NE(authoring, std::string::npos);
    EXPECT_LT(sub, authoring);
    // The fixture leaves the workflow size at its default, and this is the guideline that goes
    // with it.
    EXPECT_NE(workflow.system_prompt.find("Aim for fewer than 15 agents"), std::string::npos);
    const auto normal = env.session->build_context_for(PromptMode::Normal);
    EXPECT_FALSE(has_tool(normal));
    EXPECT_EQ(normal.system_prompt.find("# Writing a dynamic workflow"), std::string::npos);

    auto s = env.session->settings();
    s.workflows.keyword_trigger = false;
    env.session->update_settings(s);
    EXPECT_EQ(env.session->prompt_mode_for("use a workflow"), PromptMode::Normal);
    // Turns the keyword back on, so that the disabled sub-agents alone explain the Normal mode
    // that follows.
    s.workflows.keyword_trigger = true;
    s.subagents.enabled = false;
    env.session->update_settings(s);
    EXPECT_EQ(env.session->prompt_mode_for("use a workflow"), PromptMode::Normal);
    // Asking for the workflow context outright does not bring the tool back while sub-agents are
    // off.
    EXPECT_FALSE(has_tool(env.session->build_context_for(PromptMode::Workflow)));
}

TEST(WorkflowSession, TurningWorkflowsOffStopsLiveRuns) {
    WfSession env;
    // Prepared but not started; such a run already counts as live and has to be stopped by the
    // settings change.
    auto record = env.runtime->prepare(wf_script("log(1)"), json::Value(nullptr), {});
    auto s = env.session->settings();
    s.workflows.enabled = false;
    env.session->update_settings(s);
    EXPECT_TRUE(record->workflow->state->run_token().is_cancelled());
    // Running it after the cancellation must still return, with Stopped as its result, rather than
    // complete the script.
    const auto result = ralo_runtime::block_on(record->workflow->run());
    EXPECT_EQ(result.kind, ralo_workflow::workflow::RunResult::Stopped);
}

}  // namespace
}  // namespace workflows_test
