/*
 * Runs protocol commands against sessions backed by a mock provider and checks the answers, the
 * events, the state read back afterwards and the session files on disk. `run_command` gives an
 * answer as JSON for looking at single fields, `run_command_text` as text where key order matters
 * too. Tests that watch events open the stream before the command concerned and drain it
 * afterwards. Where a run must still be going on, the test holds it back itself, with the run lock
 * or with a shell command that waits for a file, and must let it go before waiting for idle.
 */
#include "sdk_test_support.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"

#include "ralo_sdk/queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <atomic>
#include <thread>

namespace ralo_sdk::commands_testing {

using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::ToolCall;
using Json = ralo_runtime::json::Value;
namespace stdfs = std::filesystem;

// Makes an assistant message from fixed names and a fixed timestamp, so that the tests vary
// nothing but its content.
AssistantMessage commands_reply(std::vector<ContentBlock> content) {
    auto m = AssistantMessage::empty("openai-completions", "mock", "mock-1");
    m.content = std::move(content);
    m.timestamp = 2;
    return m;
}

// The rows share one session and run in order, so they depend on each other. The first
// `clear_queue` finds nothing; `steer` and `follow_up` then queue "" and "later", which the second
// one returns. A success without a payload has no `data` key, a failure carries `error`, and the
// request's `id` does not appear in the envelope.
TEST(Commands, EnvelopesTable) {
    MockBed bed;
    auto s = bed.session();
    static constexpr struct {
        std::string_view command;
        std::string_view envelope;
    } kCases[] = {
        {R"({"type":"ping","id":"r1"})", R"({"type":"response","command":"ping","success":true,"data":{"pong":true}})"},
        {R"({"type":"abort"})", R"({"type":"response","command":"abort","success":true})"},
        {R"({"type":"abort_bash"})", R"({"type":"response","command":"abort_bash","success":true})"},
        {R"({"type":"clear_queue"})",
         R"({"type":"response","command":"clear_queue","success":true,"data":{"messages":[]}})"},
        {R"({"type":"set_session_name","name":""})", R"({"type":"response","command":"set_session_name","success":true})"},
        {R"({"type":"set_steering_mode","mode":"all"})",
         R"({"type":"response","command":"set_steering_mode","success":true})"},
        {R"({"type":"set_follow_up_mode","mode":"all"})",
         R"({"type":"response","command":"set_follow_up_mode","success":true})"},
        {R"({"type":"set_auto_compaction","enabled":false})",
         R"({"type":"response","command":"set_auto_compaction","success":true})"},
        {R"({"type":"set_auto_retry","enabled":false})",
         R"({"type":"response","command":"set_auto_retry","success":true})"},
        {R"({"type":"set_thinking_level","level":"off"})",
         R"({"type":"response","command":"set_thinking_level","success":true})"},
        {R"({"type":"set_thinking_level","level":"HIGH"})",
         R"({"type":"response","command":"set_thinking_level","success":false,"error":"unknown thinking level 'HIGH'"})"},
        {R"({"type":"set_thinking_level","level":"high"})",
         R"({"type":"response","command":"set_thinking_level","success":false,"error":"model mock/mock-1 does not support thinking level high"})"},
        {R"({"type":"set_model","provider":"nope","modelId":"Mock-1 "})",
         R"({"type":"response","command":"set_model","success":false,"error":"model not found: nope/Mock-1 "})"},
        {R"({"type":"get_available_thinking_levels"})",
         R"({"type":"response","command":"get_available_thinking_levels","success":true,"data":{"levels":["off"]}})"},
        {R"({"type":"get_entries","since":"zzz"})",
         R"({"type":"response","command":"get_entries","success":false,"error":"no entry matches cursor 'zzz'"})"},
        {R"({"type":"steer","message":""})",
         R"({"type":"response","command":"steer","success":true,"data":{"disposition":"queued"}})"},
        {R"({"type":"follow_up","message":"later"})",
         R"({"type":"response","command":"follow_up","success":true,"data":{"disposition":"queued"}})"},
        {R"({"type":"clear_queue"})",
         R"({"type":"response","command":"clear_queue","success":true,"data":{"messages":["","later"]}})"},
        {R"({"type":"prompt","message":" \n\t"})",
         R"({"type":"response","command":"prompt","success":false,"error":"prompt message is empty"})"},
        {R"({"type":"new_session"})",
         R"({"type":"response","command":"new_session","success":true,"data":{"cancelled":false}})"},
    };
    // Comparing text also fixes the order of the keys. A failing row does not stop the loop, but
    // it may upset later rows that rely on the queue it left.
    for (const auto& c : kCases) EXPECT_EQ(run_command_text(*s, c.command), c.envelope) << c.command;

    // Settings changed by commands show in the state; nothing was written.
    const auto state = run_command(*s, R"({"type":"get_state"})")["data"];
    // The table ended with `new_session`, so these values also show that changed settings outlive
    // a change of conversation.
    EXPECT_EQ(state["steeringMode"], "all");
    EXPECT_EQ(state["followUpMode"], "all");
    EXPECT_EQ(state["autoCompactionEnabled"], false);
    EXPECT_EQ(state["autoRetryEnabled"], false);
    EXPECT_FALSE(std::filesystem::exists(bed.provider.directory() / "work" / ".ralo"));
}

TEST(Commands, StateOfANewSessionAndAfterNewSession) {
    MockBed bed;
    auto s = bed.session();
    const auto before = run_command(*s, R"({"type":"get_state"})");
    // `d` refers into `before`, which therefore has to stay a named object: `d` is still read
    // after `new_session` to compare the ids.
    const auto& d = before["data"];
    static constexpr std::string_view kKeys[] = {"model",        "thinkingLevel", "isStreaming",
                                                 "sessionFile",  "sessionId",     "sessionName",
                                                 "messageCount", "tools",         "steeringMode",
                                                 "followUpMode", "autoCompactionEnabled", "autoRetryEnabled"};
    // This must stop the test on a mismatch: the loop below indexes `kKeys` once per key of `d`
    // and would run past its end if there were more.
    ASSERT_EQ(d.size(), std::size(kKeys));
    std::size_t i = 0;
    // Walking both in step checks the order of the keys, not just that they exist.
    for (auto it = d.begin(); it != d.end(); ++it, ++i) EXPECT_EQ(it.key(), kKeys[i]);
    EXPECT_EQ(d["model"]["id"], "mock-1");
    EXPECT_EQ(d["thinkingLevel"], "off");
    EXPECT_EQ(d["isStreaming"], false);
    // A session without a file or a name still has both keys, with null values.
    EXPECT_TRUE(d["sessionFile"].is_null());
    EXPECT_TRUE(d["sessionName"].is_null());
    EXPECT_EQ(d["messageCount"], 0);
    EXPECT_EQ(d["steeringMode"], "one-at-a-time");

    // The name is set only so that its disappearance after `new_session` can be seen.
    run_command(*s, R"({"type":"set_session_name","name":"named"})");
    EXPECT_EQ(run_command(*s, R"({"type":"get_state"})")["data"]["sessionName"], "named");
    run_command(*s, R"({"type":"new_session"})");
    const auto after = run_command(*s, R"({"type":"get_state"})")["data"];
    EXPECT_NE(after["sessionId"], d["sessionId"]);
    EXPECT_TRUE(after["sessionName"].is_null());
    EXPECT_EQ(after["messageCount"], 0);

    const auto stats = run_command(*s, R"({"type":"get_session_stats"})")["data"];
    // The id differs from run to run, so it is spliced in from the state; the rest is compared
    // literally, down to `0.0` for the cost and a plain `0` for the percentage.
    EXPECT_EQ(ralo_runtime::json::to_compact(stats),
              R"({"sessionFile":null,"sessionId":)" + ralo_runtime::json::to_compact(after["sessionId"]) +
                  R"(,"userMessages":0,"assistantMessages":0,"toolCalls":0,"toolResults":0,"totalMessages":0,)"
                  R"("tokens":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,)"
                  R"("cacheReadAvailable":false,"total":0},"cost":0.0,"contextUsage":{"tokens":0,)"
                  R"("contextWindow":128000,"percent":0}})");
}

TEST(Commands, ConversationQueries) {
    MockBed bed;
    ralo_agent::message::BashExecutionMessage bash{"ls", "x", 0, false, false, std::nullopt, false, 3};
    ralo_ai::types::ToolResultMessage result{"c1", "read", {ContentBlock::text("r")}, std::nullopt, std::nullopt,
                                             false, 4};
    // Each entry names the one before it as its parent, so the seven form a single branch with e7
    // as its leaf.
    auto s = bed.session_with({
        message_entry("e1", std::nullopt, AgentMessage::user("first", 1)),
        message_entry("e2", "e1", commands_reply({ContentBlock::text("an"), ContentBlock::text("swer")})),
        message_entry("e3", "e2", AgentMessage::user("second", 1)),
        message_entry("e4", "e3",
                      commands_reply({ContentBlock::text("calling"), ToolCall("c1", "read", Json::object(), {}),
                                      ToolCall("c2", "read", Json::object(), {})})),
        message_entry("e5", "e4", result),
        message_entry("e6", "e5", commands_reply({ToolCall("c3", "read", Json::object(), {})})),
        message_entry("e7", "e6", bash),
    });
    // The last assistant message, e6, holds nothing but a tool call, so the query goes back to e4.
    // Its text is returned without the two calls that follow it.
    EXPECT_EQ(run_command_text(*s, R"({"type":"get_last_assistant_text"})"),
              R"({"type":"response","command":"get_last_assistant_text","success":true,"data":{"text":"calling"}})");
    const auto stats = run_command(*s, R"({"type":"get_session_stats"})")["data"];
    // Calls are counted singly, not by message: c1 and c2 in e4 and c3 in e6 make 3. The total of
    // 7 is 2 user messages, 3 assistant messages and 1 tool result, plus the shell command, which
    // has no count of its own.
    EXPECT_EQ(stats["userMessages"], 2);
    EXPECT_EQ(stats["assistantMessages"], 3);
    EXPECT_EQ(stats["toolCalls"], 3);
    EXPECT_EQ(stats["toolResults"], 1);
    EXPECT_EQ(stats["totalMessages"], 7);

    // Only the user messages are offered as places to fork from, each with the text that a fork
    // there would give back.
    EXPECT_EQ(run_command_text(*s, R"({"type":"get_fork_messages"})"),
              R"({"type":"response","command":"get_fork_messages","success":true,"data":{"messages":)"
              R"([{"entryId":"e1","text":"first"},{"entryId":"e3","text":"second"}]}})");
    const auto messages = run_command(*s, R"({"type":"get_messages"})")["data"]["messages"];
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[6]["role"], "bashExecution");

