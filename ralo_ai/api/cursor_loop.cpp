/*
 * Interprets single frames of the Cursor response and decides what each means for the message
 * being built. `react` decodes a frame and passes it on by type: text and thinking go to the
 * builder, while context requests, stored data and interactions are answered at once on the
 * outgoing queue. Tool calls are recorded in the message and returned to the driver, which waits
 * for their result and sends it later. Nothing here waits, and what lasts between frames lives in
 * the objects that `LoopState` refers to.
 */
#include "ralo_ai/api/cursor_run.hpp"

#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/random.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ralo_ai::api::cursor {
namespace {

namespace cp = cursor_protocol;
using types::Json;

constexpr std::string_view kNativeToolRefusal =
    "This Cursor-native tool is not supported by RALO. Use the registered mcp_ralo tools instead";
constexpr std::string_view kNativeInteractionRefusal =
    "Cursor requested a native interaction that RALO cannot perform. Use the registered mcp_ralo tools or ask the "
    "user in your reply";

Reaction fail(ralo_runtime::Error e) {
    Reaction r;
    r.kind = Reaction::Kind::Fail;
    r.error = std::move(e);
    return r;
}

// Turns the outcome of queueing an answer into a reaction: an error fails the run, otherwise the
// loop goes on with the next frame.
Reaction sent(std::optional<ralo_runtime::Error> e) { return e ? fail(std::move(*e)) : Reaction::next(); }

// Refuses one request without ending the run; the service gets the reason under the request's id
// and can try something else.
Reaction reject_exec(LoopState& state, std::uint32_t id, std::string reason) {
    cp::AgentClientMessage m;
    m.message = cp::AgentClientMessage::ExecControl{{cp::Field<2, cp::ExecRejected>{{id, std::move(reason)}}}};
    return sent(send(state.queue, m));
}

Reaction update(const cp::InteractionUpdate& u, LoopState& state) {
    if (const auto* text = std::get_if<cp::Field<1, cp::TextDeltaUpdate>>(&u.message)) {
        // At most one of the text and thinking blocks is open. Text deltas "a" and "b" in a row
        // give one block "ab", but a thinking delta between them closes the first and leads to two
        // text blocks.
        end_thinking(state.builder, state.open);
        if (!state.open.text) state.open.text = state.builder.begin_text();
        state.builder.append_text(*state.open.text, text->value.text);
    } else if (const auto* thinking = std::get_if<cp::Field<4, cp::ThinkingDeltaUpdate>>(&u.message)) {
        end_text(state.builder, state.open);
        if (!state.open.thinking) state.open.thinking = state.builder.begin_thinking();
        state.builder.append_thinking(*state.open.thinking, thinking->value.text);
    } else if (const auto* tokens = std::get_if<cp::Field<8, cp::TokenDeltaUpdate>>(&u.message)) {
        // Zero and negative counts are skipped because the cast to unsigned would turn -1 into
        // 18446744073709551615 and push the saturating sum to its maximum.
        if (tokens->value.tokens > 0) {
            auto& usage = state.builder.message().usage;
            usage.output = types::saturating_add(usage.output, static_cast<std::uint64_t>(tokens->value.tokens));
        }
    } else if (std::holds_alternative<cp::Field<14, cp::TurnEnded>>(u.message)) {
        // Blocks still open must be closed before Finish, since the driver ends the message right
        // after it.
        close_blocks(state.builder, state.open);
        Reaction r;
        r.kind = Reaction::Kind::Finish;
        return r;
    }
    // Kinds of update not handled above are ignored, so they do not disturb the run.
    return Reaction::next();
}

Reaction tool_call(PendingToolCall call, LoopState& state) {
    const auto& tools = state.first_context.tools;
    // Checked against the tools of the call that started the run, because that is the context the
    // service was told about. Tools in a resumed call's context do not change this.
    const bool offered = std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == call.tool_name; });
    if (!offered) {
        return reject_exec(state, call.request_id,
                           fmt::format("Cursor requested {0}, but this RALO tool is disabled. Enable it with --tools "
                                       "{0} or select an enabled tool",
                                       call.tool_name));
    }
    close_blocks(state.builder, state.open);
    // The result is found again by this id when the run resumes, so an empty one has to be
    // replaced.
    if (call.tool_call_id.empty()) call.tool_call_id = ralo_runtime::uuid_v4();
    // A streaming shell request is told that the command has started before the run parks; its
    // result follows only after the next model call.
    if (call.streaming) {
        cp::AgentClientMessage m;
        auto& exec = m.message.emplace<cp::AgentClientMessage::Exec>().value;
        exec.id = call.request_id;
        exec.exec_id = call.exec_id;
        exec.message.emplace<cp::ExecClientMessage::Stream>().value.event.emplace<cp::ShellStream::Start>();
        if (auto e = send(state.queue, m)) return fail(std::move(*e));
    }
    const std::size_t at = state.builder.begin_tool_call(call.tool_call_id, call.tool_name);
    // A call under the id of another call of this reply gets a fresh one
    // from the builder; its result comes back under that one.
    if (const auto* block = state.builder.message().content[at].get_if<ralo_ai::types::ToolCall>()) {
        call.tool_call_id = block->id;
    }
    // The message gets its own deep copy, so it shares no argument data with the pending call that
    // is moved into the reaction.
    state.builder.end_tool_call(at, ralo_runtime::json::deep_copy(call.arguments));
    Reaction r;
    r.kind = Reaction::Kind::ToolCall;
    r.call = std::move(call);
    return r;
}

