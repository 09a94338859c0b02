#pragma once

// Test helpers for model calls: events written as short lines, so a whole
// call's event sequence compares as a table of texts.

#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"

#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <string>
#include <vector>

namespace ralo_ai::testing {

// "start", "text_start 0", "text_delta 0 Hi", "text_end 0 Hi",
// "toolcall_start 1 id name", "toolcall_end 1 id name {args}",
// "done toolUse", "error aborted Request aborted", ...
inline std::string describe_event(const event::AssistantEvent& e) {
    using E = event::AssistantEvent;
    if (e.is<E::Start>()) return "start";
    if (const auto* x = e.get_if<E::TextStart>()) return "text_start " + std::to_string(x->content_index);
    if (const auto* x = e.get_if<E::TextDelta>()) return "text_delta " + std::to_string(x->content_index) + " " + x->delta;
    if (const auto* x = e.get_if<E::TextEnd>()) return "text_end " + std::to_string(x->content_index) + " " + x->content;
    if (const auto* x = e.get_if<E::ThinkingStart>()) return "thinking_start " + std::to_string(x->content_index);
    if (const auto* x = e.get_if<E::ThinkingDelta>()) {
        return "thinking_delta " + std::to_string(x->content_index) + " " + x->delta;
    }
    if (const auto* x = e.get_if<E::ThinkingEnd>()) {
        return "thinking_end " + std::to_string(x->content_index) + " " + x->content;
    }
    if (const auto* x = e.get_if<E::ToolCallStart>()) {
        return "toolcall_start " + std::to_string(x->content_index) + " " + x->tool_call->id + " " + x->tool_call->name;
    }
    if (const auto* x = e.get_if<E::ToolCallDelta>()) {
        return "toolcall_delta " + std::to_string(x->content_index) + " " + x->delta;
    }
    if (const auto* x = e.get_if<E::ToolCallEnd>()) {
        return "toolcall_end " + std::to_string(x->content_index) + " " + x->tool_call->id + " " + x->tool_call->name +
               " " + ralo_runtime::json::to_compact(x->tool_call->arguments);
    }
    if (const auto* x = e.get_if<E::Done>()) return "done " + std::string(x->reason.name());
    if (const auto* x = e.get_if<E::Error>()) {
        return "error " + std::string(x->reason.name()) + " " + x->error->error_message.value_or("");
    }
    return "?";
}

struct CallRecord {
    std::vector<std::string> lines;
    std::vector<event::AssistantEvent> events;
    // The terminal event's message, if one came.
    std::optional<types::AssistantMessage> final;
};

// Reads the stream to its end (the channel closes after the terminal event).
inline ralo_runtime::Task<CallRecord> drain_events(event::EventStream* stream) {
    CallRecord r;
    while (auto e = co_await stream->next()) {
        r.lines.push_back(describe_event(*e));
        if (const auto* m = e->terminal_message()) r.final = *m;
        r.events.push_back(std::move(*e));
    }
    co_return r;
}

inline CallRecord collect(event::EventStream stream) {
    return ralo_runtime::block_on([](event::EventStream s) -> ralo_runtime::Task<CallRecord> {
        co_return co_await drain_events(&s);
    }(std::move(stream)));
}

// A chat-completions model on `base_url` with simple prices.
inline model::Model completions_model(std::string base_url, std::string provider = "acme") {
    model::Model m;
    m.id = "m-1";
    m.name = "M 1";
    m.api = "openai-completions";
    m.provider = std::move(provider);
    m.base_url = std::move(base_url);
    m.max_tokens = 4096;
    m.cost.input = 3.0;
    m.cost.output = 15.0;
    return m;
}

}  // namespace ralo_ai::testing
