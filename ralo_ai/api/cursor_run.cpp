/*
 * Holds the working parts of a run: it queues encoded client messages, sets up the HTTP requests,
 * turns tool results into replies and keeps the senders of parked runs. Replies go through send
 * into the outgoing queue, which upload_messages can drain in order over HTTP/1.1. Queue failures
 * come back as optional errors, while the upload coroutine throws. Parked runs live in one
 * process-wide registry behind a mutex: park puts a sender in, and take_resume takes it out for
 * the next model call.
 */
#include "ralo_ai/api/cursor_run.hpp"

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_ai/lib.hpp"

#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/random.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace ralo_ai::api::cursor {

namespace cp = cursor_protocol;

namespace {
constexpr std::string_view kDefaultClientVersion = "cli-2026.10.01-e373342";
}  // namespace

std::optional<ralo_runtime::Error> send(const OutgoingQueue& queue, const cp::AgentClientMessage& message) {
    if (!queue.send(protobuf::encode(message))) return ralo_runtime::Error("Cursor message upload closed");
    return std::nullopt;
}

std::optional<ralo_runtime::Error> handle_kv(const cp::KvServerMessage& request, BlobMap& blobs,
                                             const OutgoingQueue& queue) {
    auto reply = kv_reply(request, blobs);
    // A request for which kv_reply gives no answer is not an error; nothing is queued and the
    // caller carries on.
    if (!reply) return std::nullopt;
    return send(queue, *reply);
}

PartialBuilder new_builder(const model::Model& model, event::EventSink sink, const std::string& response_id) {
    PartialBuilder builder(model, std::move(sink));
    // Set before start(), so the message already has its id when the start event goes out.
    builder.message().response_id = response_id;
    builder.start();
    return builder;
}

void end_text(PartialBuilder& builder, OpenBlocks& open) {
    if (!open.text) return;
    const std::size_t at = *open.text;
    // The index is copied and cleared before the builder is called, so a block is ended at most
    // once and a second call does nothing. end_thinking works the same way.
    open.text.reset();
    builder.end_text(at);
}

void end_thinking(PartialBuilder& builder, OpenBlocks& open) {
    if (!open.thinking) return;
    const std::size_t at = *open.thinking;
    open.thinking.reset();
    builder.end_thinking(at);
}

void close_blocks(PartialBuilder& builder, OpenBlocks& open) {
    end_text(builder, open);
    end_thinking(builder, open);
}

std::variant<CursorTransport, std::string> cursor_transport_from_env() {
    const char* raw = std::getenv("RALO_CURSOR_TRANSPORT");
    // The raw lookup separates an unset variable, which means Auto, from one that is set but that
    // env_var cannot return, which is an error. The comparisons below are exact, so "HTTP1" is
    // refused as well.
    if (raw == nullptr) return CursorTransport::Auto;
    const auto value = auth::env_var("RALO_CURSOR_TRANSPORT");
    if (!value) {
        return std::string(
            "RALO_CURSOR_TRANSPORT is not valid text. Use auto, http1, or http2. Remove the variable to use auto");
    }
    if (*value == "auto") return CursorTransport::Auto;
    if (*value == "http1") return CursorTransport::Http1;
    if (*value == "http2") return CursorTransport::Http2;
    return fmt::format("RALO_CURSOR_TRANSPORT is '{}'. Use auto, http1, or http2. Set RALO_CURSOR_TRANSPORT to one of "
                       "these values or remove it to use auto",
                       *value);
}