    // The cursor is exclusive: after e5 come e6 and e7. A cursor at the leaf gives an empty list,
    // whereas an unknown one is an error.
    const auto since = run_command(*s, R"({"type":"get_entries","since":"e5"})")["data"];
    ASSERT_EQ(since["entries"].size(), 2u);
    EXPECT_EQ(since["entries"][0]["id"], "e6");
    EXPECT_EQ(since["leafId"], "e7");
    EXPECT_EQ(run_command(*s, R"({"type":"get_entries","since":"e7"})")["data"]["entries"], Json::array());
    EXPECT_EQ(run_command(*s, R"({"type":"get_entries"})")["data"]["entries"].size(), 7u);

    auto empty = bed.session();
    // Without an assistant message the text is null, which differs from a reply that is empty.
    EXPECT_EQ(run_command(*empty, R"({"type":"get_last_assistant_text"})")["data"]["text"], nullptr);
}

TEST(Commands, PromptAcceptanceAndQueues) {
    MockBed bed;
    auto s = bed.session();
    auto events = s->events();
    // The run waits for the run lock, so it cannot end while the checks run.
    std::optional<ralo_runtime::AsyncMutex::Guard> hold(
        ralo_runtime::block_on(ralo_runtime::AsyncMutex::lock_owned(s->run_lock())));
    // The answer arrives while the test still holds the run lock, so accepting a prompt does not
    // wait for its run.
    EXPECT_EQ(run_command_text(*s, R"({"type":"prompt","message":"go"})"),
              R"({"type":"response","command":"prompt","success":true,"data":{"disposition":"started"}})");
    // Busy from acceptance on, before the run has produced anything.
    EXPECT_EQ(run_command(*s, R"({"type":"get_state"})")["data"]["isStreaming"], true);
    // During a run a prompt has to say how it wants to be delivered. Without `streamingBehavior`
    // it is refused; the next one names `followUp` and is queued.
    EXPECT_EQ(run_command_text(*s, R"({"type":"prompt","message":"again"})"),
              R"({"type":"response","command":"prompt","success":false,"error":"agent is streaming: pass streamingBehavior \"steer\" or \"followUp\""})");
    EXPECT_EQ(run_command_text(*s, R"({"type":"prompt","message":"more","streamingBehavior":"followUp"})"),
              R"({"type":"response","command":"prompt","success":true,"data":{"disposition":"queued"}})");
    // The lock has to go before the wait: while it is held the run cannot end, and `wait_idle`
    // would never return.
    hold.reset();
    ralo_runtime::block_on(s->wait_idle());
    EXPECT_EQ(run_command(*s, R"({"type":"get_state"})")["data"]["isStreaming"], false);
    bool queued_event = false;
    // One update listing exactly "more" is enough. The stream is drained after the run, so it may
    // hold further updates with other contents.
    for (const auto& e : drain_events(events)) {
        if (e["type"] == "queue_update" && e["followUp"] == Json::array({"more"})) queued_event = true;
    }
    EXPECT_TRUE(queued_event);
    EXPECT_EQ(run_command(*s, R"({"type":"get_last_assistant_text"})")["data"]["text"], "Hello");

    // With an image an empty message is accepted; steering comes before
    // follow-up when the queues are cleared, an image-only message as "".
    run_command(*s, R"({"type":"follow_up","message":"f"})");
    // Queued after "f" and yet returned ahead of it: the order of the answer goes by the kind of
    // queue, not by the time of arrival.
    run_command(*s, R"({"type":"steer","message":"","images":[{"data":"AA","mimeType":"image/png"}]})");
    EXPECT_EQ(run_command(*s, R"({"type":"clear_queue"})")["data"]["messages"], Json::array({"", "f"}));
}

