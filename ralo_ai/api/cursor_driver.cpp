/*
 * Carries one Cursor agent run over HTTP and turns its response stream into events for the model
 * calls it serves. `run` settles the transport and model, queues the request and spawns tasks for
 * upload, response head and body; those that report do so on one event channel, which `serve`
 * reads. When the service asks for a tool, `park` ends the current message, registers the run
 * under its key and waits for a later model call to arrive as a `Resume`. The loop then goes on
 * with that call's sink and options, so one HTTP stream can span several model calls. `RunState`
 * holds what survives between them.
 */
#include "ralo_ai/api/cursor_run.hpp"

#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/lib.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/random.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

namespace ralo_ai::api::cursor {

namespace cp = cursor_protocol;
using ralo_runtime::CancellationToken;
using ralo_runtime::Error;
using ralo_runtime::Task;

namespace {

// Heartbeats go out only from `serve`; a parked run sends none, and the first pass after a resume
// sends one if it is due.
constexpr auto kHeartbeatPeriod = std::chrono::seconds(5);
constexpr auto kParkLimit = std::chrono::seconds(3600);
// Used for the transport probe and the default model lookup. The run request itself gets no
// timeout here, since its stream lasts as long as the run.
constexpr auto kLookupTimeout = std::chrono::seconds(30);

// Copies an `Error` whole, so its chain of causes survives; any other exception is reduced to its
// `what()` text.
Error as_error(const std::exception& e) {
    if (const auto* chain = dynamic_cast<const Error*>(&e)) return *chain;
    return Error(e.what());
}

// Sends `request` through the shared client; the transport's error is
// returned instead of thrown so callers can put their own context over it.
struct Sent {
    // After `send_request` returns, exactly one of the two fields is set, so callers need to test
    // only `error`.
    std::optional<ralo_runtime::Response> response;
    std::optional<Error> error;
};

Task<Sent> send_request(ralo_runtime::Request request) {
    Sent out;
    try {
        out.response = co_await stream::http_client().send(std::move(request));
        // The client can also return empty without throwing; that is reported as a cancellation,
        // which keeps the one-of-two rule.
        if (!out.response) out.error = Error("request cancelled");
    } catch (const std::exception& e) {
        out.error = as_error(e);
    }
    co_return out;
}

// Same contract as `Sent`: either the whole body or an error.
struct Read {
    std::optional<std::string> body;
    std::optional<Error> error;
};

Task<Read> read_body(ralo_runtime::Response& response) {
    Read out;
    try {
        // A bare answer of the service; a huge one is refused.
        out.body = co_await response.read_all({}, std::size_t{32} * 1024 * 1024);
        if (!out.body) out.error = Error("request cancelled");
    } catch (const std::exception& e) {
        out.error = as_error(e);
    }
    co_return out;
}

// Aborts a spawned task when the run that started it ends.
class TaskGuard {
public:
    explicit TaskGuard(ralo_runtime::JoinHandle<void> handle) : handle_(std::move(handle)) {}
    // Movable so that guards can live in a growing vector, not copyable so that each task has one
    // owner that aborts it.
    TaskGuard(TaskGuard&&) noexcept = default;
    TaskGuard& operator=(TaskGuard&&) = delete;
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        if (handle_) handle_.abort();
    }

private:
    ralo_runtime::JoinHandle<void> handle_;
};

// Everything a run waits for arrives on one queue, so one wait (raced
// against cancellation and, while reading, the heartbeat) covers them all.
struct RunEvent {
    // `open_response` sends Head or HeadFailed, `read_response` sends Chunk, BodyEnd or
    // BodyFailed, `upload_and_report` sends UploadEnded, and `forward_resume` sends Resumed or
    // ResumeDropped.
    enum class Kind { Head, HeadFailed, Chunk, BodyEnd, BodyFailed, UploadEnded, Resumed, ResumeDropped };
    Kind kind;
    // Which field is filled depends on the kind: `data` for Chunk, `error` for the two failures
    // and UploadEnded, `response` for Head, `resume` for Resumed. BodyEnd and ResumeDropped carry
    // nothing.
    std::string data;
    std::optional<Error> error;
    std::optional<ralo_runtime::Response> response;
    std::optional<Resume> resume;
};
using EventTx = ralo_runtime::Sender<RunEvent>;

RunEvent event_of(RunEvent::Kind kind) { return RunEvent{kind, {}, std::nullopt, std::nullopt, std::nullopt}; }

RunEvent failure_event(RunEvent::Kind kind, Error error) {
    RunEvent e = event_of(kind);
    e.error = std::move(error);
    return e;
}

Task<void> open_response(ralo_runtime::Request request, EventTx out) {
    Sent sent = co_await send_request(std::move(request));
    if (sent.error) {
        out.send(failure_event(RunEvent::Kind::HeadFailed, std::move(*sent.error)));
        co_return;
    }
    RunEvent e = event_of(RunEvent::Kind::Head);
    e.response = std::move(sent.response);
    out.send(std::move(e));
}

// Reads one chunk of the body per demand, so nothing is read while the run
// is parked.
Task<void> read_response(ralo_runtime::Response response, ralo_runtime::Receiver<std::monostate> demand,
                         EventTx out) {
    // Each token received allows one `next_chunk` call, and `serve` keeps at most one token
    // outstanding. That is what holds the body back while a tool runs.
    while (co_await demand.recv()) {
        std::optional<ralo_runtime::BodyChunk> chunk;
        std::optional<Error> failure;
        try {
            chunk = co_await response.next_chunk();
        } catch (const std::exception& e) {
            failure = as_error(e);
        }
        if (failure) {
            out.send(failure_event(RunEvent::Kind::BodyFailed, std::move(*failure)));
            co_return;
        }
        if (!chunk) co_return;
        if (chunk->end) {
            out.send(event_of(RunEvent::Kind::BodyEnd));
            co_return;
        }
        RunEvent e = event_of(RunEvent::Kind::Chunk);
        e.data = std::move(chunk->data);
        out.send(std::move(e));
    }
}

// The HTTP/1.1 upload task and its watcher in one: reports how the upload
// ended.
Task<void> upload_and_report(std::string request_id, std::string url, std::string access_token,
                             ralo_runtime::Receiver<std::string> queue, EventTx out) {
    std::optional<Error> failure;
    try {
        co_await upload_messages(std::move(request_id), std::move(url), std::move(access_token), std::move(queue));
        // Even a normal return is reported as an error. The run keeps a sender of this queue for
        // as long as it lives and stops the task through its guard, so an upload that finishes by
        // itself has ended too early.
        failure = Error("Cursor message upload ended before the run completed");
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error("Cursor message upload task stopped", Error(e.what()));
    }
    out.send(failure_event(RunEvent::Kind::UploadEnded, std::move(*failure)));
}

// The HTTP/2 request body: each queued message as one Connect frame; the
// body ends when the queue is closed.
Task<void> pump_body(ralo_runtime::Receiver<std::string> queue, ralo_runtime::BodyWriter writer) {
    while (auto data = co_await queue.recv()) {
        // Framing is done here for HTTP/2 only; on HTTP/1.1 the queue goes to `upload_messages`
        // with its messages unframed. A refused write ends the pump without finishing the body.
        if (!writer.write(cp::frame_bytes(*data))) co_return;
    }
    writer.finish();
}

// Takes a single `Resume` from the channel and puts it on the run's event queue. The receiver is
// shared with `park`, which must still be able to close and drain it after this task has been
// aborted.
Task<void> forward_resume(std::shared_ptr<ralo_runtime::Receiver<Resume>> resume, EventTx out) {
    auto r = co_await resume->recv();
    if (!r) {
        out.send(event_of(RunEvent::Kind::ResumeDropped));
        co_return;
    }
    RunEvent e = event_of(RunEvent::Kind::Resumed);
    e.resume = std::move(*r);
    out.send(std::move(e));
}

// A call that handed itself over to the run after the run had stopped
// waiting for it: nothing else will end its stream.
void fail_unserved(const model::Model& model, Resume resume, const Error& failure) {
    PartialBuilder builder(model, std::move(resume.sink));
    // Whether this counts as an abort is judged by the waiting call's own token, not by that of
    // the run that failed it.
    std::move(builder).fail(fmt::format("Cursor request failed: {}", failure.chain()),
                            resume.options.cancel_token.is_cancelled(), model);
}

// What one run keeps while its loop serves model calls.
struct RunState {
    // The model and the first context are references to the arguments of `run`, so the caller must
    // keep both alive until the run ends, even when later calls are being served.
    const model::Model& model;
    const types::Context& first_context;
    stream::StreamOptions options;  // of the call being served
    OutgoingQueue queue;
    // Holds a value exactly while a message is open. It is empty while parked and after a finished
    // message, and `run` relies on that to know whether a failure still has to be reported on a
    // sink.
    std::optional<PartialBuilder> builder;
    OpenBlocks open;
    cp::FrameDecoder decoder;
    BlobMap blobs;
    // The name under which the run is parked: the session id if the first call had one, otherwise
    // the response id.
    std::string key;
    std::string response_id;
    ralo_runtime::Receiver<RunEvent> events;
    EventTx events_tx;
    ralo_runtime::Sender<std::monostate> demand;
    // True from the moment a chunk is demanded until it arrives, so a pass of the loop that only
    // sent a heartbeat does not ask for a second one.
    bool chunk_wanted = false;
    std::chrono::steady_clock::time_point next_heartbeat = std::chrono::steady_clock::now();
    // The guards abort their tasks when the state is destroyed, so every way out of `run` stops
    // the upload, the opener and the reader.
    std::vector<TaskGuard> tasks;
    // The body broke or ended before the end of its stream.
    bool cut = false;
};

using Waited = std::optional<std::optional<std::optional<RunEvent>>>;

// The next event, or: outer nullopt when the token fired, middle nullopt
// when `limit` passed first.
Task<Waited> wait_event(RunState& run, std::chrono::steady_clock::duration limit) {
    // The token is that of the call being served now, so after a resume the new call's
    // cancellation counts and the old one's no longer does. The innermost nullopt is `recv`'s own
    // empty result, which callers report as an unexpected end.
    co_return co_await ralo_runtime::race(run.options.cancel_token,
                                          ralo_runtime::with_timeout(limit, run.events.recv()));
}

std::optional<Error> send_resumed_result(RunState& run, const PendingToolCall& call, const types::Context& context) {
    const types::ToolResultMessage* result = nullptr;
    // Searches from the newest message backwards, so if an id occurs more than once in the history
    // the latest result wins.
    for (auto it = context.messages.rbegin(); it != context.messages.rend() && result == nullptr; ++it) {
        const auto* r = it->get_if<types::ToolResultMessage>();
        if (r != nullptr && r->tool_call_id == call.tool_call_id) result = r;
    }
    if (result == nullptr) return Error(fmt::format("RALO returned no result for Cursor tool call {}", call.tool_call_id));
    // A call that came in as a shell request must be answered in the shell form, streamed or not
    // as it was asked; others take the generic tool result.
    if (call.shell) return send_shell_result(run.queue, call.request_id, call.exec_id, *call.shell, call.streaming, *result);
    return send_tool_result(run.queue, call.request_id, call.exec_id, *result);
}

// Waits for the next model call while parked: nullopt once it resumed the
// run (the builder slot then holds its builder).
Task<std::optional<Error>> wait_parked(RunState& run, const PendingToolCall& call) {
    // The deadline is fixed once, before the loop, so events that are ignored below cannot extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + kParkLimit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // An event may be handled just after the deadline, which makes `left` negative; it is
        // clamped to zero so the wait times out at once.
        Waited w = co_await wait_event(run, std::max(left, std::chrono::steady_clock::duration::zero()));
        if (!w) {
            // The entry is removed before returning so that a later call is not handed to a run
            // that has given up.
            pending::remove(run.key);
            co_return Error("request cancelled");
        }
        if (!*w) {
            pending::remove(run.key);
            co_return Error("Cursor tool continuation timed out");
        }
        if (!**w) co_return Error("Cursor run ended unexpectedly");
        RunEvent e = std::move(***w);
        switch (e.kind) {
            case RunEvent::Kind::ResumeDropped: co_return Error("Cursor tool continuation was dropped");
            case RunEvent::Kind::UploadEnded: co_return std::move(e.error);
            case RunEvent::Kind::Resumed: {
                Resume resume = std::move(*e.resume);
                // Replaced before anything else is done for the new call, so that its cancel token
                // governs the waits from here on.
                run.options = resume.options;
                // The builder is set before the result is sent. If sending fails, `park` sees it
                // and leaves the error to `run`, which ends the new call's message with it.
                run.builder.emplace(new_builder(run.model, std::move(resume.sink), run.response_id));
                if (auto error = send_resumed_result(run, call, resume.context)) co_return error;
                // The open block positions belonged to the message that ended with the tool call;
                // keeping them would append to blocks the new message does not have.
                run.open = OpenBlocks{};
                co_return std::nullopt;
            }
            default: break;  // nothing else arrives while no chunk is wanted
        }
    }
}

