/*
 * Runs small workflow scripts against an in-memory agent runner and checks the outcome, the agent
 * rows, the requests made and what a later run reuses from a journal. `wf_run` parses a script,
 * builds a `Workflow` around a `FakeRunner` and blocks until the run ends; the `WfRun` it returns
 * keeps both for inspection. Tests that stop a run midway build the workflow themselves, because
 * `block_on` occupies the test's thread and the cancel has to come from a second thread or from
 * the runner. That second thread is joined before the results are read.
 */
#include "ralo_workflow/workflow.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace workflow_test {
namespace {

using namespace ralo_workflow;
using progress::AgentStatus;
using progress::RunStatus;
using runner::AgentOutcome;
using runner::AgentRequest;
using workflow::Limits;
using workflow::RunResult;
using workflow::Workflow;
namespace json = ralo_runtime::json;

// Answers by the prompt's first word: "fail" fails, "stop" stops, "json"
// answers the JSON after it, "wait" runs until its token is cancelled,
// "flaky" fails on its first attempt; anything else is echoed back, at once
// or, with `gated` set, once the test opens the prompt's gate (`open`).
// Every attempt costs 10 tokens.
class FakeRunner : public runner::AgentRunner {
public:
    // Both parameters are taken by value, so they live in the coroutine's frame and stay valid
    // while it is suspended. The attempt is booked before the prompt is looked at, so failed and
    // stopped attempts cost tokens too.
    ralo_runtime::Task<AgentOutcome> run_agent(AgentRequest request, ralo_runtime::CancellationToken cancel) override {
        int attempt = 0;
        {
            // The lock sits in its own block so that it is released before a `co_await`; held
            // across one, it would block the other calls and might be unlocked on another thread.
            std::lock_guard lock(mu);
            requests.push_back(request);
            // Tokens add up per ordinal, not per attempt: `fail x` with two retries makes three
            // attempts and its row shows 30.
            tokens[request.ordinal] += 10;
            attempt = ++attempts[request.ordinal];
        }
        const std::string& p = request.prompt;
        if (p.starts_with("fail")) co_return AgentOutcome::failed("boom " + p);
        if (p.starts_with("stop")) co_return AgentOutcome::stopped();
        if (p.starts_with("json ")) co_return AgentOutcome::done(json::parse(p.substr(5)));
        // From the second attempt on, the prompt falls through to the echo below.
        if (p.starts_with("flaky") && attempt == 1) co_return AgentOutcome::failed("first try");
        if (p.starts_with("wait")) {
            // Counted before suspending, since the stopping threads poll this number to learn that
            // an agent is running.
            waiting.fetch_add(1);
            co_await cancel.cancelled();
            co_return AgentOutcome::stopped();
        }
        if (gated) {
            ralo_runtime::CancellationToken gate;
            {
                std::lock_guard lock(mu);
                // Indexing creates the gate on first use, whether this call or `open` comes first,
                // and both then act on the same cancellation state.
                gate = gates[p];
                arrived.push_back(p);
            }
            arrival.notify_all();
            // Ends when either the run is stopped or the gate is opened; the next line tells the
            // two apart.
            co_await cancel.child_token(gate).cancelled();
            // Looks at the gate and not at `cancel`: a call whose gate was opened still counts as
            // answered when a stop has come in the meantime. The relaunch test depends on this, as
            // it may cancel right after opening the last gate.
            if (!gate.is_cancelled()) co_return AgentOutcome::stopped();
            std::optional<ralo_runtime::CancellationToken> stop;
            {
                std::lock_guard lock(mu);
                done.push_back(p);
                if (stop_when_done == p) stop = stop_when_done_token;
            }
            // Cancelled before the answer is returned, so the run is already stopped when this
            // call ends, and outside the lock, so that whatever the cancel wakes can take `mu`.
            if (stop) stop->cancel();
        }
        co_return AgentOutcome::done(json::Value("echo " + p));
    }
    // Waits until a call with this prompt has come (false after 30 s: the
    // bound only keeps a fault from hanging the suite).
    bool wait_for_arrival(const std::string& prompt) {
        std::unique_lock lock(mu);
        // The condition is checked before the first wait and `arrived` is never cleared, so a call
        // that came earlier is not missed.
        return arrival.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(arrived.begin(), arrived.end(), prompt) != arrived.end();
        });
    }
    // Lets the call with this prompt answer.
    void open(const std::string& prompt) {
        ralo_runtime::CancellationToken gate;
        {
            std::lock_guard lock(mu);
            gate = gates[prompt];
        }
        gate.cancel();
    }
    std::uint64_t tokens_used(std::uint32_t ordinal) override {
        std::lock_guard lock(mu);
        auto it = tokens.find(ordinal);
        // An ordinal that never reached the runner counts as 0, and looking it up adds no entry.
        return it == tokens.end() ? 0 : it->second;
    }
    std::size_t calls() {
        std::lock_guard lock(mu);
        return requests.size();
    }

    std::mutex mu;
    // Holds one entry per attempt, so `calls` counts retries as well.
    std::vector<AgentRequest> requests;
    std::map<std::uint32_t, std::uint64_t> tokens;
    std::map<std::uint32_t, int> attempts;
    std::atomic<int> waiting{0};
    // Set this before the run starts; `run_agent` reads it without the lock.
    bool gated = false;
    std::map<std::string, ralo_runtime::CancellationToken> gates;
    std::condition_variable arrival;
    std::vector<std::string> arrived;
    std::vector<std::string> done;  // gated calls that answered
    // Cancelled as the call with this prompt answers: a stop that lands
    // between that call and the next.
    std::string stop_when_done;
    ralo_runtime::CancellationToken stop_when_done_token;
};

