#pragma once

// What one Cursor run keeps across its model calls, and the small
// operations on it: queueing a client message, the builder of one model
// call, ending the open text and thinking blocks, and the transport setup
// every run request starts from.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/cursor.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ralo_ai::api::cursor {

// The run's outgoing queue: encoded AgentClientMessages, oldest first.
using OutgoingQueue = ralo_runtime::Sender<std::string>;

// Encodes `message` into a buffer of its exact size and queues it; never
// waits. The error "Cursor message upload closed" when nothing reads the
// queue any more (the message is dropped).
std::optional<ralo_runtime::Error> send(const OutgoingQueue& queue, const cursor_protocol::AgentClientMessage& message);

// Serves one blob request of the service (see kv_reply) through `send`.
std::optional<ralo_runtime::Error> handle_kv(const cursor_protocol::KvServerMessage& request, BlobMap& blobs,
                                             const OutgoingQueue& queue);

// A builder for one model call of the run, already started: its message
// carries `response_id`, and the start event has been sent.
PartialBuilder new_builder(const model::Model& model, event::EventSink sink, const std::string& response_id);

// The open text and thinking blocks of the call being served.
struct OpenBlocks {
    std::optional<std::size_t> text;
    std::optional<std::size_t> thinking;
};
void end_text(PartialBuilder& builder, OpenBlocks& open);
void end_thinking(PartialBuilder& builder, OpenBlocks& open);
// Text first, then thinking.
void close_blocks(PartialBuilder& builder, OpenBlocks& open);

// ------------------------------------------------ endpoint and transport

enum class CursorTransport { Auto, Http1, Http2 };

// RALO_CURSOR_TRANSPORT read anew: unset is Auto; "auto", "http1", "http2"
// exactly; anything else is an error naming the value.
std::variant<CursorTransport, std::string> cursor_transport_from_env();

// RALO_CURSOR_URL when set and not blank (unchanged), else the model's base
// URL, else the built-in endpoint; every trailing "/" removed.
std::string cursor_url(std::string_view base_url);

// A POST to `url` with the common Cursor headers, in order: content type
// ("application/connect+proto" for `connect`, else "application/proto"),
// "connect-protocol-version", the bearer token, "x-ghost-mode",
// "x-cursor-client-type", "x-cursor-client-version" and a fresh
// "x-request-id". Http1 keeps the request on HTTP/1.1, Http2 asks for
// HTTP/2, Auto takes what the server offers. Callers append their own
// headers and the body.
ralo_runtime::Request cursor_request(std::string url, std::string_view access_token, bool connect,
                                     CursorTransport transport = CursorTransport::Auto);

// The transports found per endpoint by probing, kept for the life of the
// process; a later probe of the same endpoint overwrites its entry.
namespace negotiated_transports {
std::optional<CursorTransport> lookup(const std::string& endpoint);
void store(const std::string& endpoint, CursorTransport transport);
}  // namespace negotiated_transports

// Http1 or Http2 for `endpoint`: the environment's choice when it names
// one, else the cached result of an earlier probe, else a probe (an empty
// GetUsableModels request, 30 seconds at most) whose protocol version
// decides, whatever its status. Throws Error; a failed probe caches nothing.
ralo_runtime::Task<CursorTransport> select_transport(std::string endpoint, std::string access_token);

// The service's default model, for the pseudo-model "auto". Throws Error
// when the lookup fails or gives no usable model.
ralo_runtime::Task<cursor_protocol::ModelDetails> default_model(std::string endpoint, std::string access_token,
                                                                CursorTransport transport);

// One model call as a run of the agent service (or the first call of a run
// that goes on serving later calls through parking). nullopt once the call's
// terminal event was sent (by the loop, or here for a failure of the loop);
// an error when the run ended before its first event: the caller reports it.
ralo_runtime::Task<std::optional<ralo_runtime::Error>> run(const model::Model& model, const types::Context& context,
                                                          const stream::StreamOptions& options, event::EventSink sink,
                                                          std::string access_token);

