/*
 * Lets a test run the agent loop without a real model and check what it did. The test queues
 * Script values on a FakeModel, gives the loop its stream_fn() and some make_tool() tools, runs
 * the coroutine through run_fake, then compares Recorder::lines() and FakeModel::requests() with
 * what it expects. The functions from stream_fn() and Recorder::sink() hold a bare pointer to
 * their object, so the model and the recorder must outlive the run. Each of the two guards its
 * lists with its own mutex and hands out copies.
 */
#pragma once

// Test doubles of the agent loop: a scripted model behind a StreamFn, tools
// whose bodies the test writes, and a recorder of the run's events.

#include "ralo_agent/agent_loop.hpp"
#include "ralo_agent/config.hpp"

#include "ralo_ai/event.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/runtime.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace loop_fakes {

using namespace ralo_agent::config;
using ralo_agent::events::AgentEvent;
using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventSink;
using ralo_ai::event::EventStream;
using ralo_ai::stream::StreamOptions;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::Context;
using ralo_ai::types::StopReason;
using ralo_ai::types::ToolCall;
using ralo_ai::types::UserMessage;
using ralo_runtime::CancellationToken;

inline AssistantMessage partial_reply() { return AssistantMessage::empty("fake-api", "fake", "fake-model"); }

inline AssistantMessage final_reply(std::vector<ContentBlock> content, StopReason reason) {
    auto m = partial_reply();
    m.content = std::move(content);
    m.stop_reason = reason;
    m.usage.output = 3;
    return m;
}

// One scripted model reply: the events to send at once, and whether the
// call then waits for its cancellation (ending as aborted).
struct Script {
    // Sent in this order. A script that hangs leaves out the closing Done, because
    // feed_after_cancel ends its stream with an Error event.
    std::vector<AssistantEvent> events;
    bool hang_until_cancel = false;
};

// The whole text travels in one delta, and the same text is repeated in TextEnd and in the final
// message. So text_script("hi") gives five events: Start, TextStart, TextDelta, TextEnd and Done.
inline Script text_script(std::string text) {
    Script s;
    s.events.emplace_back(AssistantEvent::Start{partial_reply()});
    s.events.emplace_back(AssistantEvent::TextStart{0});
    s.events.emplace_back(AssistantEvent::TextDelta{0, text});
    s.events.emplace_back(AssistantEvent::TextEnd{0, text});
    s.events.emplace_back(AssistantEvent::Done{StopReason::Stop, final_reply({ContentBlock::text(text)}, StopReason::Stop)});
    return s;
}

inline ToolCall call_of(std::string id, std::string name, std::string args = "{}") {
    return ToolCall{std::move(id), std::move(name), Json::parse(args), std::nullopt};
}

// The position of a call is its index in the events and its place in the final content. Two calls
// give six events: Start, a start and end pair for 0, another pair for 1, then Done. Another
// `reason` makes a reply that carries tool calls yet stops for something other than ToolUse.
inline Script tools_script(std::vector<ToolCall> calls, StopReason reason = StopReason::ToolUse) {
    Script s;
    s.events.emplace_back(AssistantEvent::Start{partial_reply()});
    std::vector<ContentBlock> content;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The start event has the id and name but an empty argument object; the real arguments
        // first appear in ToolCallEnd.
        s.events.emplace_back(AssistantEvent::ToolCallStart{i, ToolCall{calls[i].id, calls[i].name, Json::object(), {}}});
        s.events.emplace_back(AssistantEvent::ToolCallEnd{i, calls[i]});
        content.emplace_back(calls[i]);
    }
    s.events.emplace_back(AssistantEvent::Done{reason, final_reply(std::move(content), reason)});
    return s;
}

// Stops in the middle of the text, with neither TextEnd nor Done. If the token is never cancelled
// no closing event comes, and a run waiting for one ends at the time limit of run_fake.
inline Script hang_script() {
    Script s;
    s.events.emplace_back(AssistantEvent::Start{partial_reply()});
    s.events.emplace_back(AssistantEvent::TextStart{0});
    s.events.emplace_back(AssistantEvent::TextDelta{0, "thinking about it"});
    s.hang_until_cancel = true;
    return s;
}

inline AssistantEvent aborted_event() {
    auto m = partial_reply();
    m.stop_reason = StopReason::Aborted;
    m.error_message = "Request aborted";
    return AssistantEvent::Error{StopReason::Aborted, m};
}

// Both parameters are taken by value so that they live in the coroutine frame: the task is spawned
// and goes on after the stream function has returned.
inline ralo_runtime::Task<void> feed_after_cancel(EventSink sink, CancellationToken token) {
    co_await token.cancelled();
    sink.send(aborted_event());
}

// The model: each call takes the next script (a plain text reply once they
// run out) and records the request and options it was given. A call made
// with a cancelled token ends as aborted at once, as the real one does.
class FakeModel {
public:
    void push(Script s) {
        std::lock_guard lock(mu_);
        scripts_.push_back(std::move(s));
    }