constexpr std::string_view wf_meta = "export const meta = { name: 'n', description: 'd' }\n";

std::shared_ptr<const script::Script> wf_parse(std::string_view text) {
    auto parsed = script::Script::parse(text);
    // `ADD_FAILURE` records the parser's message but doesn't return; the `std::get` below then
    // throws and ends the test.
    if (auto* d = std::get_if<diagnostic::Diagnostic>(&parsed)) ADD_FAILURE() << d->message;
    return std::get<std::shared_ptr<const script::Script>>(parsed);
}

struct WfRun {
    // Created with the struct so that a test can set the runner up before the workflow is built,
    // and still read it after the run.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<Workflow> wf;
    RunResult result;

    // "completed <json>", "failed <error>" or "stopped".
    std::string outcome() const {
        switch (result.kind) {
            case RunResult::Completed: return "completed " + json::to_compact(result.value);
            case RunResult::Failed: return "failed " + result.error;
            case RunResult::Stopped: return "stopped";
        }
        return "?";
    }
    // One line per row: "phase|label|status|summary or error|tokens".
    std::string rows() const {
        std::string out;
        const auto snap = wf->state->snapshot();
        for (const auto& phase : snap->phases) {
            for (const auto& a : phase.agents) {
                // The status prints as its number, so reordering the enum breaks the expected
                // rows. In them, 2 is an answered call, 3 a failed one, 4 a stopped one and 5 one
                // answered from the journal. The summary wins over the error, and `-` stands for
                // neither.
                out += fmt::format("{}|{}|{}|{}|{}\n", phase.title, a.label, static_cast<int>(a.status),
                                   a.summary.value_or(a.error.value_or("-")), a.tokens);
            }
        }
        return out;
    }
};

WfRun wf_run(std::string_view body, Limits limits = {}, runner::Journal journal = {}, bool with_meta = true) {
    WfRun r;
    // Pass `with_meta` as false when the script brings its own `meta` line, as the phase plan test
    // does.
    const std::string text = with_meta ? std::string(wf_meta) + std::string(body) : std::string(body);
    r.wf = Workflow::with_journal(wf_parse(text), json::Value(nullptr), "/work/dir", r.runner, limits,
                                  std::move(journal));
    r.result = ralo_runtime::block_on(r.wf->run());
    return r;
}