// Trailing slashes are stripped whichever source won, so "host//" becomes "host". A blank variable
// counts as unset and falls through to the base URL.
std::string cursor_url(std::string_view base_url) {
    std::string url;
    if (auto env = auth::env_var("RALO_CURSOR_URL"); env && !unicode::is_blank(*env)) {
        url = std::move(*env);
    } else if (!base_url.empty()) {
        url = std::string(base_url);
    } else {
        url = std::string(hosts::CURSOR_API);
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

ralo_runtime::Request cursor_request(std::string url, std::string_view access_token, bool connect,
                                     CursorTransport transport) {
    stream::ensure_tls_crypto_provider();
    ralo_runtime::Request request;
    request.method = "POST";
    // With Auto neither line applies, and the request keeps its default HTTP version.
    if (transport == CursorTransport::Http1) request.http_version = ralo_runtime::HttpVersion::Http1_1;
    if (transport == CursorTransport::Http2) request.http_version = ralo_runtime::HttpVersion::Http2;
    request.url = std::move(url);
    auto& h = request.headers;
    h.push_back({"content-type", connect ? "application/connect+proto" : "application/proto"});
    h.push_back({"connect-protocol-version", "1"});
    h.push_back({"authorization", fmt::format("Bearer {}", access_token)});
    h.push_back({"x-ghost-mode", "true"});
    h.push_back({"x-cursor-client-type", "cli"});
    h.push_back({"x-cursor-client-version",
                 auth::env_var("RALO_CURSOR_CLIENT_VERSION").value_or(std::string(kDefaultClientVersion))});
    h.push_back({"x-request-id", ralo_runtime::uuid_v4()});
    return request;
}

namespace {

// Puts the id and exec_id handed in by the caller around a reply body. The body parameter has the
// type of the variant member itself, so MCP and shell replies share this wrapper.
cp::AgentClientMessage exec_message(std::uint32_t id, const std::string& exec_id,
                                    decltype(cp::ExecClientMessage::message) body) {
    cp::ExecClientMessage exec;
    exec.id = id;
    exec.exec_id = exec_id;
    exec.message = std::move(body);
    cp::AgentClientMessage m;
    m.message = cp::AgentClientMessage::Exec{std::move(exec)};
    return m;
}

}  // namespace

// A failed tool is still sent as McpSuccess; only its is_error flag marks the failure. Blocks that
// are neither text nor image are skipped.
std::optional<ralo_runtime::Error> send_tool_result(const OutgoingQueue& queue, std::uint32_t id,
                                                    const std::string& exec_id,
                                                    const types::ToolResultMessage& result) {
    cp::McpSuccess success;
    for (const auto& block : result.content) {
        cp::McpToolResultContentItem item;
        if (const auto* text = block.get_if<types::ContentBlock::Text>()) {
            item.content = cp::Field<1, cp::McpTextContent>{{text->text}};
        } else if (const auto* image = block.get_if<types::ContentBlock::Image>()) {
            auto bytes = auth::base64_decode(image->data, auth::Base64Alphabet::standard, auth::Base64Padding::required);
            // An image that does not decode is sent with empty bytes and its MIME type, so the
            // item keeps its place among the others.
            item.content = cp::Field<2, cp::McpImageContent>{{bytes.value_or(std::string()), image->mime_type}};
        } else {
            continue;
        }
        success.content.push_back(std::move(item));
    }
    if (success.content.empty()) {
        cp::McpToolResultContentItem empty;
        empty.content = cp::Field<1, cp::McpTextContent>{};
        success.content.push_back(std::move(empty));
    }
    success.is_error = result.is_error;
    cp::McpResult mcp;
    mcp.result = cp::Field<1, cp::McpSuccess>{std::move(success)};
    return send(queue, exec_message(id, exec_id, cp::ExecClientMessage::Mcp{std::move(mcp)}));
}

// Queues one message for a plain request and several for a streamed one. A streamed success with
// output "ok" sends stdout, exit, the shell result and the stream close, four in all; with no
// output the stdout event drops out and three remain. The first send that fails ends the sequence
// and its error is returned.
std::optional<ralo_runtime::Error> send_shell_result(const OutgoingQueue& queue, std::uint32_t id,
                                                     const std::string& exec_id, const cp::ShellArgs& request,
                                                     bool streaming, const types::ToolResultMessage& result) {
    const std::string text = tool_result_text(result.content);
    cp::ShellOutcome outcome;
    outcome.command = request.command;
    outcome.working_directory = request.working_directory;
    // The tool gives one text, so it lands on one side only: stderr with exit code 1 for a
    // failure, stdout otherwise.
    if (result.is_error) {
        outcome.stderr_text = text;
        outcome.exit_code = 1;
    } else {
        outcome.stdout_text = text;
    }
    if (streaming) {
        // Each event is built in place: g++ 12 misreads moves of these
        // variants as reads of uninitialised members.
        auto send_event = [&](int kind) {
            cp::AgentClientMessage m;
            auto& exec = m.message.emplace<cp::AgentClientMessage::Exec>().value;
            exec.id = id;
            exec.exec_id = exec_id;
            auto& event = exec.message.emplace<cp::ExecClientMessage::Stream>().value.event;
            if (kind == 1) {
                event.emplace<cp::ShellStream::Stdout>().value.data = outcome.stdout_text;
            } else if (kind == 2) {
                event.emplace<cp::ShellStream::Stderr>().value.data = outcome.stderr_text;
            } else {
                auto& exit = event.emplace<cp::ShellStream::Exit>().value;
                exit.code = static_cast<std::uint32_t>(outcome.exit_code);
                exit.cwd = request.working_directory;
            }
            return send(queue, m);
        };
        if (!outcome.stdout_text.empty()) {
            if (auto e = send_event(1)) return e;
        }
        if (!outcome.stderr_text.empty()) {
            if (auto e = send_event(2)) return e;
        }
        // Sent even when there was no output, after any output event.
        if (auto e = send_event(3)) return e;
    }
    cp::ShellResult shell;
    if (result.is_error) {
        shell.result = cp::ShellResult::Failure{outcome};
    } else {
        shell.result = cp::ShellResult::Success{outcome};
    }
    // The complete outcome goes out for streamed requests too, repeating the text already sent as
    // events. It has to come before the stream close.
    if (auto e = send(queue, exec_message(id, exec_id, cp::ExecClientMessage::Shell{std::move(shell)}))) return e;
    if (streaming) {
        cp::AgentClientMessage closed;
        closed.message = cp::AgentClientMessage::ExecControl{{cp::Field<1, cp::ExecStreamClosed>{{id}}}};
        return send(queue, closed);
    }
    return std::nullopt;
}

namespace pending {
namespace {

// The registry of parked runs, shared by every session of the process.
struct Registry {
    // Must be held for any access to runs, including the one in take_resume outside this
    // namespace.
    std::mutex mu;
    std::map<std::string, ResumeSender> runs;
};

Registry& registry() {
    // Never deleted, so no destructor at exit drops the parked senders or destroys the mutex while
    // another thread may still use it. The initialisation of a local static is thread-safe.
    static Registry* r = new Registry();  // kept to the end of the process
    return *r;
}

}  // namespace

void park(const std::string& key, ResumeSender sender) {
    std::optional<ResumeSender> displaced;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        if (auto it = r.runs.find(key); it != r.runs.end()) {
            // The old sender is moved out before the new one is assigned; assigning straight over
            // it could drop it while the mutex is held.
            displaced = std::move(it->second);
            it->second = std::move(sender);
        } else {
            r.runs.emplace(key, std::move(sender));
        }
    }
    // Dropped outside the lock: dropping the last sender wakes its run.
}

void remove(const std::string& key) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the sender is dropped after that. Swapping the two would wake the waiting
    // run under the lock.
    std::optional<ResumeSender> removed;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.runs.find(key); it != r.runs.end()) {
        removed = std::move(it->second);
        r.runs.erase(it);
    }
}