TEST(Commands, ModelsToolsAndSwitching) {
    MockBed bed;
    auto s = bed.session();
    auto events = s->events();
    const auto set = run_command(*s, R"({"type":"set_model","provider":"mock","modelId":"mock-1"})");
    EXPECT_EQ(set["data"]["provider"], "mock");
    // The session already uses this model, yet setting it again is still announced, and as the
    // last event.
    const auto all = drain_events(events);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(ralo_runtime::json::to_compact(all.back()),
              R"({"type":"model_changed","provider":"mock","modelId":"mock-1"})");

    // The search ignores case. The check that the list is not empty matters, because two searches
    // that find nothing would be equal as well.
    const auto upper = run_command(*s, R"({"type":"get_available_models","search":"MOCK/"})")["data"]["models"];
    const auto lower = run_command(*s, R"({"type":"get_available_models","search":"mock/"})")["data"]["models"];
    ASSERT_FALSE(lower.empty());
    EXPECT_EQ(upper, lower);
    for (const auto& m : lower) EXPECT_EQ(m["provider"], "mock");
    const auto every = run_command(*s, R"({"type":"get_available_models"})")["data"]["models"];
    // Shows that models of other providers exist; otherwise the checks on the filtered list would
    // pass without any filtering.
    EXPECT_GT(every.size(), lower.size());
    EXPECT_TRUE(run_command(*s, R"({"type":"get_available_models","search":"no such model at all"})")["data"]["models"]
                    .empty());

    const auto tools = run_command(*s, R"({"type":"get_tools"})")["data"]["tools"];
    ASSERT_FALSE(tools.empty());
    for (const auto& t : tools) {
        // A tool is listed by its name alone; a further key in its object would fail here.
        EXPECT_EQ(t.size(), 1u);
        EXPECT_TRUE(t["name"].is_string());
    }

    const auto missing = run_command(*s, R"({"type":"switch_session","sessionPath":"/nonexistent/x.jsonl"})");
    EXPECT_EQ(missing["success"], false);
    // `rfind` with position 0 matches only at the start, so the path is fixed while the cause that
    // follows it is left open.
    EXPECT_EQ(missing["error"].get<std::string>().rfind("open session /nonexistent/x.jsonl: ", 0), 0u)
        << missing["error"];

    // A session file written by one session is switched to by another.
    auto options = mock_options(bed.provider);
    options.session.value = options::SessionSource::Create{};
    options.session_dir = bed.home.dir.path() / "sessions";
    auto filed = Session::create(options);
    // Gives the file a name by which the other session can be recognised after the switch.
    run_command(*filed, R"({"type":"set_session_name","name":"on disk"})");
    const auto file = run_command(*filed, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();
    // The path goes into the JSON unescaped, which works as long as it holds no quote or
    // backslash. `filed` is still alive here, so two sessions refer to the same file.
    EXPECT_EQ(run_command_text(*s, R"({"type":"switch_session","sessionPath":")" + file + R"("})"),
              R"({"type":"response","command":"switch_session","success":true,"data":{"cancelled":false}})");
    const auto state = run_command(*s, R"({"type":"get_state"})")["data"];
    EXPECT_EQ(state["sessionFile"], file);
    EXPECT_EQ(state["sessionName"], "on disk");
}

// The result is tokens * 100 / window, rounded down: 7499 of 10000 is 74.99 and gives 74. A window
// of 0 gives 0 instead of a division by zero, and a value over 100 is not capped. The product
// stops at the largest 64-bit value instead of wrapping. In the last row the true ratio is about
// 200, but the product is capped at UINT64_MAX, and dividing that by UINT64_MAX / 100 gives 100.
TEST(Commands, ContextPercent) {
    static constexpr struct {
        std::uint64_t tokens, window, percent;
    } kCases[] = {{75, 100, 75},          {7499, 10000, 74}, {5, 0, 0},
                  {300, 200, 150},        {0, 128000, 0},
                  {UINT64_MAX, 1, UINT64_MAX}, {UINT64_MAX / 50, UINT64_MAX / 100, 100}};
    for (const auto& c : kCases) EXPECT_EQ(context_percent(c.tokens, c.window), c.percent) << c.tokens;
}

}  // namespace ralo_sdk::commands_testing