TEST(Workflow, AgentCallsEndToEnd) {
    struct Case {
        std::string_view body;
        std::string_view outcome;
        std::string_view rows;  // empty: not checked
        // Attempts that reached the runner, not calls written in the script.
        std::size_t calls;
    };
    // The retry rows fix the bounds: 2 retries make 3 calls, 10 make only 6, -1 makes 1, and a
    // stopped agent is not retried. Numbers in default labels run over the whole script, so the
    // second agent under `Review` is `Review 3`. In the pipeline row the null item makes no call,
    // and 6 is the length of `echo b`. Error positions point at the call's opening parenthesis,
    // which is column 6 for `agent(` at the start of a line.
    const Case cases[] = {
        {"log('x')", "completed null", "", 0},
        {"return [agent('a'), agent(42)]", R"(completed ["echo a","echo 42"])",
         "Workflow|Workflow 1|2|echo a|10\nWorkflow|Workflow 2|2|echo 42|10\n", 2},
        {"return agent('json {\"k\":[1,2]}').k.length", "completed 2", "", 1},
        {"return agent('fail x')", "completed null", "Workflow|Workflow 1|3|boom fail x|10\n", 1},
        {"return agent('stop x', {retries: 3})", "completed null", "Workflow|Workflow 1|4|-|10\n", 1},
        {"return agent('fail x', {retries: 2})", "completed null", "Workflow|Workflow 1|3|boom fail x|30\n", 3},
        {"return agent('fail x', {retries: 10})", "completed null", "", 6},
        {"return agent('fail x', {retries: -1})", "completed null", "", 1},
        {"return agent('flaky', {retries: 2})", R"(completed "echo flaky")", "Workflow|Workflow 1|2|echo flaky|20\n",
         2},
        {"phase('  Review ')\nagent('a')\nphase('Audit')\nagent('b', {label: 'L', phase: 'P'})\nphase('Review')\n"
         "agent('c')",
         "completed null", "Audit|L|2|echo b|10\nReview|Review 1|2|echo a|10\nReview|Review 3|2|echo c|10\n", 3},
        {"return parallel([() => 1, () => agent('fail'), () => 3])", "completed [1,null,3]", "", 1},
        {"return pipeline(['fail a', 'b', null], x => agent(x), y => y.length)", "completed [null,6,null]", "", 2},
        {"agent('   ')", "failed line 2:6: `agent` needs a prompt", "", 0},
        {"agent()", "failed line 2:6: `agent` needs a prompt", "", 0},
        {"agent('x', 'fast')",
         "failed line 2:6: the second argument to `agent` must be an options object, but found a string", "", 0},
        {"agent('x', {timeout: 5})",
         "failed line 2:6: `timeout` is not an option for `agent`. The options are label, phase, model, effort, "
         "schema, timeoutMs, and retries",
         "", 0},
        {"agent('x', null)\nagent('y', {})", "completed null", "", 2},
        {"phase('')", "failed line 2:6: `phase` needs a title", "", 0},
        {"log()\nlog(' a ')", "completed null", "", 0},
        {"for (const i of [1, 2, 3]) { agent('a') }", "failed line 2:35: this run reached its limit of 2 agents",
         "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Limits limits;
        limits.max_agents = 2;
        // Only the loop row runs with the limit of 2, so its third call is the one that fails; the
        // other rows get 1000 to keep the limit out of their way.
        if (!c.body.starts_with("for")) limits.max_agents = 1000;
        const WfRun r = wf_run(c.body, limits);
        EXPECT_EQ(r.outcome(), c.outcome);
        if (!c.rows.empty()) {
            EXPECT_EQ(r.rows(), c.rows);
        }
        EXPECT_EQ(r.runner->calls(), c.calls);
    }
}

TEST(Workflow, RequestCarriesTheOptions) {
    const WfRun r = wf_run(
        "phase('Audit')\nagent('p', {label: 7, model: 'm', effort: 'high', schema: null, timeoutMs: -3})\n"
        "agent('q', {phase: 'X', schema: {type: 'object'}, timeoutMs: 'soon'})\nagent('r', {timeoutMs: 1e30})");
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_EQ(r.runner->requests.size(), 3u);
    const AgentRequest& a = r.runner->requests[0];
    EXPECT_EQ(a.ordinal, 0u);
    EXPECT_EQ(a.phase, "Audit");
    EXPECT_EQ(a.label, "7");
    EXPECT_EQ(a.model, "m");
    EXPECT_EQ(a.effort, "high");
    // A schema given as null is present and holds JSON null, which differs from no schema at all.
    ASSERT_TRUE(a.schema);
    EXPECT_TRUE(a.schema->is_null());
    // A negative timeout is raised to 0 rather than ignored.
    EXPECT_EQ(a.timeout_ms, 0u);
    const AgentRequest& b = r.runner->requests[1];
    EXPECT_EQ(b.phase, "X");
    // The request carries only a label the script gave; the default `X 2` shows up in the row
    // alone.
    EXPECT_FALSE(b.label);
    EXPECT_EQ(json::to_compact(*b.schema), R"({"type":"object"})");
    // A timeout that is not a number counts as not given.
    EXPECT_FALSE(b.timeout_ms);
    // 1e30 doesn't fit in 64 bits and ends at the largest value instead of wrapping.
    EXPECT_EQ(r.runner->requests[2].timeout_ms, UINT64_MAX);
    // The row keeps the default label; the "phase" option names only it.
    EXPECT_EQ(r.rows(), "Audit|7|2|echo p|10\nAudit|X 2|2|echo q|10\nAudit|Audit 3|2|echo r|10\n");
}

TEST(Workflow, LogPhasesAndPlan) {
    const WfRun r = wf_run(
        "export const meta = { name: 'n', description: 'd', phases: ['A', 'B', 'C'] }\nlog('one')\nlog()\n"
        "phase('D')",
        {}, {}, false);
    const auto snap = r.wf->state->snapshot();
    std::vector<std::string> titles;
    for (const auto& p : snap->phases) titles.push_back(p.title);
    // The planned phases are listed although no agent ran in them, and `D`, which is not in the
    // plan, is added after them.
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "C", "D"}));
    // `log()` without an argument still writes a line, with the text `null`.
    EXPECT_EQ(snap->log, (std::vector<std::string>{"one", "null"}));
    EXPECT_EQ(snap->state, RunStatus::Completed);
    EXPECT_EQ(snap->tokens, 0u);
}