// The answer holds only while the lock does; another thread may take or remove the entry right
// after the return. Use take_resume to claim a run.
bool is_parked(const std::string& key) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.runs.count(key) != 0;
}

}  // namespace pending

std::optional<ResumeSender> take_resume(const types::Context& context, const stream::StreamOptions& options) {
    std::optional<std::string> response_id;
    for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
        const auto* assistant = it->get_if<types::AssistantMessage>();
        // Walking from the newest message back, this passes over assistant messages of other
        // providers and those without a response id.
        if (assistant != nullptr && assistant->provider == "cursor" && assistant->response_id) {
            response_id = assistant->response_id;
            break;
        }
    }
    auto& r = pending::registry();
    // Lookup and removal happen under one lock, so two callers cannot get the same sender.
    std::lock_guard lock(r.mu);
    // The order sets the priority. With entries under both session "s1" and response "r1", the one
    // under "s1" is returned and the one under "r1" stays parked. An absent id is a null pointer
    // and is skipped.
    const std::string* keys[] = {options.session_id ? &*options.session_id : nullptr,
                                 response_id ? &*response_id : nullptr};
    for (const std::string* key : keys) {
        if (key == nullptr) continue;
        if (auto it = r.runs.find(*key); it != r.runs.end()) {
            ResumeSender sender = std::move(it->second);
            r.runs.erase(it);
            return sender;
        }
    }
    return std::nullopt;
}