// Hands the tool call to the engine and waits for the next model call.
Task<std::optional<Error>> park(RunState& run, const PendingToolCall& call) {
    auto [tx, rx] = ralo_runtime::unbounded_channel<Resume>();
    auto handover = std::make_shared<ralo_runtime::Receiver<Resume>>(std::move(rx));
    // Registered before the message is finished: once the ToolUse ending is out, the next model
    // call may come at any moment and has to find the run under its key.
    pending::park(run.key, std::move(tx));
    std::move(*run.builder).finish(types::StopReason::ToolUse, run.model);
    // From here until a resume no message is open, so a failure while parked has no sink of its
    // own to report to.
    run.builder.reset();
    auto forwarder = ralo_runtime::spawn(forward_resume(handover, run.events_tx));

    std::optional<Error> failure = co_await wait_parked(run, call);
    // A failure with a builder present means the next call was taken up but its result could not
    // be sent. `run` will fail that builder, so there is nothing left to drain here.
    if (!failure || run.builder) {
        forwarder.abort();  // finished already: it delivered the next call
        co_return failure;
    }

    // The run ends without having taken up a next call. One may have been
    // handed over in the meantime (a cancel or the time limit racing the
    // hand-over): further hand-overs are refused, the forwarder is stopped,
    // and whatever reached the run gets its terminal event here.
    handover->close();
    // Abort alone does not mean the task has stopped. Joining it makes sure that it can no longer
    // move a `Resume` from the channel to the event queue while the two are drained one after the
    // other.
    forwarder.abort();
    try {
        co_await forwarder.join();
    } catch (const std::exception&) {
        // Aborted: what it had not taken is still in the channel.
    }
    while (auto resume = handover->try_recv()) fail_unserved(run.model, std::move(*resume), *failure);
    // The forwarder may already have passed a `Resume` on before it was stopped, in which case it
    // sits here and not in the channel. Other events are dropped, as the run is ending anyway.
    while (auto e = run.events.try_recv()) {
        if (e->kind == RunEvent::Kind::Resumed) fail_unserved(run.model, std::move(*e->resume), *failure);
    }
    co_return failure;
}