TEST(Workflow, SummaryIsCutAtFourThousandCharacters) {
    const WfRun r = wf_run("const s = agent('json \"' + 'é'.padEnd(4001, 'x') + '\"')\nreturn [s.length, "
                           "agent('json \"' + 'y'.padEnd(4000, 'z') + '\"').length]");
    // The script gets its full values back, 4001 and 4000 characters long; only the summary in the
    // row is shortened.
    EXPECT_EQ(r.outcome(), "completed [4001,4000]");
    const auto snap = r.wf->state->snapshot();
    const auto& rows = snap->phases[0].agents;
    // The first answer is one `é` and 4000 `x`. Cutting at 4000 characters leaves the `é` and 3999
    // `x`; as `é` takes two bytes in UTF-8, a cut by bytes would leave one `x` fewer.
    EXPECT_EQ(*rows[0].summary, "é" + std::string(3999, 'x') + "\n\u2026 truncated");
    // Exactly 4000 characters is still within the limit, so no marker is added.
    EXPECT_EQ(rows[1].summary->size(), 4000u);
}

TEST(Workflow, JournalReuseAcrossRuns) {
    const std::string first = "agent('a')\nagent('b')\nagent('c')\nagent('fail')";
    WfRun one = wf_run(first);
    runner::Journal journal = one.wf->journal_copy();
    EXPECT_EQ(journal.size(), 3u);  // the failed call is not kept

    // Same first two prompts, third changed: two reused, the rest run again
    // and the old answers from the third ordinal on are dropped.
    WfRun two = wf_run("agent('a')\nagent('b')\nagent('C')\nagent('fail')", {}, journal);
    // Only `C` and `fail` reach the runner. The two reused rows show status 5 and no tokens, since
    // nothing was asked for them.
    EXPECT_EQ(two.runner->calls(), 2u);
    EXPECT_EQ(two.rows(),
              "Workflow|Workflow 1|5|echo a|0\nWorkflow|Workflow 2|5|echo b|0\nWorkflow|Workflow 3|2|echo C|10\n"
              "Workflow|Workflow 4|3|boom fail|10\n");
    const auto kept = two.wf->journal_copy();
    // `{2}` is the place of the third call, counted from 0. An entry matches only if the prompt is
    // the same too, so the new `C` is found and the old `c` is gone.
    ASSERT_TRUE(kept.take_matching({2}, "C"));
    EXPECT_FALSE(kept.take_matching({2}, "c"));

    // A stored answer whose value is null is reused like any other.
    runner::Journal nulls;
    // Recorded by hand with the place and prompt the script will use; if either differed, the call
    // would go to the runner.
    nulls.record({0}, "json null", AgentOutcome::done(json::Value(nullptr)));
    WfRun three = wf_run("return agent('json null')", {}, nulls);
    EXPECT_EQ(three.runner->calls(), 0u);
    EXPECT_EQ(three.outcome(), "completed null");
}