// The parameters are taken by value so that they live in the coroutine frame across each co_await.
// A message is taken from the queue only after the previous one has been answered with a 2xx
// status, which keeps the uploads in order.
ralo_runtime::Task<void> upload_messages(std::string request_id, std::string url, std::string access_token,
                                         ralo_runtime::Receiver<std::string> queue) {
    std::int64_t seqno = 0;
    while (true) {
        std::optional<std::string> data = co_await queue.recv();
        if (!data) co_return;
        cp::BidiAppendRequest append;
        append.request_id = cp::BidiRequestId{request_id};
        append.append_seqno = seqno;
        append.data = std::move(*data);
        ralo_runtime::Request request = cursor_request(url, access_token, false, CursorTransport::Http1);
        request.headers.push_back({"x-cursor-streaming", "true"});
        request.headers.push_back({"x-request-id", request_id});
        request.body = protobuf::encode(append);
        request.timeout = std::chrono::seconds(60);
        // Has to be built before the send below, which moves the request away. It is used later to
        // mask the response body in an error text.
        const ralo_runtime::SecretMask hidden = ralo_runtime::sent_secrets(request.url, request.headers);

        std::optional<ralo_runtime::Response> response;
        // Both catch branches store the failure instead of throwing, so that one place below can
        // wrap it with the URL, whatever type it had.
        std::optional<ralo_runtime::Error> failure;
        try {
            response = co_await stream::http_client().send(std::move(request));
        } catch (const ralo_runtime::Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = ralo_runtime::Error(e.what());
        }
        // A missing response without an exception counts as a failure too and gets a substitute
        // cause.
        if (failure || !response) {
            throw ralo_runtime::Error(fmt::format("send Cursor input to {}", url),
                                      failure.value_or(ralo_runtime::Error("no response")));
        }
        std::optional<std::string> body;
        try {
            // The body only matters for an error text; a huge one is refused.
            body = co_await response->read_all({}, std::size_t{16} * 1024 * 1024);
        } catch (const ralo_runtime::Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = ralo_runtime::Error(e.what());
        }
        if (failure || !body) {
            throw ralo_runtime::Error("read Cursor BidiAppend response",
                                      failure.value_or(ralo_runtime::Error("body not read")));
        }
        // Any 2xx status passes, 204 as well as 200; a redirect such as 302 ends the upload with
        // an error.
        if (response->status() < 200 || response->status() > 299) {
            throw ralo_runtime::Error(fmt::format(
                "Cursor BidiAppend returned HTTP {}: {}. Check that the endpoint and proxy permit Cursor HTTP/1 requests",
                ralo_runtime::status_text(response->status()),
                masked_err(ralo_runtime::json::utf8_lossy(*body), hidden)));
        }
        // Reached only after success: the first message goes out as 0, the next as 1, and a number
        // is not skipped.
        ++seqno;
    }
}

std::optional<std::string> end_of_stream_error(std::string_view payload, const ralo_runtime::SecretMask& hidden) {
    // Starts as false so that a payload that does not parse is reported as an error. "{}" and "[]"
    // give nullopt, while an object with an "error" member gives the text, even if that member is
    // null.
    bool ok = false;
    try {
        const auto value = ralo_runtime::json::parse(payload);
        ok = !(value.is_object() && value.contains("error"));
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) return std::nullopt;
    return fmt::format("stream ended: {}", masked_err(ralo_runtime::json::utf8_lossy(payload), hidden));
}

}  // namespace ralo_ai::api::cursor