// The reading phase: frames become events of the call being served and
// answers to the service, until the message ends or the run fails.
Task<std::optional<Error>> serve(RunState& run) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Checked on each pass before waiting, so a steady flow of chunks cannot starve the
        // heartbeat.
        if (now >= run.next_heartbeat) {
            cp::AgentClientMessage beat;
            beat.message = cp::AgentClientMessage::Heartbeat{};
            if (auto e = send(run.queue, beat)) co_return e;
            run.next_heartbeat = now + kHeartbeatPeriod;
        }
        if (!run.chunk_wanted) {
            run.demand.send(std::monostate{});
            run.chunk_wanted = true;
        }
        // Waits no longer than until the next heartbeat: with one sent at 0 s and a chunk handled
        // at 2 s, the limit is 3 s. The check above moves a due time forward first, so the limit
        // is always positive.
        Waited w = co_await wait_event(run, run.next_heartbeat - now);
        if (!w) co_return Error("request cancelled");
        if (!*w) continue;  // the heartbeat is due
        if (!**w) co_return Error("Cursor run ended unexpectedly");
        RunEvent e = std::move(***w);
        switch (e.kind) {
            case RunEvent::Kind::UploadEnded: co_return std::move(e.error);
            case RunEvent::Kind::BodyFailed:
                // Marks the failure as a broken stream, which `run` reports as transient unless
                // the call was cancelled.
                run.cut = true;
                co_return Error("read Cursor response", std::move(*e.error));
            // The end-of-stream frame or the end of the turn finishes the
            // message; a body that ends before either was cut short.
            case RunEvent::Kind::BodyEnd:
                run.cut = true;
                co_return Error("Cursor response ended before the end of its stream");
            case RunEvent::Kind::Chunk: break;
            default: continue;
        }
        // Cleared before the frames are handled, while the next demand is sent only after the last
        // of them. If one of these frames parks the run, no chunk is therefore on its way.
        run.chunk_wanted = false;
        std::vector<cp::Frame> frames;
        try {
            // One chunk can yield several frames or none, so a chunk and a message of the service
            // are not the same unit.
            frames = run.decoder.push(e.data);
        } catch (const std::exception& ex) {
            co_return as_error(ex);
        }
        for (const auto& frame : frames) {
            // Built again for each frame because it refers to the current builder, and parking on
            // the frame before may have replaced that builder.
            LoopState state{*run.builder, run.open, run.blobs, run.queue, run.first_context};
            Reaction reaction = react(frame, state);
            switch (reaction.kind) {
                case Reaction::Kind::Continue: break;
                case Reaction::Kind::Fail: co_return std::move(reaction.error);
                case Reaction::Kind::Finish:
                    // Finishing empties the builder slot, which tells `run` that no terminal event
                    // is owed. Frames left over in this chunk are not looked at.
                    std::move(*run.builder).finish(types::StopReason::Stop, run.model);
                    run.builder.reset();
                    co_return std::nullopt;
                case Reaction::Kind::ToolCall:
                    // Once resumed, the loop continues with the rest of the same chunk. For frames
                    // text, tool call, text, the first text goes to the old message and the second
                    // to the message of the next call.
                    if (auto error = co_await park(run, *reaction.call)) co_return error;
                    break;
            }
        }
    }
}

}  // namespace