// One row per agent call: its prompt, "label status".
std::map<std::string, std::string> rows_by_prompt(const Workflow& wf) {
    std::map<std::string, std::string> out;
    const auto snap = wf.state->snapshot();
    for (const auto& phase : snap->phases) {
        // Prompts are the keys, so this suits only scripts whose prompts all differ; of two equal
        // ones, the later row would remain.
        for (const auto& a : phase.agents) out[a.prompt] = fmt::format("{} {}", a.label, static_cast<int>(a.status));
    }
    return out;
}

TEST(Workflow, RelaunchAnswersEveryFinishedCall) {
    // A run stopped after some calls answered (in an order the test picks),
    // either as a call answers (between calls) or while another call runs,
    // then relaunched with its journal: every call that answered before the
    // stop is answered from the journal, the others are asked once, and the
    // result is that of a run never stopped. The first call of each branch
    // keeps its ordinal, journal answers or not.
    const std::string seq = "const a = agent('a')\nconst b = agent('b ' + a)\nconst c = agent('c')\nreturn [a, b, c]";
    // Two branches of two calls each. The order in which the test answers them decides which
    // branch makes its second call first, so the order of the later calls can differ between runs.
    const std::string par_equal =
        "const r = parallel([() => [agent('p1'), agent('p2')], () => [agent('q1'), agent('q2')]])\n"
        "return [r, agent('after ' + r.length)]";
    // Branches of one, three and no calls. The null result still counts in `r.length`, so the last
    // prompt is `after 3`.
    const std::string par_unequal =
        "const r = parallel([() => agent('u1'), () => [agent('v1'), agent('v2'), agent('v3')], () => null])\n"
        "return [r, agent('after ' + r.length)]";
    const std::string pipe2 =
        "const r = pipeline(['x', 'y'], i => agent('one ' + i), a => agent('two ' + a))\nreturn [r, agent('after')]";
    const std::string pipe3 =
        "const r = pipeline(['x', 'y'], i => agent('one ' + i), a => agent('two ' + a), a => agent('three ' + a))\n"
        "return [r, agent('after')]";
    // Later stages build their prompt from the echoed answer: `one x` is answered `echo one x`, so
    // the second stage asks `two echo one x`.
    const std::string two_x = "two echo one x", two_y = "two echo one y";
    const std::string three_x = "three echo two echo one x", three_y = "three echo two echo one y";
    struct Case {
        std::string script;
        // The order has to be possible: a prompt that depends on another one's answer must come
        // after it, or the driver waits for a call that can't arrive.
        std::vector<std::string> answered;  // in this order; the stop comes with the last one...
        std::string stop_during;            // ...or, when set, once this call has come
        std::vector<std::string> first_calls;  // of the branches: their labels stay
    };
    // Take the third row: `p1`, `q1` and `q2` are answered and the stop comes while `p2` runs. The
    // relaunch must then take those three from the journal and ask only `p2` and `after 2`.
    const std::vector<Case> cases = {
        {seq, {"a", "b echo a"}, "", {"a"}},
        {seq, {"a", "b echo a"}, "c", {"a"}},
        {par_equal, {"p1", "q1", "q2"}, "p2", {"p1", "q1"}},
        {par_equal, {"q1", "q2", "p1", "p2"}, "", {"p1", "q1"}},
        {par_equal, {"p1", "q1", "q2", "p2"}, "after 2", {"p1", "q1"}},
        {par_unequal, {"v1", "v2", "u1"}, "v3", {"u1", "v1"}},
        {par_unequal, {"u1", "v1", "v2", "v3"}, "", {"u1", "v1"}},
        {pipe2, {"one x", "one y", two_x, two_y}, "after", {"one x", "one y"}},
        {pipe2, {"one y", two_y, "one x"}, two_x, {"one x", "one y"}},
        {pipe2, {"one x", "one y"}, "", {"one x", "one y"}},
        {pipe3, {"one x", "one y", two_x, two_y, three_x, three_y}, "after", {"one x", "one y"}},
        {pipe3, {"one y", two_y, "one x", three_y}, "", {"one x", "one y"}},
        {pipe3, {"one y", "one x", two_x, three_x, two_y}, three_y, {"one x", "one y"}},
    };
    for (const Case& c : cases) {
        const std::string name = c.script.substr(0, 40) + " / " + c.answered.back() + " / " + c.stop_during;
        // The yardstick for the case: the same script run without gates or a stop, giving the
        // expected result and the prompts it takes to get there.
        const WfRun whole = wf_run(c.script);
        std::vector<std::string> asked_whole;
        for (const auto& r : whole.runner->requests) asked_whole.push_back(r.prompt);

        WfRun first;
        first.runner->gated = true;
        first.wf = Workflow::with_journal(wf_parse(std::string(wf_meta) + c.script), json::Value(nullptr), "/w",
                                          first.runner, {}, {});
        if (c.stop_during.empty()) {
            // Set before the run starts, and after the workflow is built, because the token
            // belongs to the workflow's state.
            first.runner->stop_when_done = c.answered.back();
            first.runner->stop_when_done_token = first.wf->state->run_token();
        }
        // `block_on` below keeps this thread busy, so a second one opens the gates.
        std::thread driver([&] {
            for (const auto& prompt : c.answered) {
                if (!first.runner->wait_for_arrival(prompt)) {
                    ADD_FAILURE() << name << ": " << prompt << " never came";
                    // Without this cancel, the run would wait on closed gates for ever, and
                    // neither `block_on` nor the join would return.
                    first.wf->state->run_token().cancel();
                    return;
                }
                first.runner->open(prompt);
            }
            if (!c.stop_during.empty()) {
                // The gate of this call stays closed, so the stop is sure to find it running and
                // it isn't recorded as done.
                EXPECT_TRUE(first.runner->wait_for_arrival(c.stop_during)) << name;
                first.wf->state->run_token().cancel();
            }
        });
        first.result = ralo_runtime::block_on(first.wf->run());
        driver.join();
        ASSERT_EQ(first.outcome(), "stopped") << name;
        std::vector<std::string> done = first.runner->done;
        // Sorted because the driver opens the next gate as soon as that call has come, without
        // waiting for the previous answer, so the order of answers is not fixed.
        std::sort(done.begin(), done.end());
        std::vector<std::string> answered = c.answered;
        std::sort(answered.begin(), answered.end());
        ASSERT_EQ(done, answered) << name;

        const WfRun again = wf_run(c.script, {}, first.wf->journal_copy());
        EXPECT_EQ(again.outcome(), whole.outcome()) << name;
        // Every call is asked to its end once over both runs.
        std::vector<std::string> asked = done;
        // For the first row, the first run answered `a` and `b echo a` and the relaunch asks `c`:
        // together the three prompts of the whole run. A repeated prompt or a lost one would make
        // the lists differ.
        for (const auto& r : again.runner->requests) asked.push_back(r.prompt);
        std::sort(asked.begin(), asked.end());
        std::sort(asked_whole.begin(), asked_whole.end());
        EXPECT_EQ(asked, asked_whole) << name;
        const auto rows_first = rows_by_prompt(*first.wf);
        const auto rows_again = rows_by_prompt(*again.wf);
        // The text ends in a blank and the status number, and 5 marks an answer from the journal.
        for (const auto& prompt : c.answered) EXPECT_TRUE(rows_again.at(prompt).ends_with(" 5")) << name << ": " << prompt;
        for (const auto& prompt : c.first_calls) {
            // Cuts off the last two characters, the blank and the one-digit status, to compare the
            // labels alone; the status differs between the two runs.
            EXPECT_EQ(rows_again.at(prompt).substr(0, rows_again.at(prompt).size() - 2),
                      rows_first.at(prompt).substr(0, rows_first.at(prompt).size() - 2))
                << name << ": " << prompt;
        }
    }
}

