// Child agents driven through their six tools on a composed session whose
// model calls go to the loopback mock provider. Children whose task name
// starts with "stall" get a transient failure and then wait out a long
// retry delay, which keeps them running until they are aborted.

#include "sdk_test_support.hpp"

#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace ralo_sdk::subagents_testing {

using namespace ralo_sdk::session;
using Json = ralo_runtime::json::Value;

using SubagentHome = ralo_runtime::testing::ScopedHome;

// Polls (at most about ten seconds) until `done` holds.
bool subagent_eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct SubagentFixture {
    SubagentHome home;
    mock::MockProvider provider;
    std::shared_ptr<Session> session;

    // `adjust` changes the options before the session is built.
    explicit SubagentFixture(std::string reply = "done: ok",
                             const std::function<void(options::SessionOptions&)>& adjust = {})
        : provider(ralo_runtime::block_on(
              mock::MockProvider::start(home.dir.path() / "mock", mock::MockScript{{{std::move(reply)}}}))) {
        auto options = test_support::subagent_mock_options(provider, home.dir.path() / "work");
        if (adjust) adjust(options);
        options.session = options::SessionSource{options::SessionSource::Create{}};
        options.session_dir = home.dir.path() / "sessions";
        const Session::BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
            return o.build(std::move(listener));
        };
        session = Session::create_with(options, build, [](const SessionEvent&) -> std::optional<Event> {
            return std::nullopt;
        });
    }

    // Children left running would go on calling the model (and reading
    // HOME) into the next test: close the parent and let them stop.
    ~SubagentFixture() {
        if (!session) return;
        auto children = runtime();
        session->close();
        for (const auto& info : children->list()) {
            auto record = children->resolve(info.id);
            // A turn task holds its record until it has ended: the runtime
            // holds it four times (its list and three names) and this loop
            // once, so a higher count means a turn is still on its way out.
            subagent_eventually([&] { return !record->session->is_running() && record.use_count() <= 5; });
        }
    }

    std::shared_ptr<ralo_coding::subagents::SubagentRuntime> runtime() const {
        return session->agent()->subagent_runtime();
    }
};

struct ToolAnswer {
    bool ok = false;
    std::string text;
    Json json() const { return ralo_runtime::json::parse(text); }
};

// The error is caught inside the task, so no exception object is shared
// between a runtime thread and the test's thread.
ralo_runtime::Task<ToolAnswer> subagent_execute(ralo_agent::tool::AgentToolRef tool, Json args,
                                                ralo_runtime::CancellationToken token) {
    try {
        auto op = tool->execute("call-1", std::move(args), std::move(token), {});
        const auto result = co_await std::move(op);
        std::string text;
        for (const auto& block : result.content) {
            if (const auto* t = block.get_if<ralo_ai::types::ContentBlock::Text>()) text += t->text;
        }
        co_return ToolAnswer{!result.is_error, text};
    } catch (const ralo_runtime::Error& e) {
        co_return ToolAnswer{false, e.chain()};
    }
}

ToolAnswer subagent_call(const std::shared_ptr<AgentSession>& agent, std::string_view name, const std::string& args,
                         ralo_runtime::CancellationToken token = {}) {
    for (const auto& tool : agent->active_tools()) {
        if (tool->name() == name) {
            return ralo_runtime::block_on(subagent_execute(tool, ralo_runtime::json::parse(args), std::move(token)));
        }
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
}

std::string subagent_status(const std::shared_ptr<ralo_coding::subagents::SubagentRuntime>& runtime,
                            std::string_view target) {
    return std::string(ralo_coding::child_turn::status_text(runtime->resolve(target)->snapshot().status));
}

std::vector<std::string> subagent_tool_names(const std::shared_ptr<AgentSession>& agent) {
    return agent->available_tool_names();
}

TEST(Subagents, ToolsFollowTheSetting) {
    SubagentFixture f;
    auto agent = f.session->agent();
    const std::vector<std::string> six{"spawn_agent", "send_message", "followup_task",
                                       "wait_agent",  "list_agents",  "interrupt_agent"};
    auto names = subagent_tool_names(agent);
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()), six);
    EXPECT_EQ(subagent_call(agent, "list_agents", "{}").text, "[]");

    // Turning sub-agents off removes the tools and interrupts the children.
    ASSERT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"stall_off","prompt":"wait"})").ok);
    auto record = f.runtime()->resolve("stall_off");
    ASSERT_TRUE(subagent_eventually([&] { return record->session->is_running(); }));
    auto settings = agent->settings();
    settings.subagents.enabled = false;
    agent->update_settings(settings);
    names = subagent_tool_names(agent);
    EXPECT_EQ(std::find(names.begin(), names.end(), "spawn_agent"), names.end());
    EXPECT_EQ(record->snapshot().status, ralo_coding::child_turn::AgentStatus::Interrupted);
    EXPECT_TRUE(subagent_eventually([&] { return !record->session->is_running(); }));
    settings.subagents.enabled = true;
    agent->update_settings(settings);
    names = subagent_tool_names(agent);
    EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()), six);
}

