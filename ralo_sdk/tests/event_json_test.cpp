/*
 * Pins down the exact JSON that session events, assistant stream events and the SDK's own events
 * are written as. Most checks run through tables: a lambda builds the event, the serialiser turns
 * it into JSON, and the compact text is compared as a whole, so key order, dropped keys and
 * explicit nulls all count. Where the full text would be unwieldy, the tests look at single fields
 * instead. The small ej_ helpers supply fixed inputs, and the last test checks that very deep
 * arguments survive the copy into the event's JSON.
 */
#include "ralo_sdk/event_json.hpp"

#include "ralo_agent/events.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_sdk::event_json_testing {

using namespace ralo_sdk::events;
using ralo_agent::events::AgentEvent;
using ralo_agent::message::AgentMessage;
using ralo_ai::event::AssistantEvent;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;
using ralo_ai::types::ToolCall;
using ralo_ai::types::ToolResultMessage;
using Json = ralo_runtime::json::Value;
namespace runner = ralo_coding::session_runner;

// A missing value is reported without ending the test and becomes an empty string, which matches
// no expected text, so the rest of the table still runs.
std::string ej_text(const runner::SessionEvent& e) {
    auto j = session_event_json(e);
    EXPECT_TRUE(j.has_value());
    return j ? ralo_runtime::json::to_compact(*j) : std::string();
}

// Builds a result whose content is the one text "out" and whose details the caller picks. Both
// flags are set to true so that, if either leaked into the output, the whole-text comparison would
// fail.
ralo_agent::tool::ToolResult ej_result(Json details) {
    auto r = ralo_agent::tool::ToolResult::text("out");
    r.details = std::move(details);
    r.is_error = true;  // never shown: only content and details are
    r.terminate = true;
    return r;
}

// The fixed timestamp makes separate calls serialise alike. TerminalEventsCarryTheBareMessage
// depends on that when it compares an event's message with a second, fresh reply.
AssistantMessage ej_reply() {
    auto m = AssistantMessage::empty("openai-completions", "p", "m");
    m.timestamp = 7;
    return m;
}