namespace ralo_sdk::commands_testing {

// Two threads change different settings of one session. If a change were made by copying all
// settings and installing the copy, one built from an outdated state would undo what the other
// thread had just set.
TEST(Commands, ConcurrentSettingsChangesKeepEachOther) {
    MockBed bed;
    auto s = bed.session();
    constexpr int kRounds = 1000;
    std::atomic<int> lost{0};
    // Each thread owns one setting: right after its own change it must read
    // that change back, whatever the other thread installed meanwhile.
    const auto worker = [&](const char* key, const char* on, const char* off, Json on_value, Json off_value,
                            const char* state_key) {
        for (int i = 0; i < kRounds; ++i) {
            // The value alternates from round to round, so a change that gets lost leaves the
            // previous, different value behind and is noticed.
            const bool flip = i % 2 == 1;
            // `on` and `off` are ready-made JSON members: the steering thread sends
            // `{"type":"set_steering_mode","mode":"all"}` in odd rounds.
            run_command(*s, std::string(R"({"type":")") + key + "\"," + (flip ? on : off) + "}");
            // Losses are counted rather than reported one by one, so a broken session gives one
            // failure instead of up to 2000. The counter is atomic because both threads raise it.
            if (run_command(*s, R"({"type":"get_state"})")["data"][state_key] != (flip ? on_value : off_value)) ++lost;
        }
    };
    std::thread steering(worker, "set_steering_mode", R"("mode":"all")", R"("mode":"one-at-a-time")", Json("all"),
                         Json("one-at-a-time"), "steeringMode");
    std::thread retry(worker, "set_auto_retry", R"("enabled":true)", R"("enabled":false)", Json(true), Json(false),
                      "autoRetryEnabled");
    // Both threads use `s` and `lost` through references, so they must have ended before the count
    // is read and before these objects go away.
    steering.join();
    retry.join();
    EXPECT_EQ(lost.load(), 0);
}

}  // namespace ralo_sdk::commands_testing