// Refused calls: the checks and their order, before anything is created.
TEST(Subagents, RefusedCallsChangeNothing) {
    SubagentFixture f;
    auto agent = f.session->agent();
    static constexpr struct {
        const char* tool;
        const char* args;
        const char* error;
    } cases[] = {
        {"spawn_agent", R"({"prompt":"p"})", "missing field `task_name`"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","fork_turns":"ALL"})",
         "fork_turns must be 'none', 'all', or a positive integer"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","fork_turns":0})",
         "fork_turns must be 'none', 'all', or a positive integer"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","fork_turns":-1})",
         "fork_turns must be 'none', 'all', or a positive integer"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","fork_turns":2.5})",
         "fork_turns must be 'none', 'all', or a positive integer"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","fork_turns":true})",
         "fork_turns must be 'none', 'all', or a positive integer"},
        {"spawn_agent", R"({"task_name":"Bad","prompt":"  "})",
         "task_name must use 1 to 64 lower-case ASCII letters, digits, or underscores"},
        {"spawn_agent", R"({"task_name":"a-b","prompt":"p"})",
         "task_name must use 1 to 64 lower-case ASCII letters, digits, or underscores"},
        {"spawn_agent", R"({"task_name":"","prompt":"p"})",
         "task_name must use 1 to 64 lower-case ASCII letters, digits, or underscores"},
        {"spawn_agent",
         R"({"task_name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","prompt":"p"})",
         "task_name must use 1 to 64 lower-case ASCII letters, digits, or underscores"},
        {"spawn_agent", R"({"task_name":"a","prompt":" \n "})", "prompt must not be empty"},
        {"spawn_agent", R"({"task_name":"a","prompt":"\u3000\u00a0"})", "prompt must not be empty"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","model":"nothing-like-it","reasoning_effort":"x"})",
         "no model matches subagent model 'nothing-like-it'"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","reasoning_effort":"High"})",
         "unknown subagent reasoning_effort 'High'"},
        {"spawn_agent", R"({"task_name":"a","prompt":"p","reasoning_effort":"extreme"})",
         "unknown subagent reasoning_effort 'extreme'"},
        {"send_message", R"({"target":"a","message":" "})", "message must not be empty"},
        {"send_message", R"({"target":"a","message":"\u2028"})", "message must not be empty"},
        {"send_message", R"({"target":"a","message":"m"})", "unknown subagent target 'a'"},
        {"followup_task", R"({"target":"a","prompt":""})", "prompt must not be empty"},
        {"followup_task", R"({"target":"a","prompt":"\u3000"})", "prompt must not be empty"},
        {"followup_task", R"({"target":"a","prompt":"p"})", "unknown subagent target 'a'"},
        {"wait_agent", R"({"targets":[]})", "targets must contain at least one subagent"},
        {"wait_agent", R"({"targets":["a"]})", "unknown subagent target 'a'"},
        {"interrupt_agent", R"({})", "missing field `target`"},
        {"interrupt_agent", R"({"target":"a"})", "unknown subagent target 'a'"},
    };
    for (const auto& c : cases) {
        const auto answer = subagent_call(agent, c.tool, c.args);
        EXPECT_FALSE(answer.ok) << c.tool << " " << c.args;
        EXPECT_EQ(answer.text, c.error) << c.tool << " " << c.args;
    }
    EXPECT_EQ(subagent_call(agent, "list_agents", "{}").text, "[]");
    // The refused spawn kept nothing: the name is still free.
    EXPECT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"a","prompt":"p"})").ok);
}

