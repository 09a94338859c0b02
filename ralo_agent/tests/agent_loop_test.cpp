/*
 * Runs the agent loop against a scripted model and checks the order of its events, the messages it
 * returns and the requests it sends. A typical test queues one script per model call in a
 * FakeModel, derives a config with loop_config(), sets hooks on it and passes loop_context() and a
 * Recorder's sink to run_agent_loop_continue(). The recorder's short lines are compared as whole
 * lists, so a missing, extra or reordered event fails a test. State that a run's hooks share with
 * the test sits behind shared_ptr. Aborts from outside a run spawn it, wait for a known line with
 * loop_saw(), then cancel and join.
 */
#include "loop_fakes.hpp"

#include "ralo_runtime/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace loop_fakes;
using ralo_agent::agent_loop::run_agent_loop_continue;
using ralo_agent::message::AgentMessage;
using ralo_agent::tool::ExecutionMode;

namespace {

// Sends one update before its result, which is where the "tool_execution_update" lines of the
// expected lists come from; a call refused before its body runs shows none. Without a "text"
// argument the result is empty text.
ralo_runtime::Task<ToolResult> loop_echo_body(std::string, Json args, CancellationToken, ToolUpdateFn update) {
    update(ToolResult::text("working"));
    co_return ToolResult::text(args.value("text", ""));
}

// The nested error checks that the cause reaches the tool result too: the loop reports it as
// "outer: inner".
ralo_runtime::Task<ToolResult> loop_fail_body(std::string, Json, CancellationToken, ToolUpdateFn) {
    throw ralo_runtime::Error("outer", ralo_runtime::Error("inner"));
    // Not reached, but a function body needs a co_ keyword to be a coroutine; with it the error
    // leaves through the task instead of through the plain call.
    co_return ToolResult::text("never");
}

ralo_runtime::Task<ToolResult> loop_stop_body(std::string, Json, CancellationToken, ToolUpdateFn) {
    auto r = ToolResult::text("stopping");
    // Asks the loop to end the run after this batch. The case with two such calls queues a single
    // script and expects no second turn.
    r.terminate = true;
    co_return r;
}

// Signals that it runs, then waits for the run's cancellation and answers.
ralo_runtime::Task<ToolResult> loop_wait_body(std::string, Json, CancellationToken cancel, ToolUpdateFn update) {
    // The update is what a test can watch for: once its line is recorded, the tool is known to be
    // inside its body and a cancellation will hit it there.
    update(ToolResult::text("started"));
    co_await cancel.cancelled();
    // An ordinary result, not an error, so the end line of a cancelled "wait" call carries no
    // "error" mark.
    co_return ToolResult::text("stopped early");
}

// The order and number matter to RequestsCarryTheConversation, which expects five definitions with
// "echo" first. "strict" shares echo's body but its schema requires "path", so a call without
// arguments is refused before the body runs.
std::vector<AgentToolRef> loop_tools() {
    return {
        make_tool("echo", loop_echo_body),
        make_tool("fail", loop_fail_body),
        make_tool("stop", loop_stop_body),
        make_tool("strict", loop_echo_body, ExecutionMode::Parallel,
                  Json::parse(R"({"type":"object","required":["path"]})")),
        make_tool("wait", loop_wait_body),
    };
}

// The prompt "go" belongs to the context and not to what a run returns: lists named `added` in the
// tests begin with the first reply.
AgentContext loop_context() {
    AgentContext c;
    c.system_prompt = "sys";
    c.messages.push_back(AgentMessage::user("go", 1));
    c.tools = loop_tools();
    return c;
}

AgentLoopConfig loop_config(FakeModel& model) {
    return AgentLoopConfig::with_stream(Model{}, model.stream_fn());
}

// The text of a tool-result message's first block.
std::string loop_result_text(const AgentMessage& m) {
    // Missing or non-text content gives a marker instead of a failure, so a mismatch shows up in
    // the compared texts and a null pointer is not followed.
    const auto* r = m.get_if<ToolResultMessage>();
    if (!r || r->content.empty()) return "(none)";
    const auto* t = r->content[0].get_if<ContentBlock::Text>();
    return t ? t->text : "(not text)";
}

// The lines of one turn answered by text_script(), without its "turn_start", because steering or
// follow-up messages may come between the two. The number after "turn_end" is the count of the
// turn's tool results, here 0.
const std::vector<std::string> kLoopTextTurn = {
    "message_start assistant pending", "message_update", "message_update", "message_update", "message_end assistant stop",
    "turn_end 0",
};

// Joins the parts in order, so that a case can put kLoopTextTurn between its own lines.
std::vector<std::string> loop_joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AgentLoop, EventSequences) {
    // The two events after the start give two "message_update" lines; with no terminal event the
    // loop must close the open message itself, as "assistant error", and end the run.
    Script cut_short;  // the provider closes the stream after a start event
    cut_short.events = {AssistantEvent::Start{partial_reply()}, AssistantEvent::TextStart{0},
                        AssistantEvent::TextDelta{0, "lost"}};
    // The loop has to open the message itself here: the expected start line already says "stop"
    // rather than "pending", and there are no updates.
    Script no_start;  // a terminal event without a start event
    no_start.events = {AssistantEvent::Done{StopReason::Stop, final_reply({}, StopReason::Stop)}};

    struct Case {
        std::string name;
        // One script per model call, in call order: a case with two scripts expects two turns.
        std::vector<Script> scripts;
        bool parallel;
        std::vector<std::string> lines;
        std::vector<std::string> result_texts;  // of the run's tool-result messages, in order
    };
    // With a normal batch the lines come in phases: the starts of all its calls, then their ends,
    // then the result messages in call order. After a reply cut off at the length limit, each call
    // instead gets its start, end and result message together, and none is run. That case names
    // tools which loop_tools() does not have, yet expects the "not executed" text instead of "not
    // found", so the limit is looked at before the tool's name.
    const Case cases[] = {
        {"plain reply", {text_script("hi")}, true, loop_joined({{"agent_start", "turn_start"}, kLoopTextTurn, {"agent_end"}}), {}},
        {"tool round trip",
         {tools_script({call_of("c1", "echo", R"({"text":"a"})")}), text_script("done")},
         true,
         loop_joined({{"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
                  "message_end assistant toolUse", "tool_execution_start c1", "tool_execution_update c1",
                  "tool_execution_end c1", "message_start toolResult c1", "message_end toolResult c1", "turn_end 1",
                  "turn_start"},
                 kLoopTextTurn,
                 {"agent_end"}}),
         {"a"}},
        {"failing calls, one at a time",
         {tools_script({call_of("c1", "nosuch"), call_of("c2", "strict"), call_of("c3", "fail")}), text_script("ok")},
         false,
         loop_joined({{"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
                  "message_update", "message_update", "message_update", "message_update",
                  "message_end assistant toolUse", "tool_execution_start c1", "tool_execution_start c2",
                  "tool_execution_start c3", "tool_execution_end c1 error", "tool_execution_end c2 error",
                  "tool_execution_end c3 error", "message_start toolResult c1 error", "message_end toolResult c1 error",
                  "message_start toolResult c2 error", "message_end toolResult c2 error",
                  "message_start toolResult c3 error", "message_end toolResult c3 error", "turn_end 3", "turn_start"},
                 kLoopTextTurn,
                 {"agent_end"}}),
         {"Tool nosuch not found", "Invalid tool arguments: \"path\" is a required property", "outer: inner"}},
        {"a throwing tool in a parallel batch",
         {tools_script({call_of("c1", "fail")}), text_script("ok")},
         true,
         loop_joined({{"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
                  "message_end assistant toolUse", "tool_execution_start c1", "tool_execution_end c1 error",
                  "message_start toolResult c1 error", "message_end toolResult c1 error", "turn_end 1", "turn_start"},
                 kLoopTextTurn,
                 {"agent_end"}}),
         {"outer: inner"}},
        {"cut off at the output limit",
         {tools_script({call_of("c1", "read"), call_of("c2", "bash")}, StopReason::Length), text_script("ok")},
         true,
         loop_joined({{"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
                  "message_update", "message_update", "message_end assistant length", "tool_execution_start c1",
                  "tool_execution_end c1 error", "message_start toolResult c1 error", "message_end toolResult c1 error",
                  "tool_execution_start c2", "tool_execution_end c2 error", "message_start toolResult c2 error",
                  "message_end toolResult c2 error", "turn_end 2", "turn_start"},
                 kLoopTextTurn,
                 {"agent_end"}}),
         {"Tool call \"read\" was not executed: the response hit the output token limit, so its arguments may be "
          "truncated. Re-issue the tool call with complete arguments.",
          "Tool call \"bash\" was not executed: the response hit the output token limit, so its arguments may be "
          "truncated. Re-issue the tool call with complete arguments."}},
        {"every result asks to stop",
         {tools_script({call_of("c1", "stop"), call_of("c2", "stop")})},
         false,
         {"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
          "message_update", "message_update", "message_end assistant toolUse", "tool_execution_start c1",
          "tool_execution_start c2", "tool_execution_end c1", "tool_execution_end c2", "message_start toolResult c1",
          "message_end toolResult c1", "message_start toolResult c2", "message_end toolResult c2", "turn_end 2",
          "agent_end"},
         {"stopping", "stopping"}},
        {"stream closed without a terminal event",
         {cut_short},
         true,
         {"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
          "message_end assistant error", "turn_end 0", "agent_end"},
         {}},
        {"terminal event without a start",
         {no_start},
         true,
         {"agent_start", "turn_start", "message_start assistant stop", "message_end assistant stop", "turn_end 0",
          "agent_end"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        for (const auto& s : c.scripts) model.push(s);
        auto config = loop_config(model);
        config.parallel_tools = c.parallel;
        Recorder recorder;
        // Works on a fresh context, model and recorder for each case, so no script or event
        // carries over to the next one.
        const auto added =
            run_fake(run_agent_loop_continue(loop_context(), config, CancellationToken(), recorder.sink()));
        EXPECT_EQ(recorder.lines(), c.lines);
        std::vector<std::string> texts;
        // Picks the tool results out of replies and other messages, keeping their order; a case
        // without calls compares two empty lists.
        for (const auto& m : added) {
            if (m.is<ToolResultMessage>()) texts.push_back(loop_result_text(m));
        }
        EXPECT_EQ(texts, c.result_texts);
        // agent_end carries exactly what the run returned.
        const auto events = recorder.events();
        // Stops the test here on an empty list, since back() on an empty vector is undefined.
        ASSERT_FALSE(events.empty());
        const auto* end = events.back().get_if<AgentEvent::AgentEnd>();
        ASSERT_NE(end, nullptr);
        // Message equality covers every field, the timestamp included, so the event has to carry
        // the same messages and not ones built anew.
        EXPECT_EQ(end->messages, added);
    }
}

TEST(AgentLoop, RequestsCarryTheConversation) {
    FakeModel model;
    model.push(tools_script({call_of("c1", "echo", R"({"text":"a"})")}));
    model.push(text_script("done"));
    auto config = loop_config(model);
    config.temperature = 0.5;
    config.session_id = "s1";
    config.thinking_level = ralo_ai::types::ThinkingLevel::Low;
    Recorder recorder;
    auto context = loop_context();
    // Set on the context, not the config: set_call_parts() copies provider_items into each request
    // as replacement_history, which is compared below.
    context.provider_items = std::vector<Json>{Json::parse(R"({"type":"compaction"})")};
    const auto added = run_fake(run_agent_loop_continue(context, config, CancellationToken(), recorder.sink()));
    // The first reply, its tool result and the final reply; the prompt is not counted. The
    // indexing below relies on this.
    ASSERT_EQ(added.size(), 3U);

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].system_prompt, "sys");
    EXPECT_EQ(requests[0].replacement_history, context.provider_items);
    // Asserted before tools[0] is read. Five is the size of loop_tools(), none of whose entries is
    // null and so skipped.
    ASSERT_EQ(requests[0].tools.size(), 5U);
    EXPECT_EQ(requests[0].tools[0], loop_tools()[0]->to_def());
    EXPECT_EQ(requests[0].messages.size(), 1U);
    // The second call sees the prompt, the reply and the tool result.
    ASSERT_EQ(requests[1].messages.size(), 3U);
    // Offset by one: the request's message 0 is the prompt, so the run's first message, the reply,
    // is message 1 and its tool result is message 2.
    EXPECT_EQ(requests[1].messages[1], ralo_ai::types::Message(*added[0].get_if<AssistantMessage>()));
    EXPECT_EQ(requests[1].messages[2], ralo_ai::types::Message(*added[1].get_if<ToolResultMessage>()));

    const auto options = model.options();
    EXPECT_EQ(options[0].temperature, 0.5);
    EXPECT_EQ(options[0].session_id, "s1");
    EXPECT_EQ(options[0].thinking_level, ralo_ai::types::ThinkingLevel::Low);
    // No get_api_key hook is set, so the call goes out without a credential.
    EXPECT_FALSE(options[0].credential.has_value());
    EXPECT_TRUE(options[0].extra_params.empty());
    // The calls of one run share one request memo, and each call shares the
    // context it is passed instead of copying the conversation.
    ASSERT_NE(options[0].request_memo, nullptr);
    // Compares the pointers, so an equal but separate memo would fail.
    EXPECT_EQ(options[1].request_memo, options[0].request_memo);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_NE(options[i].shared_context, nullptr);
        // Read after the run has ended: the first call's context must still hold its single
        // message although the second request has three.
        EXPECT_EQ(options[i].shared_context->messages, requests[i].messages);
    }
}