Reaction request_context(const cp::ExecServerMessage& exec, LoopState& state) {
    cp::RequestContext context;
    const auto& prompt = state.first_context.system_prompt;
    // A missing or blank system prompt adds no rule at all, rather than an empty one.
    if (prompt && !unicode::is_blank(*prompt)) {
        context.rules.push_back({"/ralo/system-prompt.mdc", *prompt, cp::CursorRuleOptions{cp::Empty{}}, 2});
    }
    for (const auto& tool : state.first_context.tools) context.tools.push_back(mcp_tool(tool));
    cp::AgentClientMessage m;
    auto& reply = m.message.emplace<cp::AgentClientMessage::Exec>().value;
    // Both ids are copied from the request so that the service can match the reply to it.
    reply.id = exec.id;
    reply.exec_id = exec.exec_id;
    reply.message.emplace<cp::ExecClientMessage::Context>().value.result =
        cp::Field<1, cp::RequestContextSuccess>{{std::move(context)}};
    return sent(send(state.queue, m));
}

Reaction exec_request(const cp::ExecServerMessage& exec, LoopState& state) {
    const cp::ShellArgs* shell = nullptr;
    bool streaming = false;
    // The two shell forms carry the same arguments and differ only in how the result has to be
    // returned, which `streaming` remembers.
    if (const auto* s = std::get_if<cp::ExecServerMessage::Shell>(&exec.message)) {
        shell = &s->value;
    } else if (const auto* s2 = std::get_if<cp::ExecServerMessage::ShellStreamArgs>(&exec.message)) {
        shell = &s2->value;
        streaming = true;
    }
    if (shell != nullptr) {
        // Both shell forms become a call of the tool named "bash". The original arguments travel
        // along because the driver needs them for a reply in the shell form.
        PendingToolCall call{"bash", shell->tool_call_id, shell_arguments(*shell), *shell, streaming, exec.id,
                             exec.exec_id};
        return tool_call(std::move(call), state);
    }
    if (const auto* mcp = std::get_if<cp::ExecServerMessage::Mcp>(&exec.message)) {
        // The empty shell field is what later makes the driver answer with a generic tool result.
        PendingToolCall call{called_tool_name(mcp->value), mcp->value.tool_call_id, decode_arguments(mcp->value.args),
                             std::nullopt, false, exec.id, exec.exec_id};
        return tool_call(std::move(call), state);
    }
    if (std::holds_alternative<cp::ExecServerMessage::Context>(exec.message)) return request_context(exec, state);
    return reject_exec(state, exec.id, std::string(kNativeToolRefusal));
}