// Spawn, wait, follow-up and list against the mock; the child's store is a
// file of its own that names the parent, and its usage reaches the parent.
TEST(Subagents, SpawnWaitFollowupAndList) {
    SubagentFixture f;
    auto agent = f.session->agent();
    const auto parent_before = agent->totals();

    const auto spawned = subagent_call(agent, "spawn_agent", R"({"task_name":"alpha","prompt":"  look around"})");
    ASSERT_TRUE(spawned.ok) << spawned.text;
    const Json info = spawned.json();
    const std::string id = info["id"].get<std::string>();
    EXPECT_EQ(spawned.text, "{\n  \"id\": \"" + id +
                                "\",\n  \"taskName\": \"alpha\",\n  \"canonicalPath\": \"/root/alpha\",\n  \"status\": "
                                "\"queued\"\n}");

    const auto waited = subagent_call(agent, "wait_agent", R"({"targets":["alpha","/root/alpha"],"timeout_ms":600000})");
    ASSERT_TRUE(waited.ok) << waited.text;
    const Json outcome = waited.json();
    EXPECT_EQ(outcome["timedOut"], false);
    ASSERT_EQ(outcome["agents"].size(), 2u);
    EXPECT_EQ(outcome["agents"][0]["status"], "completed");
    EXPECT_EQ(outcome["agents"][0]["result"], "done: ok");
    EXPECT_FALSE(outcome["agents"][0].contains("error"));
    EXPECT_EQ(outcome["agents"][1]["id"], id);

    // The same record under its id.
    EXPECT_EQ(subagent_call(agent, "interrupt_agent", "{\"target\":\"" + id + "\"}").json()["status"], "completed");
    EXPECT_EQ(subagent_call(agent, "send_message", R"({"target":"alpha","message":"more"})").text,
              "subagent 'alpha' is completed. Use followup_task to start another turn");
    EXPECT_EQ(subagent_call(agent, "spawn_agent", R"({"task_name":"alpha","prompt":"again"})").text,
              "task name 'alpha' already exists. Use followup_task for that child");

    const auto followed = subagent_call(agent, "followup_task", R"({"target":"alpha","prompt":"next"})");
    ASSERT_TRUE(followed.ok) << followed.text;
    EXPECT_EQ(followed.json()["status"], "queued");
    EXPECT_FALSE(followed.json().contains("result"));
    ASSERT_TRUE(subagent_call(agent, "wait_agent", R"({"targets":["alpha"],"timeout_ms":600000})").ok);
    const Json listed = subagent_call(agent, "list_agents", "{}").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "completed");

    // The child's own file: its header names the parent; the custom entry,
    // then two user prompts (the first untrimmed) and two answers.
    auto record = f.runtime()->resolve("alpha");
    const auto child_file = record->session->with_manager([](auto& m) { return m.file_path(); });
    ASSERT_TRUE(child_file.has_value());
    auto reopened = ralo_coding::session::manager::SessionManager::open(*child_file);
    const auto parent_file = agent->with_manager([](auto& m) { return m.file_path(); });
    EXPECT_EQ(reopened.header().parent_session, parent_file->string());
    ASSERT_FALSE(reopened.entries().empty());
    const auto* custom = reopened.entries().front().get_if<ralo_coding::session::entry::SessionEntry::Custom>();
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->custom_type, "subagent");
    ASSERT_TRUE(custom->data.has_value());
    EXPECT_EQ(ralo_runtime::json::to_compact(*custom->data),
              R"({"taskName":"alpha","canonicalPath":"/root/alpha","parentSessionId":")" +
                  agent->with_manager([](auto& m) { return m.session_id(); }) + "\"}");
    const auto messages = reopened.build_session_context().messages;
    ASSERT_EQ(messages.size(), 4u);
    const auto* first = messages[0].get_if<ralo_agent::message::AgentMessage::User>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->content.as_text(), "  look around");

    // Two child replies were rolled up into the parent's totals.
    const auto child_totals = record->session->totals();
    EXPECT_GT(child_totals.total_tokens, 0u);
    EXPECT_EQ(agent->totals().total_tokens, parent_before.total_tokens + child_totals.total_tokens);
}