// Requests are built from what the previous call's request already holds
// when nothing else holds it, or afresh: whichever way, every call carries
// the conversion of the whole context as it is then, also after a hook
// replaced the context with one at least as long, and a custom conversion
// still sees the whole list at every call.
TEST(AgentLoop, EveryRequestCarriesTheWholeConversion) {
    // The rows take the different paths of RequestBuilder::build(). A request that was let go has
    // a use count of 1 and is extended in place; one still held is left alone and its messages are
    // copied into a new context; a custom conversion drops the kept state and converts the full
    // list each time.
    const struct {
        const char* name;
        bool model_keeps_requests;  // the model holds each call's shared context
        bool custom_conversion;
    } cases[] = {{"requests let go", false, false}, {"requests kept", true, false}, {"custom conversion", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.push(tools_script({call_of("c1", "echo", R"({"text":"a"})")}));
        model.push(tools_script({call_of("c2", "echo", R"({"text":"b"})")}));
        model.push(text_script("done"));
        auto config = loop_config(model);
        if (!c.model_keeps_requests) {
            // Passes the call on with shared_context cleared in a copy of the options. The fake
            // model keeps the options it is given, and a context held there would make the builder
            // copy instead of extending its own.
            config.stream_fn = [inner = model.stream_fn()](const Model& m, const Context& context,
                                                           const StreamOptions& options) {
                StreamOptions lean = options;
                lean.shared_context.reset();
                return inner(m, context, lean);
            };
        }
        auto seen = std::make_shared<std::vector<std::size_t>>();
        if (c.custom_conversion) {
            // Records how many messages it is handed and then converts as the default does, so the
            // requests can be compared with the same expected lists. Being set at all is what
            // sends the builder down its custom path.
            config.convert_to_llm = [seen](std::span<const AgentMessage> messages) {
                seen->push_back(messages.size());
                return ralo_agent::message::convert_to_llm(messages);
            };
        }
        // A blank message (which the conversion drops) steers the second
        // turn; after it, the context is replaced by a longer one.
        auto turns = std::make_shared<int>(0);
        // `turns` counts the finished turns and is raised by after_turn below, so the blank
        // message is given out after the first turn and at no other time.
        config.get_steering_messages = [turns]() -> Task<std::vector<AgentMessage>> {
            if (*turns == 1) co_return std::vector<AgentMessage>{AgentMessage::user("  ", 2)};
            co_return std::vector<AgentMessage>{};
        };
        std::vector<AgentMessage> replacement;
        // Five messages, against the four converted by the second call (prompt, reply, result,
        // blank). The list is not shorter, so the length check in build() does not notice the
        // change: if the kept state were not dropped or compared on replacement, only "r5" would
        // be converted and the request would still open with the old messages.
        for (const char* text : {"r1", "r2", "r3", "r4", "r5"}) replacement.push_back(AgentMessage::user(text, 3));
        config.after_turn = [turns, replacement](const TurnInfo&) -> Task<std::optional<TurnUpdate>> {
            // Counts first, then tests: turns one and three give no update, and the one returned
            // after turn two sets the context of the third call.
            if (++*turns != 2) co_return std::nullopt;
            AgentContext next;
            next.system_prompt = "sys2";
            next.messages = replacement;
            next.tools = loop_tools();
            TurnUpdate update;
            update.context = std::move(next);
            co_return update;
        };
        Recorder recorder;
        const auto context = loop_context();
        const auto added = run_fake(run_agent_loop_continue(context, config, CancellationToken(), recorder.sink()));
        ASSERT_EQ(added.size(), 6U);  // reply, result, steering, reply, result, reply

        // The whole context at each call, before conversion. The blank message is listed as
        // added[2] because it stays in the conversation; convert_to_llm() is what leaves it out.
        const std::vector<std::vector<AgentMessage>> expected = {
            context.messages,
            {context.messages[0], added[0], added[1], added[2]},
            replacement,
        };
        const auto requests = model.requests();
        ASSERT_EQ(requests.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Compares with a conversion of the full list from scratch, which the builder's kept
            // messages must equal on each of its paths.
            EXPECT_EQ(requests[i].messages, ralo_agent::message::convert_to_llm(expected[i])) << "call " << i;
        }
        EXPECT_EQ(requests[1].messages.size(), 3U);  // the blank message left out
        EXPECT_EQ(requests[2].system_prompt, "sys2");
        if (c.model_keeps_requests) {
            // What a call holds never changes under it.
            const auto options = model.options();
            for (std::size_t i = 0; i < requests.size(); ++i) {
                EXPECT_EQ(options[i].shared_context->messages, requests[i].messages) << "call " << i;
            }
        }
        if (c.custom_conversion) {
            // The prompt alone, then four messages with the blank one still among them, then the
            // five replacements: the hook gets agent messages before anything is dropped.
            EXPECT_EQ(*seen, (std::vector<std::size_t>{1, 4, 5}));
        }
    }
}

TEST(AgentLoop, HooksSteerTheRun) {
    FakeModel model;
    model.push(tools_script({call_of("c1", "echo", R"({"text":"a"})")}));
    model.push(text_script("second"));
    model.push(text_script("third"));
    auto config = loop_config(model);

    auto levels = std::make_shared<std::vector<ralo_ai::types::ThinkingLevel>>();
    auto applied = std::make_shared<std::vector<ralo_ai::types::ThinkingLevel>>();
    // The level passed in is the one in force before the turn's own update. The first turn
    // therefore sees Off from the config, and later turns see the High that the first one set.
    config.before_turn = [levels, applied](ralo_ai::types::ThinkingLevel level) -> Task<std::optional<TurnUpdate>> {
        levels->push_back(level);
        TurnUpdate u;
        u.thinking_level = ralo_ai::types::ThinkingLevel::High;
        u.on_applied = [applied](const Model&, ralo_ai::types::ThinkingLevel now) { applied->push_back(now); };
        co_return u;
    };
    config.get_api_key = [](std::string provider) -> Task<std::optional<ResolvedCredential>> {
        // Builds the key from the provider name it is given, so the credential check below also
        // shows which provider was asked for.
        co_return ResolvedCredential{"key-for-" + provider, true};
    };
    config.model.provider = "prov";
    // Steering arrives while the first batch runs; a follow-up once the run would end.
    auto steering = std::make_shared<std::vector<AgentMessage>>();
    auto follow_ups = std::make_shared<int>(0);
    // Queues the steering message from inside the tool batch. The empty answer lets the call go
    // ahead, as the echo's update and plain end lines show.
    config.before_tool_call = [steering](std::string_view, const Json&) -> Task<std::optional<BeforeToolCallResult>> {
        steering->push_back(AgentMessage::user("steer", 2));
        co_return std::nullopt;
    };
    config.get_steering_messages = [steering]() -> Task<std::vector<AgentMessage>> {
        // Hands the queue over and leaves it empty in one step; otherwise "steer" would be
        // delivered again at the next poll and the run would go on with it.
        co_return std::exchange(*steering, {});
    };
    config.get_follow_up_messages = [follow_ups]() -> Task<std::vector<AgentMessage>> {
        // The first poll gets "more", later ones nothing. The run ends on the second poll, hence
        // the expected count of 2.
        if ((*follow_ups)++ > 0) co_return std::vector<AgentMessage>{};
        co_return std::vector<AgentMessage>{AgentMessage::user("more", 3)};
    };
    auto after_turns = std::make_shared<int>(0);
    config.after_turn = [after_turns](const TurnInfo& info) -> Task<std::optional<TurnUpdate>> {
        ++*after_turns;
        // The first turn's tool result makes the loop continue, so the context is replaced there,
        // before the steering message is added to it.
        if (!info.will_continue) co_return std::nullopt;
        TurnUpdate u;  // a replacement context for the following calls
        AgentContext replacement;
        replacement.system_prompt = "replaced";
        // Takes the messages made by this run so far and thereby drops the prompt "go", which was
        // part of the starting context.
        replacement.messages = info.new_messages;
        u.context = std::move(replacement);
        co_return u;
    };

    Recorder recorder;
    const auto added = run_fake(run_agent_loop_continue(loop_context(), config, CancellationToken(), recorder.sink()));
    // Steering and follow-up messages each show up after a "turn_start" and before the reply of
    // that turn, with no "turn_end" between them and the reply.
    const std::vector<std::string> expected = loop_joined({
        {"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
         "message_end assistant toolUse", "tool_execution_start c1", "tool_execution_update c1",
         "tool_execution_end c1", "message_start toolResult c1", "message_end toolResult c1", "turn_end 1",
         "turn_start", "message_start user steer", "message_end user steer"},
        kLoopTextTurn,
        {"turn_start", "message_start user more", "message_end user more"},
        kLoopTextTurn,
        {"agent_end"},
    });
    EXPECT_EQ(recorder.lines(), expected);
    EXPECT_EQ(added.size(), 6U);  // reply, result, steer, reply, more, reply
    EXPECT_EQ(*after_turns, 3);
    EXPECT_EQ(*follow_ups, 2);

    using TL = ralo_ai::types::ThinkingLevel;
    EXPECT_EQ(*levels, (std::vector<TL>{TL::Off, TL::High, TL::High}));
    // The callback runs on each turn with the level after the update, so it reports High already
    // on the first turn, where before_turn was still given Off.
    EXPECT_EQ(*applied, (std::vector<TL>{TL::High, TL::High, TL::High}));
    const auto options = model.options();
    ASSERT_EQ(options.size(), 3U);
    EXPECT_EQ(options[0].thinking_level, TL::High);
    EXPECT_EQ(options[0].credential, (ResolvedCredential{"key-for-prov", true}));
    // The replacement context (no tools, its own prompt) serves the later calls.
    const auto requests = model.requests();
    EXPECT_EQ(requests[0].system_prompt, "sys");
    EXPECT_EQ(requests[1].system_prompt, "replaced");
    EXPECT_TRUE(requests[1].tools.empty());
    // Three and not four: the prompt left with the old context, and the steering message was
    // appended to the replacement.
    EXPECT_EQ(requests[1].messages.size(), 3U);  // reply, result, steer
}

// Waits (bounded) until the recorder has seen `line`.
bool loop_saw(const Recorder& recorder, const std::string& line) {
    // At most 2000 waits of 5 ms, about 10 seconds in total. On a timeout it returns false instead
    // of failing, so the caller's ASSERT_TRUE reports the place that was waiting.
    for (int i = 0; i < 2000; ++i) {
        const auto lines = recorder.lines();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Cancels while the model is silent in the middle of a reply. The reply is closed as aborted and
// kept in the result, and the run ends without asking for queued messages.
TEST(AgentLoop, AbortDuringModelCall) {
    FakeModel model;
    model.push(hang_script());
    auto config = loop_config(model);
    // Atomic because the spawned run may call the hook on another thread than the one that reads
    // the count.
    auto hook_calls = std::make_shared<std::atomic<int>>(0);
    config.get_steering_messages = [hook_calls]() -> Task<std::vector<AgentMessage>> {
        ++*hook_calls;
        co_return std::vector<AgentMessage>{AgentMessage::user("queued", 9)};
    };
    // A copy of the same hook with the same counter, so the single check for 0 covers both kinds
    // of queued message.
    config.get_follow_up_messages = config.get_steering_messages;
    Recorder recorder;
    CancellationToken cancel;
    auto run = ralo_runtime::spawn(run_agent_loop_continue(loop_context(), config, cancel, recorder.sink()));
    // Cancelling before the reply has begun would test a different path, an aborted reply without
    // a "pending" start, so the test waits for an update first.
    ASSERT_TRUE(loop_saw(recorder, "message_update"));
    // Cancels through a copy of the token on a thread of its own; copies share one state. The join
    // makes sure the cancellation was made before the run's result is awaited.
    std::thread([cancel] { cancel.cancel(); }).join();
    const auto added = run_fake(run.join());
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"agent_start", "turn_start", "message_start assistant pending",
                                        "message_update", "message_update", "message_end assistant aborted",
                                        "turn_end 0", "agent_end"}));
    // Guards added[0] and shows that the aborted reply is the one message the run returns.
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(added[0].get_if<AssistantMessage>()->error_message, "Request aborted");
    EXPECT_EQ(*hook_calls, 0);  // queued messages stay queued
}