namespace ralo_sdk::commands_testing {

TEST(Commands, CompactAndFork) {
    MockBed bed;
    auto empty = bed.session();
    auto events = empty->events();
    // A compaction with nothing to do fails, but it still sends its start and end events, as
    // checked next.
    EXPECT_EQ(run_command_text(*empty, R"({"type":"compact"})"),
              R"({"type":"response","command":"compact","success":false,"error":"Nothing to compact"})");
    std::vector<std::string> seen;
    for (const auto& e : drain_events(events)) seen.push_back(ralo_runtime::json::to_compact(e));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"type":"compaction_start","auto":false})");
    // Only the beginning is compared: the end event has an empty summary, zero tokens and an error
    // whose wording is left open here.
    EXPECT_EQ(seen[1].rfind(R"({"type":"compaction_end","summary":"","tokensBefore":0,"error":")", 0), 0u) << seen[1];

    auto s = bed.session_with({
        message_entry("u1", std::nullopt, AgentMessage::user("first question", 1)),
        message_entry("a1", "u1", commands_reply({ContentBlock::text("answer")})),
        message_entry("u2", "a1", AgentMessage::user("second", 1)),
    });
    // `leaf` is the expected `leafId`, with "" standing for null. Forking at an assistant message
    // makes it the leaf and returns no text. Forking at a user message returns its text and moves
    // the leaf to its parent, so that it can be asked anew: u2 leads to a1, and u1, which has no
    // parent, leaves no leaf.
    static constexpr struct {
        std::string_view command;
        std::string_view envelope;
        std::string_view leaf;
    } kForks[] = {
        {R"({"type":"fork","entryId":"a1"})",
         R"({"type":"response","command":"fork","success":true,"data":{"text":null,"cancelled":false}})", "a1"},
        {R"({"type":"fork","entryId":"u2"})",
         R"({"type":"response","command":"fork","success":true,"data":{"text":"second","cancelled":false}})", "a1"},
        {R"({"type":"fork","entryId":"u1"})",
         R"({"type":"response","command":"fork","success":true,"data":{"text":"first question","cancelled":false}})",
         ""},
    };
    // The forks follow one another in the same session. After the first the leaf is a1, yet u2 can
    // still be forked from: moving the leaf back does not drop the entries beyond it.
    for (const auto& f : kForks) {
        EXPECT_EQ(run_command_text(*s, f.command), f.envelope) << f.command;
        const auto leaf = run_command(*s, R"({"type":"get_tree"})")["data"]["leafId"];
        EXPECT_EQ(leaf.is_null() ? std::string() : leaf.get<std::string>(), f.leaf) << f.command;
    }
    EXPECT_EQ(run_command_text(*s, R"({"type":"fork","entryId":"zzz"})"),
              R"({"type":"response","command":"fork","success":false,"error":"unknown tree entry zzz"})");
}