// ---------------------------------------------------------- tool results

// The result of an MCP call: one success answer with the result's text and
// image blocks as content items (one empty text item when there are none).
std::optional<ralo_runtime::Error> send_tool_result(const OutgoingQueue& queue, std::uint32_t id,
                                                    const std::string& exec_id,
                                                    const types::ToolResultMessage& result);

// The result of a shell call: for a streamed request its stdout, stderr and
// exit events first, then the result (failure with exit code 1 when the
// tool failed), then for a streamed request the stream close.
std::optional<ralo_runtime::Error> send_shell_result(const OutgoingQueue& queue, std::uint32_t id,
                                                     const std::string& exec_id,
                                                     const cursor_protocol::ShellArgs& request, bool streaming,
                                                     const types::ToolResultMessage& result);

// --------------------------------------------------------- parked runs

// What resumes a parked run: the next model call's context, options and a
// sending end of its event stream.
struct Resume {
    types::Context context;
    stream::StreamOptions options;
    event::EventSink sink;
};
using ResumeSender = ralo_runtime::Sender<Resume>;

namespace pending {

// Stores a parked run's sender under `key`; a sender already there is
// dropped, which ends the run that waits on it.
void park(const std::string& key, ResumeSender sender);
// Removes the entry under `key`, whichever run it belongs to.
void remove(const std::string& key);
// Whether a run is parked under `key`.
bool is_parked(const std::string& key);

}  // namespace pending

// The parked run that serves the next model call: the entry under the
// options' session id, else the one under the response id of the latest
// cursor assistant message that has one. The entry is taken out.
std::optional<ResumeSender> take_resume(const types::Context& context, const stream::StreamOptions& options);

// ------------------------------------------------- server-message reactions

// The tool request most recently handed to the engine.
struct PendingToolCall {
    std::string tool_name;
    std::string tool_call_id;
    types::Json arguments;
    std::optional<cursor_protocol::ShellArgs> shell;  // absent for an MCP call
    bool streaming = false;
    std::uint32_t request_id = 0;
    std::string exec_id;
};

// What the loop lends to the reaction to one frame.
struct LoopState {
    PartialBuilder& builder;
    OpenBlocks& open;
    BlobMap& blobs;
    const OutgoingQueue& queue;
    const types::Context& first_context;
};

// What the loop does after one frame.
struct Reaction {
    enum class Kind { Continue, Finish, ToolCall, Fail };
    Kind kind = Kind::Continue;
    std::optional<PendingToolCall> call;     // ToolCall: emitted, to be parked
    std::optional<ralo_runtime::Error> error;  // Fail

    static Reaction next() { return {}; }
};

// The "bash" arguments of a shell request: "command", "cwd" when given,
// "timeout" in seconds when the request's limits give one.
types::Json shell_arguments(const cursor_protocol::ShellArgs& args);

// Reacts to one frame of the response: streams updates into the builder,
// answers the service's requests on the queue, and turns a tool request of
// an offered tool into a tool call (open blocks closed, the call emitted
// whole). Finish means the blocks are closed and the message is to be
// finished with stop; ToolCall that it is to be finished with toolUse and
// the run parked.
Reaction react(const cursor_protocol::Frame& frame, LoopState& state);

// ------------------------------------------------------ HTTP/1.1 upload

// Posts every message of the outgoing queue to the BidiAppend URL, one at a
// time and in order, each as a BidiAppendRequest numbered from 0 under the
// run's bidirectional request id; ends when the queue is closed and empty.
// Throws the first failure as an error chain; nothing is retried.
ralo_runtime::Task<void> upload_messages(std::string request_id, std::string url, std::string access_token,
                                         ralo_runtime::Receiver<std::string> queue);

// The end-of-stream frame's verdict: none for a JSON value without an
// "error" member, else "stream ended: {payload}", the payload without what
// `hidden` hides, masked before it is shortened.
std::optional<std::string> end_of_stream_error(std::string_view payload, const ralo_runtime::SecretMask& hidden);

}  // namespace ralo_ai::api::cursor