    StreamFn stream_fn() {
        return [this](const Model&, const Context& context, const StreamOptions& options) {
            Script script;
            {
                // The request is recorded and the script taken before the token is checked, so a
                // call that is already cancelled still appears in requests() and still uses up a
                // script. The lock ends with this block and is not held while events are sent.
                std::lock_guard lock(mu_);
                requests_.push_back(context);
                options_.push_back(options);
                if (scripts_.empty()) {
                    // With one script pushed and three calls made, the second and third get this
                    // reply, and requests() has three entries.
                    script = text_script("(out of script)");
                } else {
                    script = std::move(scripts_.front());
                    scripts_.pop_front();
                }
            }
            auto [sink, stream] = EventStream::channel();
            if (options.cancel_token.is_cancelled()) {
                sink.send(aborted_event());
                // A structured binding is not moved implicitly on return, so the std::move is
                // needed to avoid a copy.
                return std::move(stream);
            }
            for (auto& e : script.events) sink.send(std::move(e));
            if (script.hang_until_cancel) ralo_runtime::spawn(feed_after_cancel(sink, options.cancel_token));
            return std::move(stream);
        };
    }

    // Entry i here and entry i of options() belong to the same call, as both are added under one
    // lock.
    std::vector<Context> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<StreamOptions> options() const {
        std::lock_guard lock(mu_);
        return options_;
    }

private:
    mutable std::mutex mu_;
    std::deque<Script> scripts_;
    std::vector<Context> requests_;
    std::vector<StreamOptions> options_;
};

using ToolBody =
    std::function<ralo_runtime::Task<ToolResult>(std::string id, Json args, CancellationToken, ToolUpdateFn)>;

class FakeTool : public ralo_agent::tool::AgentTool {
public:
    FakeTool(std::string name, ToolBody body, ralo_agent::tool::ExecutionMode mode = ralo_agent::tool::ExecutionMode::Parallel,
             Json schema = Json::parse(R"({"type":"object"})"))
        : name_(std::move(name)), body_(std::move(body)), mode_(mode), schema_(std::move(schema)) {}

    std::string_view name() const override { return name_; }
    std::string description() const override { return "fake " + name_; }
    Json parameters() const override { return schema_; }
    ralo_agent::tool::ExecutionMode execution_mode() const override { return mode_; }
    // Passes on the body's own task. When the body is a lambda coroutine, its captures live in
    // body_ and not in the coroutine frame, so the tool must stay alive until the task ends.
    ralo_runtime::Task<ToolResult> execute(std::string id, Json args, CancellationToken cancel,
                                           ToolUpdateFn on_update) const override {
        return body_(std::move(id), std::move(args), std::move(cancel), std::move(on_update));
    }

private:
    std::string name_;
    ToolBody body_;
    ralo_agent::tool::ExecutionMode mode_;
    Json schema_;
};

inline AgentToolRef make_tool(std::string name, ToolBody body,
                              ralo_agent::tool::ExecutionMode mode = ralo_agent::tool::ExecutionMode::Parallel,
                              Json schema = Json::parse(R"({"type":"object"})")) {
    return std::make_shared<FakeTool>(std::move(name), std::move(body), mode, std::move(schema));
}

// A line per event, naming what a test cares about.
inline std::string describe(const AgentEvent& e) {
    // The event's type comes first, then the details for its kind; other kinds give the type
    // alone. A failed ToolExecutionEnd for call "c1" adds " c1 error", and a TurnEnd with two tool
    // results adds " 2".
    std::string line(e.type());
    const auto message_tag = [](const ralo_agent::message::AgentMessage& m) {
        std::string tag(m.role());
        if (const auto* r = m.get_if<ToolResultMessage>()) tag += " " + r->tool_call_id + (r->is_error ? " error" : "");
        if (const auto* u = m.get_if<UserMessage>()) tag += " " + u->content.as_text();
        if (const auto* a = m.get_if<AssistantMessage>()) tag += std::string(" ") + std::string(a->stop_reason.name());
        return tag;
    };
    if (const auto* s = e.get_if<AgentEvent::MessageStart>()) line += " " + message_tag(s->message);
    if (const auto* s = e.get_if<AgentEvent::MessageEnd>()) line += " " + message_tag(s->message);
    if (const auto* s = e.get_if<AgentEvent::ToolExecutionStart>()) line += " " + s->tool_call_id;
    if (const auto* s = e.get_if<AgentEvent::ToolExecutionUpdate>()) line += " " + s->tool_call_id;
    if (const auto* s = e.get_if<AgentEvent::ToolExecutionEnd>()) {
        line += " " + s->tool_call_id + (s->is_error ? " error" : "");
    }
    if (const auto* s = e.get_if<AgentEvent::TurnEnd>()) line += " " + std::to_string(s->tool_results.size());
    return line;
}

// Collects the run's events from any thread.
class Recorder {
public:
    AgentEventSink sink() {
        return [this](AgentEvent e) {
            // Events are kept in the order in which their senders get this lock.
            std::lock_guard lock(mu_);
            events_.push_back(std::move(e));
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(describe(e));
        return out;
    }
    std::vector<AgentEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<AgentEvent> events_;
};

// Runs a coroutine on the shared pool and waits for it, failing instead of
// hanging when it never ends.
template <class T>
T run_fake(ralo_runtime::Task<T> task) {
    // The result is empty when the 60 seconds run out, which becomes the exception below. T cannot
    // be void, since the value is moved out of the result.
    auto result = ralo_runtime::block_on(ralo_runtime::with_timeout(std::chrono::seconds(60), std::move(task)));
    if (!result) throw std::runtime_error("test coroutine hung");
    return std::move(*result);
}

}  // namespace loop_fakes