TEST(EventJson, SessionEventsTable) {
    struct Case {
        // The lambdas return different types, such as AgentEvent, QueueUpdate or AccountSwitch;
        // the std::function converts each result to a SessionEvent.
        std::function<runner::SessionEvent()> make;
        const char* expected;
    };
    // An absent optional is written as null here, as with the error of CompactionEnd and the run
    // of WorkflowOutcome, instead of losing its key. The run number UINT64_MAX must come out as
    // 18446744073709551615, which neither a signed 64-bit integer nor a double could hold exactly.
    const Case cases[] = {
        {[] { return AgentEvent(AgentEvent::AgentStart{}); }, R"({"type":"agent_start"})"},
        {[] { return AgentEvent(AgentEvent::TurnStart{}); }, R"({"type":"turn_start"})"},
        {[] {
             // The outer braces fill the event, the inner ones its message list. A user message
             // made from a string is written with that string as its content, not with a list of
             // blocks.
             return AgentEvent(AgentEvent::AgentEnd{{AgentMessage::user("hi", 5)}});
         },
         R"({"type":"agent_end","messages":[{"role":"user","content":"hi","timestamp":5}]})"},
        {[] { return AgentEvent(AgentEvent::MessageStart{AgentMessage::user("a", 1)}); },
         R"({"type":"message_start","message":{"role":"user","content":"a","timestamp":1}})"},
        {[] { return AgentEvent(AgentEvent::MessageEnd{AgentMessage::user("b", 2)}); },
         R"({"type":"message_end","message":{"role":"user","content":"b","timestamp":2}})"},
        {[] {
             // The stream event is held through a shared pointer, and its own JSON is nested whole
             // under assistantMessageEvent.
             return AgentEvent(AgentEvent::MessageUpdate{
                 std::make_shared<const AssistantEvent>(AssistantEvent::TextDelta{3, "so far"})});
         },
         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":3,"delta":"so far"}})"},
        {[] {
             return AgentEvent(AgentEvent::ToolExecutionStart{"c1", "read", Json::parse(R"({"path":"x","n":1.5})")});
         },
         R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"read","args":{"path":"x","n":1.5}})"},
        {[] {
             // Null details stay in the output as "details":null; the key is not dropped.
             return AgentEvent(AgentEvent::ToolExecutionUpdate{"c1", "bash", Json::object(), ej_result(nullptr)});
         },
         R"({"type":"tool_execution_update","toolCallId":"c1","toolName":"bash","args":{},"partialResult":{"content":[{"type":"text","text":"out"}],"details":null}})"},
        {[] {
             // The event's own flag is false while ej_result sets is_error to true. The expected
             // "isError":false therefore shows that the value comes from the event and not from
             // the result inside it.
             return AgentEvent(
                 AgentEvent::ToolExecutionEnd{"c1", "bash", ej_result(Json::parse(R"({"exit":0})")), false});
         },
         R"({"type":"tool_execution_end","toolCallId":"c1","toolName":"bash","result":{"content":[{"type":"text","text":"out"}],"details":{"exit":0}},"isError":false})"},
        {[] { return runner::QueueUpdate{{"a", "custom"}, {}}; },
         R"({"type":"queue_update","steering":["a","custom"],"followUp":[]})"},
        {[] { return runner::CompactionStart{true}; }, R"({"type":"compaction_start","auto":true})"},
        {[] { return runner::CompactionEnd{"sum", 1234, std::nullopt}; },
         R"({"type":"compaction_end","summary":"sum","tokensBefore":1234,"error":null})"},
        {[] { return runner::CompactionEnd{"", 0, std::string("Nothing to compact")}; },
         R"({"type":"compaction_end","summary":"","tokensBefore":0,"error":"Nothing to compact"})"},
        {[] { return runner::Retry{1, 3, 2000, "overloaded"}; },
         R"({"type":"retry","attempt":1,"max":3,"delayMs":2000,"error":"overloaded"})"},
        {[] { return runner::ModelChanged{"anthropic", "m-1"}; },
         R"({"type":"model_changed","provider":"anthropic","modelId":"m-1"})"},
        {[] { return runner::ReasoningEffortChanged{ralo_ai::types::ThinkingLevel::XHigh, 255}; },
         R"({"type":"reasoning_effort_changed","level":"xhigh","generations":255})"},
        {[] { return runner::ReasoningEffortFallback{ralo_ai::types::ThinkingLevel::Off, "why"}; },
         R"({"type":"reasoning_effort_fallback","level":"off","reason":"why"})"},
        {[] { return runner::WorkflowProgress{UINT64_MAX, 9}; },
         R"({"type":"workflow_progress","run":18446744073709551615,"version":9})"},
        {[] { return runner::WorkflowOutcome{std::nullopt, "w", "stopped"}; },
         R"({"type":"workflow_outcome","run":null,"name":"w","status":"stopped"})"},
        {[] { return runner::WorkflowOutcome{4, "w", "completed"}; },
         R"({"type":"workflow_outcome","run":4,"name":"w","status":"completed"})"},
        {[] { return runner::IterativeProgress{2, 3}; }, R"({"type":"iterative_progress","job":2,"version":3})"},
        {[] { return ralo_ai::auth::accounts::AccountSwitch{"p", "a", "b", 1, 2, 60}; },
         R"({"type":"account_switched","provider":"p","from":"a","to":"b","index":1,"total":2,"retryAfterSecs":60})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ej_text(c.make()), c.expected);
}

// The assistant message inside a turn_end names its role, while the tool results beside it do not,
// since their key already tells what they are.
TEST(EventJson, TurnEndKeepsRoleOnlyOnTheMessage) {
    ToolResultMessage r{"c1", "read", {ContentBlock::text("x")}, std::nullopt, std::nullopt, false, 3};
    const auto j = *session_event_json(AgentEvent(AgentEvent::TurnEnd{ej_reply(), {r}}));
    // The three keys are type, message and toolResults; a new key in the event has to be added to
    // this count.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j["message"]["role"], "assistant");
    EXPECT_EQ(j["toolResults"].size(), 1u);
    EXPECT_FALSE(j["toolResults"][0].contains("role"));
    EXPECT_EQ(j["toolResults"][0]["toolCallId"], "c1");
}

TEST(EventJson, AssistantEventsTable) {
    struct Case {
        std::function<AssistantEvent()> make;
        const char* expected;
    };
    // Start carries a whole reply, yet just its type is written. A tool call delta is a raw
    // fragment: the incomplete {"a is passed on as an escaped string and is not parsed.
    const Case cases[] = {
        {[] { return AssistantEvent(AssistantEvent::Start{ej_reply()}); }, R"({"type":"start"})"},
        {[] { return AssistantEvent(AssistantEvent::TextStart{0}); }, R"({"type":"text_start","contentIndex":0})"},
        {[] { return AssistantEvent(AssistantEvent::TextDelta{1, "d"}); },
         R"({"type":"text_delta","contentIndex":1,"delta":"d"})"},
        {[] { return AssistantEvent(AssistantEvent::TextEnd{1, "all"}); },
         R"({"type":"text_end","contentIndex":1,"content":"all"})"},
        {[] { return AssistantEvent(AssistantEvent::ThinkingStart{2}); },
         R"({"type":"thinking_start","contentIndex":2})"},
        {[] { return AssistantEvent(AssistantEvent::ThinkingDelta{2, "t"}); },
         R"({"type":"thinking_delta","contentIndex":2,"delta":"t"})"},
        {[] { return AssistantEvent(AssistantEvent::ThinkingEnd{2, "tt"}); },
         R"({"type":"thinking_end","contentIndex":2,"content":"tt"})"},
        {[] { return AssistantEvent(AssistantEvent::ToolCallStart{4, ToolCall("id1", "grep", Json::object(), {})}); },
         R"({"type":"toolcall_start","contentIndex":4,"id":"id1","toolName":"grep"})"},
        {[] { return AssistantEvent(AssistantEvent::ToolCallDelta{4, "{\"a"}); },
         R"({"type":"toolcall_delta","contentIndex":4,"delta":"{\"a"})"},
        {[] {
             // Without a thought signature the key is left out altogether, unlike the nulls of the
             // session events. The next case, with "sig", shows the key when there is one.
             return AssistantEvent(
                 AssistantEvent::ToolCallEnd{4, ToolCall("id1", "grep", Json::parse(R"({"a":1})"), std::nullopt)});
         },
         R"({"type":"toolcall_end","contentIndex":4,"toolCall":{"id":"id1","name":"grep","arguments":{"a":1}}})"},
        {[] {
             // Arguments that are an empty array stay [] and are not turned into an object.
             return AssistantEvent(
                 AssistantEvent::ToolCallEnd{0, ToolCall("i", "n", Json::array(), std::string("sig"))});
         },
         R"({"type":"toolcall_end","contentIndex":0,"toolCall":{"id":"i","name":"n","arguments":[],"thoughtSignature":"sig"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ralo_runtime::json::to_compact(assistant_event_json(c.make())), c.expected);
    }
}

// The two events name their message differently: Done puts it under "message", Error under
// "error". Neither copy has a role, unlike the message of a turn_end.
TEST(EventJson, TerminalEventsCarryTheBareMessage) {
    auto msg = ej_reply();
    msg.stop_reason = StopReason::Error;
    msg.error_message = "boom";
    const auto done = assistant_event_json(AssistantEvent(AssistantEvent::Done{StopReason::ToolUse, ej_reply()}));
    // The event says Aborted while the message inside says Error. Expecting "aborted" below proves
    // that the reason is taken from the event.
    const auto error = assistant_event_json(AssistantEvent(AssistantEvent::Error{StopReason::Aborted, msg}));
    EXPECT_EQ(done["reason"], "toolUse");
    EXPECT_EQ(error["reason"], "aborted");
    EXPECT_EQ(ralo_runtime::json::to_compact(done["message"]), ralo_runtime::json::to_compact(ej_reply().to_json()));
    EXPECT_EQ(error["error"]["errorMessage"], "boom");
    EXPECT_FALSE(done["message"].contains("role"));
    EXPECT_FALSE(error["error"].contains("role"));
    // Keys keep the order they were written in. Sorted by name, "message" would come first and
    // "type" last.
    EXPECT_EQ(done.begin().key(), "type");
}

TEST(EventJson, SdkEvents) {
    using ralo_runtime::json::to_compact;
    EXPECT_EQ(to_compact(agent_settled()), R"({"type":"agent_settled"})");
    EXPECT_EQ(to_compact(event_lag(12)), R"({"type":"event_lag","skipped":12})");
    // Without an id the key is dropped, but an empty delta, as in the next check, is still written
    // as "".
    EXPECT_EQ(to_compact(bash_execution_update(std::nullopt, "x\n")),
              R"({"type":"bash_execution_update","delta":"x\n"})");
    EXPECT_EQ(to_compact(bash_execution_update(std::string("r1"), "")),
              R"({"type":"bash_execution_update","id":"r1","delta":""})");
}

TEST(EventJson, DeepToolArgumentsAreCopiedWithoutRecursion) {
    // Deeper than a recursive copy could go on a test thread's stack.
    Json deep = Json::array();
    {
        // Each round appends an empty array to the innermost one and steps into it. The pointer
        // stays valid because an array is not touched again once the walk has left it. The 200000
        // rounds give 200001 nested arrays.
        Json* at = &deep;
        for (int i = 0; i < 200000; ++i) {
            at->push_back(Json::array());
            at = &(*at)[0];
        }
    }
    // The event gets its arguments through deep_copy, since an ordinary copy of this value would
    // recurse once per level.
    const runner::SessionEvent start(
        AgentEvent(AgentEvent::ToolExecutionStart{"c", "t", ralo_runtime::json::deep_copy(deep)}));
    auto j = session_event_json(start);
    ASSERT_TRUE(j);
    // Uses the json helper inside EXPECT_TRUE; a failing EXPECT_EQ would also try to print both of
    // the deep values.
    EXPECT_TRUE(ralo_runtime::json::equal((*j)["args"], deep));
}

}  // namespace ralo_sdk::event_json_testing