// A compaction that failed is a failed command with the error of its
// "compaction_end"; one that succeeded answers what the context now holds.
TEST(Commands, CompactAnswersAsItsEventSays) {
    // The first summary reply holds a call, so it cannot serve; the second can.
    MockBed bed({{{std::string("Hello")},
                  {mock::MockToolCall{"c1", "read", Json::object({{"path", "x"}})}},
                  {std::string("SUMMARY")}}});
    auto options = mock_options(bed.provider);
    ralo_coding::settings::Settings settings;
    // Keeping next to nothing as recent leaves something to summarise even after a single
    // exchange.
    settings.compaction.keep_recent_tokens = 1;
    options.settings = settings;
    auto s = Session::create(options);
    // Uses up the first scripted reply, so the two compactions below meet the other two in turn.
    // The stream is opened afterwards and is to show the compaction only.
    ralo_runtime::block_on(s->prompt_with(PromptArgs{"question", {}, std::nullopt}));
    auto events = s->events();

    const Json failed = run_command(*s, R"({"type":"compact"})");
    std::optional<Json> ended;
    for (const auto& e : drain_events(events)) {
        if (e["type"] == "compaction_end") ended = e;
    }
    // Has to stop the test if no end event came, since the optional is dereferenced next.
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["error"], "summary generation failed: response contained a tool call");
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["error"], (*ended)["error"]);

    // The failure before must not keep the session from compacting again; this attempt receives
    // the reply that can serve as a summary.
    const Json compacted = run_command(*s, R"({"type":"compact"})");
    ASSERT_EQ(compacted["success"], true) << ralo_runtime::json::to_compact(compacted);
    const auto tokens = compacted["data"]["contextTokens"].get<std::uint64_t>();
    EXPECT_GT(tokens, 0u);
    // The answer has to agree with what the agent itself reports as its usage after the
    // compaction.
    EXPECT_EQ(tokens, s->agent()->context_usage().first);
}