Reaction interaction(const cp::InteractionQuery& q, LoopState& state) {
    using K = cp::InteractionKind;
    using R = cp::InteractionResponse;
    // Unlike the other native requests, which are refused with an answer, this one ends the run
    // with an error.
    if (q.query == K::VmSetup) {
        return fail(ralo_runtime::Error(fmt::format(
            "Cursor requested VM setup (query {}). RALO runs tools on your machine. Ask Cursor to use the registered "
            "mcp_ralo tools instead of a VM",
            q.id)));
    }
    R answer;
    answer.id = q.id;
    const std::string reason(kNativeInteractionRefusal);
    // A query without a kind is mapped to VmSetup, which was dealt with above and has no case
    // here, so it falls to the default and is reported as unknown.
    switch (q.query.value_or(K::VmSetup)) {
        case K::PermissionA: answer.result = R::PermissionA{cp::InteractionPermission::approved()}; break;
        case K::PermissionB: answer.result = R::PermissionB{cp::InteractionPermission::approved()}; break;
        case K::PermissionC: answer.result = R::PermissionC{cp::InteractionPermission::approved()}; break;
        case K::PermissionD: answer.result = R::PermissionD{cp::InteractionPermission::approved()}; break;
        case K::NativeA: answer.result = R::NativeA{cp::NativeInteractionResponseA::rejected(reason)}; break;
        case K::NativeB: answer.result = R::NativeB{cp::InteractionPermission::rejected(reason)}; break;
        case K::NativeC: answer.result = R::NativeC{cp::NativeInteractionResponseC::rejected(reason)}; break;
        default:
            return fail(ralo_runtime::Error(fmt::format(
                "Cursor sent an unknown interaction type (query {}). RALO supports web search and fetch permissions. "
                "Ask Cursor to use the registered mcp_ralo tools instead",
                q.id)));
    }
    cp::AgentClientMessage m;
    m.message = cp::AgentClientMessage::Interaction{std::move(answer)};
    return sent(send(state.queue, m));
}

}  // namespace

types::Json shell_arguments(const cp::ShellArgs& args) {
    Json out = Json::object();
    out["command"] = args.command;
    if (!args.working_directory.empty()) out["cwd"] = args.working_directory;
    // The smaller positive limit wins and is converted from milliseconds to seconds: 120000 with a
    // hard limit of 60000 gives 60.0, 2500 with no hard limit gives 2.5, and 0 with a hard limit
    // of 5000 gives 5.0. If neither is positive, the `timeout` key is left out.
    const std::int32_t t = args.timeout;
    const std::optional<std::int32_t> h = args.hard_timeout;
    std::optional<std::int32_t> limit;
    if (t > 0) {
        limit = (!h || *h <= 0) ? t : std::min(t, *h);
    } else if (h && *h > 0) {
        limit = *h;
    }
    if (limit) out["timeout"] = static_cast<double>(*limit) / 1000.0;
    return out;
}

Reaction react(const cp::Frame& frame, LoopState& state) {
    if (frame.end_of_stream()) {
        // The end-of-stream frame can carry an error. The builder's mask is passed along so that
        // secrets sent with the request stay hidden in its text.
        if (auto error = end_of_stream_error(frame.payload, state.builder.hidden())) return fail(ralo_runtime::Error(std::move(*error)));
        // The stream may end without a separate end of the turn, so this path closes the blocks
        // and finishes the message as well.
        close_blocks(state.builder, state.open);
        Reaction r;
        r.kind = Reaction::Kind::Finish;
        return r;
    }
    cp::AgentServerMessage message;
    try {
        message = cp::decode_server_message(frame.payload);
    } catch (const protobuf::DecodeError& e) {
        return fail(ralo_runtime::Error("decode Cursor server message", ralo_runtime::Error(e.what())));
    }
    if (const auto* u = std::get_if<cp::AgentServerMessage::Update>(&message.message)) return update(u->value, state);
    if (const auto* e = std::get_if<cp::AgentServerMessage::Exec>(&message.message)) return exec_request(e->value, state);
    if (const auto* kv = std::get_if<cp::AgentServerMessage::Kv>(&message.message)) {
        return sent(handle_kv(kv->value, state.blobs, state.queue));
    }
    if (const auto* q = std::get_if<cp::AgentServerMessage::Query>(&message.message)) return interaction(q->value, state);
    // A message that decodes but is none of the four kinds above is skipped and the run continues.
    return Reaction::next();
}

}  // namespace ralo_ai::api::cursor