// Steering a running child, interrupting it (twice), and a follow-up on the
// interrupted child; the fifth concurrent child waits for a permit and, when
// interrupted while it waits, never runs.
TEST(Subagents, InterruptsAndTheFourPermits) {
    SubagentFixture f;
    auto agent = f.session->agent();
    auto runtime = f.runtime();
    for (const char* name : {"stall_1", "stall_2", "stall_3", "stall_4", "stall_5"}) {
        ASSERT_TRUE(subagent_call(agent, "spawn_agent",
                                  std::string(R"({"task_name":")") + name + R"(","prompt":"wait"})")
                        .ok);
    }
    ASSERT_TRUE(subagent_eventually([&] {
        int running = 0;
        for (const auto& a : runtime->list()) running += a.status == ralo_coding::child_turn::AgentStatus::Running;
        return running == 4;
    }));
    EXPECT_EQ(subagent_status(runtime, "stall_5"), "queued");
    EXPECT_EQ(subagent_call(agent, "send_message", R"({"target":"stall_5","message":"hint"})").json()["status"],
              "queued");

    // A wait on busy children times out (clamped up to 250 ms) and shows them
    // as they are.
    const Json timed = subagent_call(agent, "wait_agent", R"({"targets":["stall_1","stall_5"],"timeout_ms":10})").json();
    EXPECT_EQ(timed["timedOut"], true);
    EXPECT_EQ(timed["agents"][0]["status"], "running");
    EXPECT_EQ(timed["agents"][1]["status"], "queued");

    // A cancelled call ends the wait; the children go on.
    ralo_runtime::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(subagent_call(agent, "wait_agent", R"({"targets":["stall_1"]})", cancelled).text, "wait cancelled");
    // Also when the token fires while the call waits (most likely it does).
    ralo_runtime::CancellationToken later;
    std::string ended;
    std::thread waiter([&] { ended = subagent_call(agent, "wait_agent", R"({"targets":["stall_1"]})", later).text; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.cancel();
    waiter.join();
    EXPECT_EQ(ended, "wait cancelled");
    EXPECT_EQ(subagent_status(runtime, "stall_1"), "running");

    // The queued child is interrupted at once and never starts.
    const Json queued = subagent_call(agent, "interrupt_agent", R"({"target":"stall_5"})").json();
    EXPECT_EQ(queued["status"], "interrupted");
    EXPECT_EQ(queued["error"], "interrupted");

    auto first = runtime->resolve("stall_1");
    EXPECT_TRUE(first->session->is_running());
    EXPECT_TRUE(subagent_call(agent, "send_message", R"({"target":"stall_1","message":"hint"})").ok);
    EXPECT_EQ(subagent_call(agent, "interrupt_agent", R"({"target":"stall_1"})").json()["status"], "interrupted");
    ASSERT_TRUE(subagent_eventually([&] { return !first->session->is_running(); }));
    // The aborted run's own outcome is dropped; a second interrupt changes nothing.
    EXPECT_EQ(subagent_call(agent, "interrupt_agent", R"({"target":"stall_1"})").json()["error"], "interrupted");
    EXPECT_EQ(subagent_call(agent, "send_message", R"({"target":"stall_1","message":"m"})").text,
              "subagent 'stall_1' is interrupted. Use followup_task to start another turn");

    // The permit freed by stall_1 is not taken by the interrupted stall_5.
    EXPECT_EQ(subagent_status(runtime, "stall_5"), "interrupted");
    auto fifth = runtime->resolve("stall_5");
    EXPECT_FALSE(fifth->session->is_running());
    EXPECT_EQ(fifth->session->with_manager([](auto& m) { return m.build_session_context().messages.size(); }), 0u);

    // A follow-up on the interrupted child starts it again, without the
    // steering message left in its queue.
    EXPECT_EQ(subagent_call(agent, "followup_task", R"({"target":"stall_5","prompt":"go"})").json()["status"],
              "queued");
    ASSERT_TRUE(subagent_eventually([&] { return subagent_status(runtime, "stall_5") == "running"; }));
    EXPECT_TRUE(fifth->session->steering_queue()->items.empty());
    EXPECT_EQ(subagent_call(agent, "followup_task", R"({"target":"stall_5","prompt":"go"})").text,
              "subagent 'stall_5' is still busy");
    f.session->close();
}

// Interrupts sent from another thread at shifting moments race the child's
// quick completion: each child ends completed or interrupted, and stops.
TEST(Subagents, InterruptRacesCompletion) {
    SubagentFixture f;
    auto agent = f.session->agent();
    auto runtime = f.runtime();
    for (int round = 0; round < 12; ++round) {
        const std::string name = "race_" + std::to_string(round);
        ASSERT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":")" + name + R"(","prompt":"p"})").ok);
        std::thread interrupter([&agent, name, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
            subagent_call(agent, "interrupt_agent", R"({"target":")" + name + "\"}");
        });
        interrupter.join();
        auto record = runtime->resolve(name);
        ASSERT_TRUE(subagent_eventually([&] {
            return ralo_coding::child_turn::is_finished(record->snapshot().status) && !record->session->is_running();
        })) << name;
        const std::string status = subagent_status(runtime, name);
        EXPECT_TRUE(status == "completed" || status == "interrupted") << name << ": " << status;
    }
    f.session->close();
}