// The types of the events held for `events`, gathered until one of type
// `until` arrives (bounded to 20 s); all events seen so far.
std::vector<Json> commands_events_until(const EventStream& events, std::string_view until) {
    // Draining takes events out of the stream, so they are gathered here across the rounds; the
    // caller gets the earlier ones too, and those that arrived together with the awaited one.
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& e : drain_events(events)) seen.push_back(std::move(e));
        for (const auto& e : seen) {
            if (e["type"] == until) return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached when the time is up. The result then lacks the awaited type, so a caller has to look
    // for it before relying on it.
    return seen;
}

// Reduces a conversation to its roles in order, so that tests can compare its shape without texts
// or timestamps.
std::vector<std::string> commands_roles(const std::vector<AgentMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(m.role());
    return out;
}

// Paths that name a FIFO, a device or hold a NUL byte are refused at once
// wherever a command or the options name one: nothing waits for the other
// end of a pipe, and nothing acts on the part of a path before a NUL.
TEST(Commands, SpecialFilesAndNulPathsAreRefused) {
    MockBed bed;
    auto s = bed.session();
    ralo_runtime::testing::ScopedFifo fifo(bed.home.dir.path() / "pipe.jsonl");
    const std::string p = fifo.path().string();
    // A raw string: these are the six characters of a JSON escape, and the NUL byte only comes
    // into being when the command is parsed. The errors show it as `\0`.
    const std::string nul = R"(\u0000)";
    const struct {
        std::string command;
        std::string error;
    } cases[] = {
        {R"({"type":"switch_session","sessionPath":")" + p + R"("})", "open session " + p + ": not a regular file"},
        {R"({"type":"switch_session","sessionPath":"/dev/null"})", "open session /dev/null: not a regular file"},
        {R"({"type":"export_html","outputPath":")" + p + R"("})", "write " + p + ": not a regular file"},
        {R"({"type":"switch_session","sessionPath":")" + p + nul + R"(.x"})",
         "open session: path contains a NUL byte: \"" + p + "\\0.x\""},
        {R"({"type":"export_html","outputPath":")" + p + ".html" + nul + R"(.x"})",
         "write: path contains a NUL byte: \"" + p + ".html\\0.x\""},
    };
    for (const auto& c : cases) {
        const auto answer = run_command(*s, c.command);
        EXPECT_EQ(answer["success"], false) << c.command;
        EXPECT_EQ(answer["error"], c.error) << c.command;
    }
    // This is the part of the last path before its NUL. A C file call handed that path would have
    // stopped there and created this file.
    EXPECT_FALSE(stdfs::exists(p + ".html"));
    EXPECT_FALSE(fifo.released());

    auto options = mock_options(bed.provider);
    const auto cut = bed.home.dir.path() / "work-dir";
    // The NUL is added as a string with a length of its own; written inside a literal, it would
    // end the text there and "-elsewhere" would be lost.
    options.cwd = cut.string() + std::string(1, '\0') + "-elsewhere";
    try {
        Session::create(options);
        // Reached only if the options were accepted; without it the test would pass when nothing
        // is thrown.
        ADD_FAILURE() << "created";
    } catch (const SdkError& e) {
        EXPECT_EQ(e.text(), "option `cwd`: path contains a NUL byte: \"" + cut.string() + "\\0-elsewhere\"");
    }
    // The directory named by the part before the NUL must not have been made either.
    EXPECT_FALSE(stdfs::exists(cut));
}