TEST(WorkflowRunState, SnapshotsAndChanges) {
    auto state = progress::RunState::create({"A"});
    auto watcher = state->subscribe();
    const auto first = state->snapshot();
    EXPECT_EQ(first, state->snapshot());  // no change: the same snapshot
    state->resume();                      // never paused: nothing happens
    EXPECT_EQ(state->version(), 0u);
    EXPECT_EQ(first, state->snapshot());

    const auto token = state->register_agent(0, "A 1", "p");
    state->agent_started(0);
    state->agent_finished(0, AgentStatus::Done, "s", std::nullopt, 7);
    state->agent_finished(0, AgentStatus::Failed, std::nullopt, "e", 9);  // replaces, not adds
    // Registering, starting and finishing twice make four changes.
    EXPECT_EQ(state->version(), 4u);
    EXPECT_EQ(watcher.current(), 4u);  // the watcher sees only the latest value
    const auto later = state->snapshot();
    EXPECT_NE(first, later);
    ASSERT_EQ(later->phases[0].agents.size(), 1u);
    const auto& row = later->phases[0].agents[0];
    EXPECT_EQ(row.status, AgentStatus::Failed);
    EXPECT_FALSE(row.summary);
    EXPECT_EQ(row.error, "e");
    // The second finish puts 9 in place of 7; adding them would give 16. The summary of the first
    // finish is cleared in the same way.
    EXPECT_EQ(later->tokens, 9u);
    EXPECT_FALSE(state->take_restart(0));

    // The agent's token is a child of the run token.
    EXPECT_FALSE(token.is_cancelled());
    state->run_token().cancel();
    EXPECT_TRUE(token.is_cancelled());
    state->finish(RunStatus::Stopped, std::nullopt);
    EXPECT_EQ(state->snapshot()->state, RunStatus::Stopped);
    // The finishing change is the last one.
    const std::uint64_t last = state->version();
    EXPECT_TRUE(state->finished_by(last));
    // The run counts as finished from the version of the finishing change on, not one earlier.
    EXPECT_FALSE(state->finished_by(last - 1));
    state->changed();
    state->log("late");
    // After the finish, neither a change notice nor a log line moves the version.
    EXPECT_EQ(state->version(), last);
}