// An interrupt followed at once by a follow-up, while the interrupted turn's
// model call is still in flight: the follow-up is the child's next turn (its
// prompt reaches the model), and the record never shows an outcome of the
// interrupted turn. Every model call of a "hold" child waits on a loopback
// server until its connection is dropped by the abort.
TEST(Subagents, FollowupRightAfterAnInterruptIsTheNextTurn) {
    ralo_test::LoopbackServer held;
    held.set_handler([](const ralo_test::RecordedRequest&) {
        return ralo_test::Reply(200).header("content-type", "text/event-stream").chunked().stall();
    });
    SubagentFixture f("done: ok", [&held](options::SessionOptions& options) {
        options.stream_fn = ralo_ai::stream::StreamFn(
            [inner = *options.stream_fn, url = held.url("/v1")](const ralo_ai::model::Model& model,
                                                              const ralo_ai::types::Context& context,
                                                              const ralo_ai::stream::StreamOptions& stream_options) {
                if (!context.system_prompt || context.system_prompt->find("child agent /root/hold") == std::string::npos) {
                    return inner(model, context, stream_options);
                }
                auto redirected = model;
                redirected.base_url = url;
                return ralo_ai::stream::stream_simple(redirected, context, stream_options);
            });
    });
    auto agent = f.session->agent();
    ASSERT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"hold_me","prompt":"start"})").ok);
    auto record = f.runtime()->resolve("hold_me");
    std::vector<std::string> prompts{"start"};
    // The call of the latest prompt has reached the server whole and waits
    // there; `watch` is asked on every look.
    const auto call_arrived = [&](const std::function<void()>& watch) {
        return held.wait_until([&] {
            watch();
            const auto requests = held.requests();
            return requests.size() == prompts.size() && requests.back().complete;
        });
    };
    ASSERT_TRUE(call_arrived([] {}));
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(subagent_call(agent, "interrupt_agent", R"({"target":"hold_me"})").json()["status"], "interrupted");
        prompts.push_back("next " + std::to_string(round));
        const auto followed =
            subagent_call(agent, "followup_task", R"({"target":"hold_me","prompt":")" + prompts.back() + "\"}");
        ASSERT_TRUE(followed.ok) << round << ": " << followed.text;
        EXPECT_EQ(followed.json()["status"], "queued");
        // Until the new turn's call arrives the record is busy, with neither
        // a result nor an error of the interrupted turn.
        bool clean = true;
        const bool arrived = call_arrived([&] {
            const auto info = record->snapshot();
            clean = clean && !ralo_coding::child_turn::is_finished(info.status) && !info.error && !info.result;
        });
        ASSERT_TRUE(arrived) << round << ": " << ralo_runtime::json::to_compact(record->snapshot().to_json());
        EXPECT_NE(held.requests().back().body.find(prompts.back() + "\""), std::string::npos) << round;
        EXPECT_TRUE(clean) << round;
        EXPECT_EQ(subagent_status(f.runtime(), "hold_me"), "running") << round;
    }
    subagent_call(agent, "interrupt_agent", R"({"target":"hold_me"})");
    ASSERT_TRUE(subagent_eventually([&] { return !record->session->is_running(); }));
    // Every prompt is in the child's transcript, in order.
    std::vector<std::string> stored;
    for (const auto& message :
         record->session->with_manager([](auto& m) { return m.build_session_context().messages; })) {
        if (const auto* user = message.get_if<ralo_agent::message::AgentMessage::User>()) {
            stored.push_back(user->content.as_text());
        }
    }
    EXPECT_EQ(stored, prompts);
}