namespace negotiated_transports {
namespace {

struct Cache {
    std::mutex mu;
    std::map<std::string, CursorTransport> transports;
};

Cache& cache() {
    // Allocated and not destroyed, so the lock and the map stay usable for code that still runs
    // while statics are torn down.
    static Cache* c = new Cache();  // kept to the end of the process
    return *c;
}

}  // namespace

std::optional<CursorTransport> lookup(const std::string& endpoint) {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    if (auto it = c.transports.find(endpoint); it != c.transports.end()) return it->second;
    return std::nullopt;
}

void store(const std::string& endpoint, CursorTransport transport) {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // Overwrites: two runs that probe the same endpoint at the same time both store, and the later
    // answer stays.
    c.transports[endpoint] = transport;
}

}  // namespace negotiated_transports

// Decides in order of cost: an explicit setting from the environment, then the remembered answer
// for this endpoint, then a probe request. Strings are taken by value so the coroutine owns them
// across its suspensions.
Task<CursorTransport> select_transport(std::string endpoint, std::string access_token) {
    auto chosen = cursor_transport_from_env();
    // The string alternative is the error text for a setting that could not be used.
    if (auto* text = std::get_if<std::string>(&chosen)) throw Error(std::move(*text));
    const CursorTransport wanted = std::get<CursorTransport>(chosen);
    if (wanted != CursorTransport::Auto) co_return wanted;
    if (auto cached = negotiated_transports::lookup(endpoint)) co_return *cached;

    auto request = cursor_request(endpoint + "/agent.v1.AgentService/GetUsableModels", access_token, false);
    request.body = std::string();
    request.timeout = kLookupTimeout;
    Sent sent = co_await send_request(std::move(request));
    if (sent.error) {
        throw Error(
            "Cursor transport selection failed before sending input. Check your connection and trusted proxy "
            "certificate, or set RALO_CURSOR_TRANSPORT=http1 if your proxy cannot negotiate HTTP/2",
            std::move(*sent.error));
    }
    // Only the protocol version of the answer matters. The status is not checked, because an error
    // answer shows just as well which version was negotiated.
    const CursorTransport found = sent.response->http_version() == ralo_runtime::HttpVersion::Http2
                                      ? CursorTransport::Http2
                                      : CursorTransport::Http1;
    // The body is read before the result is stored, so a connection that breaks during the probe
    // leaves nothing in the cache and the next run probes again.
    Read read = co_await read_body(*sent.response);
    if (read.error) throw Error("read Cursor transport probe response", std::move(*read.error));
    negotiated_transports::store(endpoint, found);
    co_return found;
}