TEST(Workflow, LimitsAreClamped) {
    // The values fill concurrency, items, steps and agents, in that order. Each one is too small
    // here and is raised to its lower bound.
    const Limits low = Limits{0, 0, 10, 0}.clamped();
    EXPECT_EQ(low.concurrency, 1u);
    EXPECT_EQ(low.max_items, 1u);
    EXPECT_EQ(low.max_steps, 1000u);
    EXPECT_EQ(low.max_agents, 1u);
    const Limits high = Limits{99, 99999, 1u << 30, 5000}.clamped();
    EXPECT_EQ(high.concurrency, 16u);
    EXPECT_EQ(high.max_items, 4096u);
    // This step count lies within the allowed range and is kept, while the other three are cut to
    // their upper bounds.
    EXPECT_EQ(high.max_steps, 1u << 30);
    EXPECT_EQ(high.max_agents, 1000u);

    Limits two_items;
    two_items.max_items = 2;
    EXPECT_EQ(wf_run("parallel([() => 1, () => 2, () => 3])", two_items).outcome(),
              "failed line 2:9: `parallel` was given 3 items, more than the limit of 2; split the work into smaller "
              "batches");
    Limits few_steps;
    few_steps.max_steps = 0;
    // The run clamps the limits itself: 0 was given, and the message names 1000.
    EXPECT_EQ(wf_run("while (true) {}", few_steps).outcome(),
              "failed line 2:1: this script ran for more than 1000 steps and was stopped");
}