// Switching to another store interrupts and forgets every child; the names
// are free again.
TEST(Subagents, SwitchingStoresResetsTheRuntime) {
    SubagentFixture f;
    auto agent = f.session->agent();
    ASSERT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"stall_a","prompt":"wait"})").ok);
    auto record = f.runtime()->resolve("stall_a");
    ASSERT_TRUE(subagent_eventually([&] { return record->session->is_running(); }));
    agent->replace_manager(agent->with_manager([](auto& m) { return m.create_sibling(); }));
    EXPECT_EQ(subagent_call(agent, "list_agents", "{}").text, "[]");
    EXPECT_EQ(subagent_call(agent, "interrupt_agent", R"({"target":"stall_a"})").text,
              "unknown subagent target 'stall_a'");
    EXPECT_EQ(record->snapshot().status, ralo_coding::child_turn::AgentStatus::Interrupted);
    ASSERT_TRUE(subagent_eventually([&] { return !record->session->is_running(); }));
    EXPECT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"stall_a","prompt":"wait"})").ok);
    f.session->close();
}

// Closing the parent, or dropping it, interrupts its running children.
TEST(Subagents, ParentCloseAndDropInterruptChildren) {
    for (const bool drop : {false, true}) {
        SubagentFixture f;
        auto agent = f.session->agent();
        ASSERT_TRUE(subagent_call(agent, "spawn_agent", R"({"task_name":"stall_x","prompt":"wait"})").ok);
        auto record = f.runtime()->resolve("stall_x");
        ASSERT_TRUE(subagent_eventually([&] { return record->session->is_running(); }));
        if (drop) {
            agent.reset();
            f.session.reset();
        } else {
            f.session->close();
        }
        EXPECT_EQ(record->snapshot().status, ralo_coding::child_turn::AgentStatus::Interrupted) << drop;
        EXPECT_TRUE(subagent_eventually([&] { return !record->session->is_running(); })) << drop;
    }
}

// The seventeenth child is refused even when all sixteen have finished;
// they still take follow-up tasks.
TEST(Subagents, SixteenChildrenAtMost) {
    SubagentFixture f;
    auto agent = f.session->agent();
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(subagent_call(agent, "spawn_agent",
                                  R"({"task_name":"c)" + std::to_string(i) + R"(","prompt":"p"})")
                        .ok);
    }
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(subagent_call(agent, "wait_agent",
                                  R"({"targets":["c)" + std::to_string(i) + R"("],"timeout_ms":600000})")
                        .ok);
    }
    EXPECT_EQ(subagent_call(agent, "spawn_agent", R"({"task_name":"more","prompt":"p"})").text,
              "the subagent limit of 16 has been reached");
    EXPECT_TRUE(subagent_call(agent, "followup_task", R"({"target":"c0","prompt":"again"})").ok);
    EXPECT_TRUE(subagent_call(agent, "wait_agent", R"({"targets":["c0"],"timeout_ms":600000})").ok);
}

}  // namespace ralo_sdk::subagents_testing