Task<cp::ModelDetails> default_model(std::string endpoint, std::string access_token, CursorTransport transport) {
    auto request =
        cursor_request(endpoint + "/agent.v1.AgentService/GetDefaultModelForCli", access_token, false, transport);
    request.body = std::string();
    request.timeout = kLookupTimeout;
    // Collected before the request is moved into the send, because the error message below still
    // needs the mask.
    const ralo_runtime::SecretMask hidden = ralo_runtime::sent_secrets(request.url, request.headers);
    Sent sent = co_await send_request(std::move(request));
    if (sent.error) {
        throw Error(
            "Cursor default model lookup failed before sending input. Check your connection or choose a concrete "
            "Cursor model with /model",
            std::move(*sent.error));
    }
    Read read = co_await read_body(*sent.response);
    if (read.error) throw Error("read Cursor default model response", std::move(*read.error));
    const auto status = sent.response->status();
    if (status < 200 || status > 299) {
        throw Error(fmt::format(
            "Cursor default model lookup returned HTTP {}: {}. Choose a concrete Cursor model with /model",
            ralo_runtime::status_text(status), masked_err(ralo_runtime::json::utf8_lossy(*read.body), hidden)));
    }
    cp::GetDefaultModelForCliResponse answer;
    try {
        answer = cp::decode_default_model_response(*read.body);
    } catch (const std::exception& e) {
        throw Error("decode Cursor default model response", Error(e.what()));
    }
    // "auto" is refused as an answer too, since this lookup exists to replace that very id with a
    // concrete one.
    if (!answer.model || unicode::is_blank(answer.model->model_id) || answer.model->model_id == "auto") {
        throw Error("Cursor returned no valid default model for cursor/auto. Choose a concrete Cursor model with /model");
    }
    co_return std::move(*answer.model);
}