TEST(Workflow, ConcurrencyIsBoundedByThePermits) {
    // With one permit, the second waiting agent cannot start before the
    // first has ended; the stop then releases both.
    Limits one;
    one.concurrency = 1;
    WfRun r;
    r.wf = Workflow::with_journal(wf_parse(std::string(wf_meta) + "const r = parallel([() => agent('wait 1'), () => "
                                                                  "agent('wait 2'), () => 5])\nreturn r"),
                                  json::Value(nullptr), "/w", r.runner, one, {});
    std::thread stopper([&] {
        // The first agent is running; the second one waits for the permit.
        for (int i = 0; i < 2000 && (r.runner->waiting.load() == 0 || r.wf->permits.waiting() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above gives up after 2000 waits of 5 ms, about 10 seconds, so a fault shows up
        // as a failed check here and the cancel below still ends the run.
        EXPECT_EQ(r.wf->permits.waiting(), 1u);
        EXPECT_EQ(r.runner->waiting.load(), 1);
        r.wf->state->run_token().cancel();
        r.wf->state->resume();
        r.wf->state->changed();
    });
    r.result = ralo_runtime::block_on(r.wf->run());
    stopper.join();
    // A cancelled run ends stopped even though the script got past the
    // agents: the interpreter notices it at the next statement.
    EXPECT_EQ(r.outcome(), "stopped");
    // The first agent had reached the runner and cost 10 tokens. The second was stopped while it
    // waited for the permit, so it has a row but no tokens, and the runner saw one call.
    EXPECT_EQ(r.rows(), "Workflow|Workflow 1|4|-|10\nWorkflow|Workflow 2|4|-|0\n");
    EXPECT_EQ(r.runner->calls(), 1u);
    EXPECT_EQ(r.wf->state->snapshot()->state, RunStatus::Stopped);
}

TEST(Workflow, StoppedWhileTheLastAgentRunsEndsStopped) {
    // The script has nothing left after the agent the stop ends.
    for (const std::string_view body : {"agent('wait')", "return agent('wait')", "const r = [agent('wait')]"}) {
        WfRun r;
        r.wf = Workflow::with_journal(wf_parse(std::string(wf_meta) + std::string(body)), json::Value(nullptr), "/w",
                                      r.runner, {}, {});
        std::thread stopper([&] {
            // Waits until the agent is inside the runner, so that the stop hits a running agent
            // and not a run that has yet to begin.
            for (int i = 0; i < 2000 && r.runner->waiting.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.wf->state->run_token().cancel();
        });
        r.result = ralo_runtime::block_on(r.wf->run());
        stopper.join();
        // The script itself comes to its end here with null for the stopped agent, so the run must
        // look at the stop once more before it reports a result; otherwise this would read
        // `completed null`.
        EXPECT_EQ(r.outcome(), "stopped") << body;
        // The state that watchers see must agree with the returned result.
        EXPECT_EQ(r.wf->state->status(), RunStatus::Stopped) << body;
    }
}

TEST(Workflow, ResultAndSchemaConversionsAreBounded) {
    // 2^20 leaves that share their halves: small to hold, large to convert.
    Limits small;
    small.max_text_bytes = 1000;
    small.max_array_items = 100;
    // Each step doubles the leaves but adds only one array of two items, so the loop stays within
    // the limits. Written out in full, the value passes 100 items at the seventh doubling, with
    // 128.
    const std::string shared = "let a = [1]; let n = 0; while (n < 20) { a = [a, a]; n = n + 1 }\n";
    EXPECT_EQ(wf_run(shared + "return a", small).outcome(),
              "failed line 3:1: this array would hold more than the limit of 100 items");
    EXPECT_EQ(wf_run(shared + "agent('x', {schema: a})", small).outcome(),
              "failed line 3:6: this array would hold more than the limit of 100 items");
    // A small nested value passes under the same limits.
    EXPECT_EQ(wf_run("return [[1, 2], 'x']", small).outcome(), "completed [[1,2],\"x\"]");
}

TEST(Workflow, LogCountsAgainstTheRunBudget) {
    Limits small;
    // High enough that the byte budget runs out first: with 900 characters a line, 23 lines
    // already make 20700 bytes.
    small.max_steps = 100000;
    small.max_run_bytes = 20000;
    const WfRun r = wf_run("while (true) { log('x'.padEnd(900)) }", small);
    EXPECT_EQ(r.outcome(),
              "failed line 2:19: this run would hold more than its limit of 20000 bytes in values and log lines");
    // A snapshot carries the newest lines only.
    const WfRun many = wf_run("let n = 0; while (n < 1500) { log(n); n = n + 1 }");
    const auto snap = many.wf->state->snapshot();
    EXPECT_EQ(snap->log_lines, 1500u);
    ASSERT_EQ(snap->log.size(), progress::snapshot_log_lines);
    EXPECT_EQ(snap->log.front(), "500");
    EXPECT_EQ(snap->log.back(), "1499");
}

TEST(Workflow, ForeignThreadCancelAtAnyMoment) {
    // Cancels land at different points of a busy run; every run ends
    // stopped or completed, never hangs or fails.
    for (int delay_us : {0, 50, 200, 1000, 5000}) {
        WfRun r;
        r.wf = Workflow::with_journal(
            wf_parse(std::string(wf_meta) +
                     "let n = 0\nwhile (n < 200) { n = n + 1; parallel([() => agent('a' + n), () => agent('b' + n)]) }\n"
                     "return n"),
            json::Value(nullptr), "/w", r.runner, {}, {});
        // With no delay the cancel may come before the run has started; with a long one it may
        // come after the end.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            r.wf->state->run_token().cancel();
        });
        r.result = ralo_runtime::block_on(r.wf->run());
        // The thread uses `r` by reference, so it must end before `r` goes out of scope;
        // destroying a thread that was not joined would also end the program.
        stopper.join();
        // Timing decides which of the two it is, so both are accepted. 200 is the value of `n`
        // when the loop ends undisturbed.
        EXPECT_TRUE(r.outcome() == "stopped" || r.outcome() == "completed 200") << r.outcome();
        EXPECT_TRUE(progress::is_finished(r.wf->state->snapshot()->state));
    }
}

}  // namespace
}  // namespace workflow_test