// An append that fails (here: the session folder is a regular file) is
// reported with its cause, and the conversation keeps its messages; once
// the folder can be made, the next append writes them all.
TEST(Commands, FailedAppendsAreReportedAndKept) {
    MockBed bed;
    const auto blocker = bed.home.dir.path() / "sessions";
    auto s = Session::create(blocked_session_options(bed.provider, blocker));
    auto events = s->events();
    // The prompt runs to its end although its entries cannot be stored: the failure shows up as an
    // event, not as an exception.
    ralo_runtime::block_on(s->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
    std::vector<std::string> errors;
    for (const auto& e : drain_events(events)) {
        if (e["type"] == "session_write_error") errors.push_back(e["error"].get<std::string>());
    }
    ASSERT_FALSE(errors.empty());
    // Error 20 is what Linux reports when part of a path is a regular file instead of a directory.
    // Only this end of the message is checked, as the start may vary.
    EXPECT_NE(errors.front().find(": Not a directory (os error 20)"), std::string::npos) << errors.front();
    EXPECT_EQ(commands_roles(s->messages()), (std::vector<std::string>{"user", "assistant"}));

    // With the blocking file gone the folder can be made. Setting the name is merely the next
    // append, the one that has to bring the earlier messages with it.
    stdfs::remove(blocker);
    run_command(*s, R"({"type":"set_session_name","name":"saved at last"})");
    const auto file = run_command(*s, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();
    // Opened afresh from the path, so the checks see what is on disk and not what `s` holds in
    // memory.
    const auto stored = ralo_coding::session::manager::SessionManager::open(file);
    EXPECT_EQ(commands_roles(stored.build_session_context().messages), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(stored.session_name(), "saved at last");
}

// "new_session" and "switch_session" while a run waits in a tool call: the
// rest of that run (tool result, reply) goes into the store it started
// with, never into the one switched to.
TEST(Commands, SwitchingDuringARunKeepsTheRunInItsStore) {
    // Both ways of leaving the conversation are tried. The scripted shell command loops until a
    // file `go` appears, for at most 1000 * 0.02 = 20 seconds, which keeps the run inside its tool
    // call until the test has switched.
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "switch_session" : "new_session");
        MockBed bed(mock::MockScript{{
            {mock::MockToolCall{"call_1", "bash",
                                Json::object({{"command", "for i in $(seq 1 1000); do [ -e go ] && break; sleep 0.02; done"}})}},
            {std::string("done")},
        }});
        auto options = mock_options(bed.provider);
        options.session.value = options::SessionSource::Create{};
        options.session_dir = bed.home.dir.path() / "sessions";
        auto other = Session::create(options);
        run_command(*other, R"({"type":"set_session_name","name":"other"})");
        const auto other_file = run_command(*other, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();

        auto s = Session::create(options);
        // Read before the switch, because afterwards the state describes the other conversation
        // and the path of this one could no longer be asked for.
        const auto file = run_command(*s, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();
        auto events = s->events();
        // Started without waiting: blocking on the prompt here would wait for a tool call that
        // only ends once the test has written `go`.
        s->prompt_detached(PromptArgs{"wait for go", {}, std::nullopt});
        const auto before = commands_events_until(events, "tool_execution_start");
        // The helper also returns when its time is up, so the test makes sure that the tool call
        // has really begun before it switches.
        ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                                [](const Json& e) { return e["type"] == "tool_execution_start"; }));
        const auto answer =
            run_command(*s, to_file ? R"({"type":"switch_session","sessionPath":")" + other_file + R"("})"
                                    : std::string(R"({"type":"new_session"})"));
        EXPECT_EQ(answer["success"], true);
        { std::ofstream(options.cwd / "go") << ""; }
        // `go` was written only after the switch was answered, so the tool result and the final
        // reply come into being while the session already shows the other conversation.
        ralo_runtime::block_on(s->wait_idle());

        // Neither the new conversation nor the one switched to had messages, so anything found
        // here would have leaked in from the run.
        EXPECT_TRUE(s->messages().empty());
        const auto started_in = ralo_coding::session::manager::SessionManager::open(file);
        // The prompt and the call were made before the switch, the tool result and "done" after
        // it; all four have to be in the first file, in this order.
        EXPECT_EQ(commands_roles(started_in.build_session_context().messages),
                  (std::vector<std::string>{"user", "assistant", "toolResult", "assistant"}));
        if (to_file) {
            // Its model, its level and its name, as before the switch.
            EXPECT_EQ(ralo_coding::session::manager::SessionManager::open(other_file).entries().size(), 3u);
        }
    }
}

}  // namespace ralo_sdk::commands_testing