namespace {

// A step before the response, raced against cancellation ("request
// cancelled" when the token wins).
template <class T>
struct Attempt {
    // As with `Sent`, one of the two is set: a race lost to the token gives an empty value, which
    // `attempt` turns into an error.
    std::optional<T> value;
    std::optional<Error> error;
};

template <class T>
Task<Attempt<T>> attempt(CancellationToken token, Task<T> task) {
    Attempt<T> out;
    try {
        out.value = co_await ralo_runtime::race(std::move(token), std::move(task));
        if (!out.value) out.error = Error("request cancelled");
    } catch (const std::exception& e) {
        out.error = as_error(e);
    }
    co_return out;
}

}  // namespace

// Returns an error only for a failure before a message builder exists, with the reporting left to
// the caller. Once there is a builder, failures end the message through the sink and nullopt is
// returned, so a nullopt does not mean success.
Task<std::optional<Error>> run(const model::Model& model, const types::Context& context,
                               const stream::StreamOptions& options, event::EventSink sink, std::string access_token) {
    const std::string response_id = "cursor:" + ralo_runtime::uuid_v4();
    // With a session id, a later call of the same session can find the parked run; without one,
    // the key is unique to this run.
    const std::string key = options.session_id.value_or(response_id);
    const std::string endpoint = cursor_url(model.base_url);
    const CancellationToken& cancel = options.cancel_token;

    auto transport = co_await attempt(cancel, select_transport(endpoint, access_token));
    if (transport.error) co_return std::move(transport.error);

    // A copy, so that the request can name the concrete model while the events keep reporting the
    // model the caller chose.
    model::Model request_model = model;
    std::optional<cp::ModelDetails> details;
    if (model.id == "auto") {
        auto looked_up = co_await attempt(cancel, default_model(endpoint, access_token, *transport.value));
        if (looked_up.error) co_return std::move(looked_up.error);
        details = std::move(looked_up.value);
        request_model.id = details->model_id;
        if (!details->display_name.empty()) request_model.name = details->display_name;
    }

    std::pair<cp::AgentClientMessage, BlobMap> first;
    try {
        first = build_request(request_model, context, options);
    } catch (const std::exception& e) {
        co_return as_error(e);
    }
    if (details) {
        if (auto* r = std::get_if<cp::AgentClientMessage::RunRequest>(&first.first.message)) {
            r->value.model_details = *details;
            // The lookup can only switch max mode on; an absent or false value leaves the request
            // as it was built.
            if (r->value.requested_model && details->max_mode.value_or(false)) r->value.requested_model->max_mode = true;
        } else {
            details.reset();
        }
    }

    auto [queue_tx, queue_rx] = ralo_runtime::unbounded_channel<std::string>();
    // Queued before any task reads the channel, which makes the run request the first message sent
    // on either transport.
    if (auto e = send(queue_tx, first.first)) co_return e;

    auto [events_tx, events_rx] = ralo_runtime::unbounded_channel<RunEvent>();
    std::vector<TaskGuard> tasks;
    ralo_runtime::Request request;
    if (*transport.value == CursorTransport::Http2) {
        // On HTTP/2 one request carries both directions: queued messages stream out as its body
        // while the response is read.
        request = cursor_request(endpoint + "/agent.v1.AgentService/Run", access_token, true, CursorTransport::Http2);
        auto [writer, body] = ralo_runtime::streaming_body();
        request.body = std::move(body);
        tasks.emplace_back(ralo_runtime::spawn(pump_body(std::move(queue_rx), std::move(writer))));
    } else {
        // HTTP/1.1 splits the directions: messages go up through separate appends while this
        // request only receives. The same id is given to the uploader, the header and the request
        // body, and is what ties the two halves together.
        const std::string bidi_id = ralo_runtime::uuid_v4();
        tasks.emplace_back(ralo_runtime::spawn(upload_and_report(bidi_id, endpoint + "/aiserver.v1.BidiService/BidiAppend",
                                                                 access_token, std::move(queue_rx), events_tx)));
        request =
            cursor_request(endpoint + "/agent.v1.AgentService/RunSSE", access_token, true, CursorTransport::Http1);
        request.headers.push_back({"x-cursor-streaming", "true"});
        request.headers.push_back({"x-request-id", bidi_id});
        request.body = cp::frame(cp::BidiRequestId{bidi_id});
    }
    // What the run request sends is hidden in whatever the service says
    // back on it, its error answer and its stream alike.
    sink = sink.hiding(ralo_runtime::sent_secrets(request.url, request.headers));
    tasks.emplace_back(ralo_runtime::spawn(open_response(std::move(request), events_tx)));

    std::optional<ralo_runtime::Response> response;
    // Waits for the response head only. On HTTP/1.1 the upload runs alongside and may fail first,
    // which ends the run before any response is seen.
    while (!response) {
        auto w = co_await ralo_runtime::race(cancel, events_rx.recv());
        if (!w) co_return Error("request cancelled");
        if (!*w) co_return Error("Cursor run ended unexpectedly");
        RunEvent e = std::move(**w);
        if (e.kind == RunEvent::Kind::HeadFailed) {
            co_return Error(
                "Cursor connection failed. Check the endpoint and proxy. Set RALO_CURSOR_TRANSPORT=http1 if your proxy "
                "cannot carry HTTP/2",
                std::move(*e.error));
        }
        if (e.kind == RunEvent::Kind::UploadEnded) co_return std::move(e.error);
        if (e.kind == RunEvent::Kind::Head) response = std::move(e.response);
    }
    const auto status = response->status();
    if (status < 200 || status > 299) {
        // Headers are read now because the response is moved into `http_error` below.
        const auto hint = retry_hint_ms(response->headers());
        ralo_runtime::SecretMask hidden = sink.hidden();
        hidden.add(access_token);
        auto text = co_await http_error(std::move(*response), cancel, std::move(hidden));
        if (!text) co_return Error("request cancelled");
        // A lasting error goes back to the caller. A transient one is delivered through the sink,
        // together with the service's retry hint, and counts as handled.
        if (!is_transient_status(status)) co_return Error(std::move(*text));
        PartialBuilder builder(model, std::move(sink));
        builder.message().retry_after_ms = hint;
        std::move(builder).fail_transient(fmt::format("Cursor request failed: {}", *text), model);
        co_return std::nullopt;
    }

    auto [demand_tx, demand_rx] = ralo_runtime::unbounded_channel<std::monostate>();
    // Started only for an accepted response, and it reads nothing until `serve` sends the first
    // demand.
    tasks.emplace_back(ralo_runtime::spawn(read_response(std::move(*response), std::move(demand_rx), events_tx)));
    // Initialized by position, so the values must follow the field order of `RunState`. `cut` is
    // left out and keeps its default of false.
    RunState state{model,
                   context,
                   options,
                   queue_tx,
                   std::nullopt,
                   OpenBlocks{},
                   cp::FrameDecoder{},
                   std::move(first.second),
                   key,
                   response_id,
                   std::move(events_rx),
                   events_tx,
                   demand_tx,
                   false,
                   std::chrono::steady_clock::now(),
                   std::move(tasks)};
    state.builder.emplace(new_builder(model, std::move(sink), response_id));

    std::optional<Error> failure = co_await serve(state);
    // Removed on success and failure alike, so no later call can be handed to a run that is over.
    pending::remove(key);
    // Without a builder the last message already has its ending, for example when the run failed
    // while parked, and a second one must not be sent.
    if (failure && state.builder) {
        const bool aborted = state.options.cancel_token.is_cancelled();
        // A broken body alone is transient. If the current call was cancelled as well, it is
        // reported as aborted and not as transient.
        state.builder->message().transient_failure = state.cut && !aborted;
        std::move(*state.builder).fail(fmt::format("Cursor request failed: {}", failure->chain()), aborted, model);
        state.builder.reset();
    }
    co_return std::nullopt;
}

}  // namespace ralo_ai::api::cursor