// An abort while a reply streams in stops its updates at once: what the
// provider had already queued is not handed on, only the reply's end.
TEST(AgentLoop, AbortDropsTheQueuedUpdatesOfTheReply) {
    FakeModel model;
    Script script = hang_script();
    // Puts a thousand more deltas behind the script's own events, so that plenty is still waiting
    // when the first update triggers the abort.
    for (int i = 0; i < 1000; ++i) script.events.emplace_back(AssistantEvent::TextDelta{0, "more"});
    model.push(std::move(script));
    auto config = loop_config(model);
    Recorder recorder;
    CancellationToken cancel;
    // Cancels from within the sink, at a fixed point in the event order, so neither a second
    // thread nor a wait is needed. The update that triggers it is still recorded afterwards, which
    // is why exactly one "message_update" is expected.
    AgentEventSink sink = [record = recorder.sink(), cancel](AgentEvent e) {
        if (e.get_if<AgentEvent::MessageUpdate>()) cancel.cancel();
        record(std::move(e));
    };
    run_fake(run_agent_loop_continue(loop_context(), config, cancel, sink));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"agent_start", "turn_start", "message_start assistant pending",
                                        "message_update", "message_end assistant aborted", "turn_end 0",
                                        "agent_end"}));
}

// Cancels while the first of two calls is running. The running tool keeps its own answer, the
// waiting one gets an error result without being run, and one more turn with an aborted reply
// closes the run.
TEST(AgentLoop, AbortDuringTool) {
    struct Case {
        std::string name;
        bool parallel;
    };
    for (const auto& c : {Case{"sequential", false}, Case{"parallel, one at a time", true}}) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.push(tools_script({call_of("c1", "wait"), call_of("c2", "echo")}));
        auto config = loop_config(model);
        config.parallel_tools = c.parallel;
        // Set in both cases, but it matters to the parallel one: with a second slot, "echo" could
        // run while "wait" is still blocked, and c2 would not end as an aborted call.
        config.max_parallel_tools = 0;  // counts as 1
        auto steering_calls = std::make_shared<std::atomic<int>>(0);
        auto after_turns = std::make_shared<std::atomic<int>>(0);
        config.get_steering_messages = [steering_calls]() -> Task<std::vector<AgentMessage>> {
            ++*steering_calls;
            co_return std::vector<AgentMessage>{};
        };
        config.after_turn = [after_turns](const TurnInfo&) -> Task<std::optional<TurnUpdate>> {
            ++*after_turns;
            co_return std::nullopt;
        };
        Recorder recorder;
        CancellationToken cancel;
        auto run = ralo_runtime::spawn(run_agent_loop_continue(loop_context(), config, cancel, recorder.sink()));
        // By this line "wait" is inside its body. Both start lines are already out, as the loop
        // announces the whole batch before it runs the first call.
        ASSERT_TRUE(loop_saw(recorder, "tool_execution_update c1"));
        cancel.cancel();
        const auto added = run_fake(run.join());
        // There is no update line for c2, since its body did not run. The last turn's reply starts
        // as "aborted" instead of "pending", as no model stream was opened for it.
        EXPECT_EQ(recorder.lines(),
                  (std::vector<std::string>{
                      "agent_start", "turn_start", "message_start assistant pending", "message_update",
                      "message_update", "message_update", "message_update", "message_end assistant toolUse",
                      "tool_execution_start c1", "tool_execution_start c2", "tool_execution_update c1",
                      "tool_execution_end c1", "tool_execution_end c2 error", "message_start toolResult c1",
                      "message_end toolResult c1", "message_start toolResult c2 error",
                      "message_end toolResult c2 error", "turn_end 2", "turn_start",
                      "message_start assistant aborted", "message_end assistant aborted", "turn_end 0",
                      "agent_end"}));
        // The reply, the two tool results and the aborted reply, which makes added[1] the result
        // of c1 and added[2] that of c2.
        ASSERT_EQ(added.size(), 4U);
        EXPECT_EQ(loop_result_text(added[1]), "stopped early");
        EXPECT_EQ(loop_result_text(added[2]), "Operation aborted");
        // The tool turn is reported to after_turn, the aborted turn that follows is not; and
        // steering is not polled once the run is cancelled.
        EXPECT_EQ(*after_turns, 1);
        EXPECT_EQ(*steering_calls, 0);
    }
}

}  // namespace

