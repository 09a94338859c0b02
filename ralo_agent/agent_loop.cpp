#include "ralo_agent/agent_loop.hpp"

#include "ralo_agent/request_builder.hpp"

#include "ralo_ai/request_memo.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

#include <memory>

namespace ralo_agent::agent_loop {
namespace {

using events::AgentEvent;
using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventStream;
using ralo_ai::stream::StreamOptions;
using ralo_ai::types::Context;
using ralo_ai::types::StopReason;
using ralo_runtime::CancellationToken;
using ralo_runtime::Task;

void announce(const AgentEventSink& sink, const AgentMessage& m) {
    sink(AgentEvent::MessageStart{m});
    sink(AgentEvent::MessageEnd{m});
}

// One model call: announces the reply at its start event, streams its
// updates and ends it with the terminal message, which is then the last
// message of the context (one message, shared by the context, the events
// and the caller).
Task<AgentMessage> stream_assistant(AgentContext& context, const AgentLoopConfig& config,
                                        CancellationToken cancel, const AgentEventSink& sink,
                                        std::shared_ptr<ralo_ai::stream::RequestMemo> memo, RequestBuilder& requests) {
    std::optional<std::vector<AgentMessage>> transformed;
    if (config.transform_context) transformed = co_await config.transform_context(context.messages);
    // Handed to the call as it stands: the call shares it, no copy.
    auto request = requests.build(context, config, transformed ? &*transformed : nullptr);
    transformed.reset();

    StreamOptions options;
    if (config.get_api_key) options.credential = co_await config.get_api_key(config.model.provider);
    options.temperature = config.temperature;
    options.max_tokens = config.max_tokens;
    options.session_id = config.session_id;
    options.tool_choice = config.tool_choice;
    options.cancel_token = cancel;
    options.fast_mode = config.fast_mode;
    options.transport = config.transport;
    options.thinking_level = config.thinking_level;
    options.request_memo = std::move(memo);
    options.shared_context = request;

    // A stream function reports failures as error events; one that throws
    // instead still ends the turn with an error reply, never the run with an
    // exception.
    std::optional<EventStream> stream;
    std::optional<std::string> call_failure;
    try {
        if (!config.stream_fn) throw ralo_runtime::Error("no stream function is configured");
        stream.emplace(config.stream_fn(config.model, *request, options));
    } catch (const std::exception& e) {
        call_failure = ralo_runtime::error_chain(e);
    }
    bool started = false;
    std::optional<AssistantMessage> reply;
    while (stream && !reply) {
        // Once aborted, what the provider had already queued is dropped
        // unseen, in one step: the reply's end follows as soon as the call
        // sees the abort, however much was still waiting to be shown.
        auto take = cancel.is_cancelled() ? stream->next_skipping_updates() : stream->next();
        std::optional<AssistantEvent> event = co_await std::move(take);
        if (!event) break;
        if (auto* start = std::get_if<AssistantEvent::Start>(&event->variant())) {
            context.messages.emplace_back(*start->partial);
            started = true;
            sink(AgentEvent::MessageStart{AgentMessage(std::move(*start->partial))});
        } else if (auto* done = std::get_if<AssistantEvent::Done>(&event->variant())) {
            reply = std::move(*done->message);
        } else if (auto* error = std::get_if<AssistantEvent::Error>(&event->variant())) {
            reply = std::move(*error->error);
        } else if (!cancel.is_cancelled()) {
            sink(AgentEvent::MessageUpdate{std::make_shared<const AssistantEvent>(std::move(*event))});
        }
    }
    if (!reply) {
        reply = AssistantMessage::empty(config.model.api, config.model.provider, config.model.id);
        reply->stop_reason = StopReason::Error;
        reply->error_message = call_failure.value_or("provider stream ended unexpectedly");
    }
    AgentMessage ended(std::move(*reply));
    if (started) {
        context.messages.back() = ended;
    } else {
        context.messages.push_back(ended);
        sink(AgentEvent::MessageStart{ended});
    }
    sink(AgentEvent::MessageEnd{ended});
    co_return ended;
}

}  // namespace

std::optional<AgentContext> apply_turn_update(AgentLoopConfig& config, TurnUpdate update) {
    if (update.model) config.model = std::move(*update.model);
    if (update.thinking_level) config.thinking_level = *update.thinking_level;
    if (update.fast_mode) config.fast_mode = *update.fast_mode;
    if (update.on_applied) {
        auto on_applied = std::move(update.on_applied);
        on_applied(config.model, config.thinking_level);
    }
    return std::move(update.context);
}

BatchOutcome fail_truncated_batch(std::span<const ToolCall> tool_calls, const AgentEventSink& sink) {
    BatchOutcome outcome;
    outcome.messages.reserve(tool_calls.size());
    for (const auto& call : tool_calls) {
        sink(AgentEvent::ToolExecutionStart{call.id, call.name, call.arguments});
        const ToolResult result = ToolResult::text(fmt::format(
            "Tool call \"{}\" was not executed: the response hit the output token limit, so its arguments may be "
            "truncated. Re-issue the tool call with complete arguments.",
            call.name));
        sink(AgentEvent::ToolExecutionEnd{call.id, call.name, result, true});
        AgentMessage m(tool_result_message(call, result, true));
        announce(sink, m);
        outcome.messages.push_back(std::move(m));
    }
    return outcome;
}

Task<void> run_loop(AgentContext& context, std::vector<AgentMessage>& new_messages, AgentLoopConfig& config,
                    CancellationToken cancel, const AgentEventSink& sink, bool first_turn_started) {
    std::vector<AgentMessage> pending;
    // The run's calls share one conversation: each request reuses the text
    // of the messages the previous one already carried, and so does the
    // next run's when the conversation's earlier runs left theirs.
    const auto carry = config.request_carry;
    RequestCarry::Held held = carry ? carry->take() : RequestCarry::Held{RequestBuilder(), nullptr};
    if (!held.memo) held.memo = std::make_shared<ralo_ai::stream::RequestMemo>();
    const auto memo = held.memo;
    RequestBuilder& requests = held.builder;
    requests.follow(context);
    const auto replace_context = [&](AgentContext replacement) {
        context = std::move(replacement);
        requests.follow(context);
    };
    // Left behind only at a normal end: a run that failed or was destroyed
    // mid-call may have left its builder out of step with its requests.
    // The context's messages go with them, as the run ends.
    const auto leave = [&] {
        if (!carry) return;
        held.messages = std::move(context.messages);
        carry->leave(std::move(held));
    };
    for (;;) {
        if (first_turn_started) {
            first_turn_started = false;
        } else {
            sink(AgentEvent::TurnStart{});
        }
        bool will_continue = true;

        for (auto& m : pending) {
            announce(sink, m);
            context.messages.push_back(m);
            new_messages.push_back(std::move(m));
        }
        pending.clear();

        if (config.before_turn && !cancel.is_cancelled()) {
            auto update = co_await config.before_turn(config.thinking_level);
            if (update && !cancel.is_cancelled()) {
                if (auto replacement = apply_turn_update(config, std::move(*update))) {
                    replace_context(std::move(*replacement));
                }
            }
        }

        const AgentMessage reply_message = co_await stream_assistant(context, config, cancel, sink, memo, requests);
        new_messages.push_back(reply_message);
        const AssistantMessage& reply = *reply_message.get_if<AssistantMessage>();

        if (reply.stop_reason == StopReason::Error || reply.stop_reason == StopReason::Aborted) {
            sink(AgentEvent::TurnEnd{reply_message, {}});
            leave();
            co_return;
        }

        std::vector<ToolCall> calls;
        for (const auto& call : reply.tool_calls()) calls.push_back(call);
        std::vector<ToolResultMessage> tool_results;
        if (calls.empty()) {
            will_continue = false;
        } else {
            BatchOutcome batch;
            if (reply.stop_reason == StopReason::Length) {
                batch = fail_truncated_batch(calls, sink);
            } else {
                batch = co_await execute_tool_batch(context, calls, config, cancel, sink);
            }
            will_continue = !batch.terminate;
            tool_results.reserve(batch.messages.size());
            for (auto& m : batch.messages) {
                tool_results.push_back(*m.get_if<ToolResultMessage>());
                context.messages.push_back(m);
                new_messages.push_back(std::move(m));
            }
        }

        sink(AgentEvent::TurnEnd{reply_message, tool_results});

        if (config.after_turn) {
            const config::TurnInfo info{reply_message, tool_results, new_messages, will_continue};
            auto update = co_await config.after_turn(info);
            if (update) {
                if (auto replacement = apply_turn_update(config, std::move(*update))) {
                    replace_context(std::move(*replacement));
                }
            }
        }
        if (config.should_stop) {
            const config::TurnInfo info{reply_message, tool_results, new_messages, will_continue};
            if (co_await config.should_stop(info)) {
                leave();
                co_return;
            }
        }

        // Once the run is aborted, queued messages stay queued for the next
        // run instead of being pulled into this dying one.
        if (config.get_steering_messages && !cancel.is_cancelled()) {
            pending = co_await config.get_steering_messages();
        }
        if (will_continue || !pending.empty()) continue;
        if (!config.get_follow_up_messages || cancel.is_cancelled()) {
            leave();
            co_return;
        }
        pending = co_await config.get_follow_up_messages();
        if (pending.empty()) {
            leave();
            co_return;
        }
    }
}

Task<std::vector<AgentMessage>> run_agent_loop_continue(AgentContext context, AgentLoopConfig config,
                                                        CancellationToken cancel, AgentEventSink sink) {
    std::vector<AgentMessage> new_messages;
    sink(AgentEvent::AgentStart{});
    sink(AgentEvent::TurnStart{});
    co_await run_loop(context, new_messages, config, std::move(cancel), sink, true);
    sink(AgentEvent::AgentEnd{new_messages});
    co_return new_messages;
}

}  // namespace ralo_agent::agent_loop