namespace {

// Covers two ends that do not come from the model: a token cancelled before the start, and a
// should_stop hook. Both still close the turn and the run with the usual end lines.
TEST(AgentLoop, StopsEarly) {
    struct Case {
        std::string name;
        bool cancelled_before;
        bool should_stop;
        std::vector<std::string> lines;
        int before_turn_calls;
    };
    const Case cases[] = {
        {"cancelled before the run: no before_turn, one aborted call", true, false,
         {"agent_start", "turn_start", "message_start assistant aborted", "message_end assistant aborted", "turn_end 0",
          "agent_end"},
         0},
        {"should_stop ends the run although the tools would continue it", false, true,
         {"agent_start", "turn_start", "message_start assistant pending", "message_update", "message_update",
          "message_end assistant toolUse", "tool_execution_start c1", "tool_execution_update c1",
          "tool_execution_end c1", "message_start toolResult c1", "message_end toolResult c1", "turn_end 1",
          "agent_end"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.push(tools_script({call_of("c1", "echo", R"({"text":"a"})")}));
        auto config = loop_config(model);
        auto before_turns = std::make_shared<int>(0);
        config.before_turn = [before_turns](ralo_ai::types::ThinkingLevel) -> Task<std::optional<TurnUpdate>> {
            ++*before_turns;
            co_return std::nullopt;
        };
        if (c.should_stop) {
            // Answers true just when the loop would go on, so a stop here is the hook's doing; the
            // tool result would otherwise lead to a second model call.
            config.should_stop = [](const TurnInfo& info) -> Task<bool> { co_return info.will_continue; };
        }
        CancellationToken cancel;
        if (c.cancelled_before) cancel.cancel();
        Recorder recorder;
        run_fake(run_agent_loop_continue(loop_context(), config, cancel, recorder.sink()));
        EXPECT_EQ(recorder.lines(), c.lines);
        // An update hook has nothing to prepare in a run that is already cancelled, so 0 calls are
        // expected there and 1 for the single turn of the other case.
        EXPECT_EQ(*before_turns, c.before_turn_calls);
    }
}

// Calls apply_turn_update() directly, without a run: it changes the config in place, returns a
// replacement context instead of storing it, and then reports the resulting model and level
// through on_applied.
TEST(AgentLoop, ApplyTurnUpdate) {
    FakeModel model;
    auto config = loop_config(model);
    config.model.id = "m1";
    // A copy made before any update, used at the end to show that changes to one config do not
    // reach another.
    const auto original = config;
    std::vector<std::string> seen;
    const auto record = [&seen](const Model& m, ralo_ai::types::ThinkingLevel level) {
        seen.push_back(m.id + " " + std::string(level.name()));
    };

    // With no other field set the config stays as it is, but the callback still runs and reports
    // the current values, "m1 off"; without a context in the update nothing is returned.
    TurnUpdate only_callback;
    only_callback.on_applied = record;
    EXPECT_FALSE(ralo_agent::agent_loop::apply_turn_update(config, std::move(only_callback)).has_value());

    TurnUpdate everything;
    everything.model = Model{};
    everything.model->id = "m2";
    everything.thinking_level = ralo_ai::types::ThinkingLevel::Max;
    everything.fast_mode = true;
    everything.context = AgentContext{"new prompt", std::nullopt, {}, {}};
    everything.on_applied = record;
    const auto replacement = ralo_agent::agent_loop::apply_turn_update(config, std::move(everything));
    ASSERT_TRUE(replacement.has_value());
    EXPECT_EQ(replacement->system_prompt, "new prompt");
    // The second entry holds the new model and the new level together, so the callback runs after
    // both are in place.
    EXPECT_EQ(seen, (std::vector<std::string>{"m1 off", "m2 max"}));
    EXPECT_TRUE(config.fast_mode);
    EXPECT_EQ(original.model.id, "m1");  // the copy it came from keeps its model
    EXPECT_TRUE(original.stream_fn == config.stream_fn);  // function objects are shared
}

}  // namespace

namespace {

// The failure comes before there is any stream to read. The loop turns it into a reply that starts
// and ends as an error, and the run ends normally instead of throwing.
TEST(AgentLoop, ThrowingStreamFunctionEndsTheTurnWithAnErrorReply) {
    FakeModel model;
    auto config = loop_config(model);
    // The return type has to be written out: the body has no return statement, so it would be
    // deduced as void and not fit stream_fn.
    config.stream_fn = [](const Model&, const Context&, const StreamOptions&) -> EventStream {
        throw ralo_runtime::Error("switch account", ralo_runtime::Error("pool is empty"));
    };
    Recorder recorder;
    auto context = loop_context();
    context.tools.push_back(nullptr);  // a hole in the tool list is skipped
    const auto added = run_fake(run_agent_loop_continue(context, config, CancellationToken(), recorder.sink()));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"agent_start", "turn_start", "message_start assistant error",
                                                          "message_end assistant error", "turn_end 0", "agent_end"}));
    ASSERT_EQ(added.size(), 1U);
    // The outer error and its cause are joined by ": ", the same form a throwing tool's result
    // has.
    EXPECT_EQ(added[0].get_if<AssistantMessage>()->error_message, "switch account: pool is empty");
}

}  // namespace
