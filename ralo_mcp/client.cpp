#include "ralo_mcp/client.hpp"

#include <fmt/format.h>

#include "ralo_ai/sse.hpp"
#include "ralo_mcp/http_error.hpp"
#include "ralo_mcp/http_link.hpp"
#include "ralo_mcp/reply.hpp"
#include "ralo_mcp/stdio_servers.hpp"
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <deque>
#include <mutex>

namespace ralo_mcp::client {

namespace client_detail {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;
using ralo_runtime::Task;

// Items a paginated listing may gather before it is refused.
constexpr std::size_t kMaxListItems = 100000;

// The answer the client gives to a request from the server: an empty result
// for "ping", "method not found" for everything else.
Json answer_server_request(const Json& request) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = rj::deep_copy(request.at("id"));
    if (request.at("method") == "ping") {
        reply["result"] = Json::object();
    } else {
        Json error = Json::object();
        error["code"] = -32601;
        error["message"] = "Method not found";
        reply["error"] = std::move(error);
    }
    return reply;
}

// The write end of the server's standard input, shared with the writes that
// outlive the request that started them. Lines are written one at a time, in
// the order they were queued.
struct LineWriter {
    std::optional<ralo_runtime::PipeWriter> pipe;
    ralo_runtime::AsyncMutex order;
};

// Writes one whole line, or closes the pipe when that fails part way: a cut
// line would run into the next one and corrupt both.
Task<std::optional<Error>> write_line(std::shared_ptr<LineWriter> writer, std::string line) {
    auto turn = co_await writer->order.lock();
    if (!writer->pipe) co_return Error("MCP server is closed");
    std::optional<Error> failure;
    try {
        co_await writer->pipe->write_all(std::move(line));
    } catch (const Error& e) {
        failure = Error("send to MCP server", e);
    } catch (const std::exception& e) {
        failure = Error("send to MCP server", Error(e.what()));
    }
    if (failure) {
        writer->pipe->close();
        writer->pipe.reset();
    }
    co_return failure;
}

class StdioTransport final : public Transport {
public:
    explicit StdioTransport(ralo_runtime::Child child)
        : child_(std::move(child)), registration_(child_), writer_(std::make_shared<LineWriter>()) {
        writer_->pipe = child_.take_stdin();
        out_ = child_.take_stdout();
    }

    ~StdioTransport() override {
        for (const auto& w : writes_) w.abort();
        // Dropped without a shutdown: the group goes now, also when its
        // leader has already ended and left the rest of it running.
        child_.kill();
    }

    Task<Json> round_trip(Json message, std::int64_t id) override {
        co_await write_message(std::move(message));
        for (;;) {
            Json reply = co_await read_message(id);
            if (is_server_request(reply)) {
                co_await write_message(answer_server_request(reply));
                continue;
            }
            if (is_response(reply) && id_matches(reply, id)) co_return reply;
        }
    }

    Task<void> notify(Json message) override { co_await write_message(std::move(message)); }

    std::optional<Error> broken() const override { return broken_; }

    Task<void> shutdown() override {
        // Writes left over from cancelled requests stop first: the pipe has
        // one user at a time.
        for (const auto& w : writes_) w.abort();
        for (const auto& w : writes_) {
            if (w.is_finished()) continue;
            try {
                co_await w.join();
            } catch (const std::exception&) {
            }
        }
        writes_.clear();
        if (writer_->pipe) {
            writer_->pipe->close();
            writer_->pipe.reset();
        }
        if (out_) out_->close();
        try {
            auto ended = co_await ralo_runtime::with_timeout(std::chrono::seconds(2), child_.wait());
            if (!ended) {
                child_.kill();
                co_await child_.wait();
            }
        } catch (const std::exception&) {
            child_.kill();
        }
        // Whatever the server started in its group goes with it.
        child_.kill();
    }

private:
    // The line is written by a task of its own, so that a request cancelled
    // in the middle of it leaves the line to be finished rather than cut: the
    // session stays usable, and the server later answers a request nobody
    // waits for, which the reader passes over.
    Task<void> write_message(Json message) {
        if (broken_) throw *broken_;
        std::string line = rj::to_compact(message);
        line += '\n';
        std::erase_if(writes_, [](const auto& w) { return w.is_finished(); });
        auto write = ralo_runtime::spawn(write_line(writer_, std::move(line)));
        writes_.push_back(write);
        auto failure = co_await write.join();
        if (!failure) co_return;
        // The pipe is closed now: nothing more can be sent.
        if (!broken_) broken_ = *failure;
        throw std::move(*failure);
    }

    // Marks the session unusable for good: this and every later request
    // fail with `why`.
    [[noreturn]] void break_with(Error why) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        start_ = 0;
        scanned_ = 0;
        broken_ = why;
        throw std::move(why);
    }

    // The next message for the request `pending` (see read_message).
    Task<Json> read_message(std::int64_t pending) {
        if (broken_) throw *broken_;
        if (!out_) throw Error("MCP server is closed");
        for (;;) {
            const auto nl = buffer_.find('\n', std::max(start_, scanned_));
            // Past the limit the line's end is not waited for: the stream
            // cannot be resynchronised.
            if ((nl == std::string::npos ? buffer_.size() : nl) - start_ > kMaxMessageBytes) {
                break_with(Error("message from MCP server is too large"));
            }
            if (nl != std::string::npos) {
                const std::string_view line(buffer_.data() + start_, nl - start_);
                // The line is consumed whatever it holds: the next one starts
                // afresh.
                std::optional<Json> parsed;
                std::optional<Error> unusable;
                try {
                    parsed = client::read_message(line, pending, Source::stdio_line);
                } catch (const Error& e) {
                    unusable = e;
                }
                start_ = nl + 1;
                scanned_ = start_;
                if (start_ > buffer_.size() / 2) {
                    buffer_.erase(0, start_);
                    start_ = 0;
                    scanned_ = 0;
                }
                if (unusable) throw std::move(*unusable);
                if (parsed) co_return std::move(*parsed);
                continue;
            }
            scanned_ = buffer_.size();
            if (eof_) break_with(Error("MCP server closed its output"));
            std::string chunk = co_await out_->read_chunk(65536);
            if (chunk.empty()) {
                eof_ = true;
            } else {
                buffer_ += chunk;
            }
        }
    }

    ralo_runtime::Child child_;
    StdioServerRegistration registration_;
    std::shared_ptr<LineWriter> writer_;
    std::vector<ralo_runtime::JoinHandle<std::optional<Error>>> writes_;  // possibly unfinished
    std::optional<ralo_runtime::PipeReader> out_;
    std::string buffer_;
    std::size_t start_ = 0;
    // No line feed between start_ and scanned_: a long line arriving in
    // pieces is searched once.
    std::size_t scanned_ = 0;
    bool eof_ = false;
    // Why the session can no longer be used, once it cannot.
    std::optional<Error> broken_;
};

bool header_starts_with(const HttpAnswer& response, std::string_view name, std::string_view prefix) {
    const auto value = response.header(name);
    if (!value || value->size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A stream closed before its answer is resumed at most this often in a row
// without the server sending anything new on it, and this often at all.
constexpr int kMaxIdleResumes = 5;
constexpr int kMaxResumes = 1000;
// The wait before resuming when the server named none, and the longest wait
// taken from a server's "retry".
constexpr std::uint64_t kDefaultRetryMs = 1000;
constexpr std::uint64_t kMaxRetryMs = 60000;

// Where a server's event stream stands for the request that waits on it.
struct StreamPosition {
    std::optional<std::string> last_event_id;
    std::optional<std::uint64_t> retry_ms;
};

class HttpTransport final : public Transport {
public:
    HttpTransport(HttpSettings settings, HttpLink link) : settings_(std::move(settings)), link_(std::move(link)) {}

    Task<Json> round_trip(Json message, std::int64_t id) override {
        auto response = co_await send("POST", rj::to_compact(message), {}, true);
        if (response.status == 202) throw Error("MCP server accepted a request without answering it");
        if (header_starts_with(response, "content-type", "text/event-stream")) {
            co_return co_await read_stream(std::move(response), id);
        }
        auto body = co_await read_body(response, kMaxMessageBytes);
        if (!body) throw Error("MCP request cancelled");
        auto reply = find_reply(*body, id, Source::http_body);
        if (!reply) throw Error("MCP server sent no response to the request");
        co_return std::move(*reply);
    }

    Task<void> notify(Json message) override {
        auto response = co_await send("POST", rj::to_compact(message), {});
        co_await read_body(response, kMaxMessageBytes);
    }

    Task<void> shutdown() override {
        if (!session_id_) co_return;
        try {
            ralo_runtime::Request request;
            request.method = "DELETE";
            request.url = settings_.endpoint;
            request.headers = co_await request_headers("DELETE", nullptr);
            request.timeout = std::chrono::seconds(5);
            auto response = co_await link_.send(std::move(request));
            if (response) co_await read_body(*response, 65536);
        } catch (const std::exception&) {
            // The server forgets the session on its own in the end.
        }
        session_id_.reset();
    }

    void set_protocol_version(std::string version) override { protocol_version_ = std::move(version); }

    bool take_expired_session() override { return std::exchange(session_expired_, false); }

    ralo_runtime::SecretMask secrets() const override {
        ralo_runtime::SecretMask sent = settings_.credentials;
        if (settings_.tokens && settings_.tokens->secrets) sent.add_all(settings_.tokens->secrets());
        std::lock_guard lock(sent_mutex_);
        for (const auto& one : sent_) sent.add_all(one);
        return sent;
    }

private:
    // The headers of a request; `sent_token` receives the access token when
    // one goes with it. A POST carries a message; a GET asks for a stream.
    Task<ralo_runtime::Headers> request_headers(std::string method, std::optional<std::string>* sent_token) {
        const bool with_body = method == "POST";
        ralo_runtime::Headers headers;
        const auto user_sets = [&](std::string_view name) {
            return ralo_runtime::find_header(settings_.headers, name).has_value();
        };
        if (with_body && !user_sets("content-type")) headers.push_back({"content-type", "application/json"});
        if (!user_sets("accept")) {
            headers.push_back({"accept", method == "GET" ? "text/event-stream" : "application/json, text/event-stream"});
        }
        for (const auto& h : settings_.headers) headers.push_back(h);
        if (settings_.tokens) {
            std::string token = co_await settings_.tokens->access_token();
            headers.push_back({"authorization", "Bearer " + token});
            if (sent_token) *sent_token = std::move(token);
        } else if (settings_.bearer_token) {
            headers.push_back({"authorization", "Bearer " + *settings_.bearer_token});
        }
        if (session_id_) headers.push_back({"mcp-session-id", *session_id_});
        if (protocol_version_) headers.push_back({"mcp-protocol-version", *protocol_version_});
        co_return headers;
    }

    // One request with a success status. A POST's answer may set the
    // session id. An access token the server refuses is refreshed once and
    // the request sent again. A failure status throws with what the body
    // says; a 404 to a JSON-RPC request (`rpc_request`) in a session marks
    // the session expired. (A notification or an answer to the server that
    // meets a 404 leaves that to the next request, which is then sent again
    // in a new session.)
    Task<HttpAnswer> send(std::string method, std::optional<std::string> body, ralo_runtime::Headers extra,
                                      bool rpc_request = false) {
        for (bool refreshed = false;; refreshed = true) {
            std::optional<std::string> token;
            ralo_runtime::Request request;
            request.method = method;
            request.url = settings_.endpoint;
            request.headers = co_await request_headers(method, &token);
            for (const auto& h : extra) request.headers.push_back(h);
            if (body) request.body = *body;
            remember_sent(request);
            const bool in_session = session_id_.has_value();
            auto response = co_await link_.send(std::move(request));
            if (!response) throw Error("MCP request cancelled");
            if (method == "POST") take_session_id(*response);
            const auto status = response->status;
            if (status >= 200 && status <= 299) co_return std::move(*response);
            manager::AsWritten shown = settings_.shown;
            shown.hide_all(secrets());
            const std::string text = co_await read_error_text(response->next_chunk, std::move(shown));
            const std::string failure = http_failure("MCP server answered", status, text);
            if (status == 401 && token && settings_.tokens) {
                if (refreshed) throw Error(fmt::format("{}; {}", failure, settings_.tokens->login_needed));
                auto refreshing = settings_.tokens->refresh_rejected(std::move(*token));
                co_await std::move(refreshing);
                continue;
            }
            if (status == 404 && in_session && rpc_request) {
                session_id_.reset();
                protocol_version_.reset();
                session_expired_ = true;
            }
            throw Error(failure);
        }
    }

    // Whatever credential a request carries, however it came to be sent,
    // is hidden in what the server says from then on. Only the latest
    // requests' are kept: a header that changes with every request (a
    // signature, a token refreshed all day) would otherwise make the list
    // grow for as long as the connection lasts.
    void remember_sent(const ralo_runtime::Request& request) {
        ralo_runtime::SecretMask sent = ralo_runtime::sent_secrets(request.url, request.headers);
        std::lock_guard lock(sent_mutex_);
        sent_.push_back(std::move(sent));
        if (sent_.size() > kSentKept) sent_.pop_front();
    }

    void take_session_id(const HttpAnswer& response) {
        const auto sid = response.header("mcp-session-id");
        if (!sid) return;
        // It goes back in a header of every later request: one that no
        // header can carry would make each of them fail.
        std::string id(*sid);
        try {
            ralo_runtime::validate_header({"mcp-session-id", id});
        } catch (const Error& e) {
            throw Error("MCP server sent an invalid session id", e);
        }
        session_id_ = std::move(id);
    }

    // The answer to `id` from an event stream. A stream the server ends
    // before the answer is resumed where it stopped (a GET naming the last
    // event id, after the wait the server asked for), as long as the server
    // gave the stream an event id.
    Task<Json> read_stream(HttpAnswer response, std::int64_t id) {
        StreamPosition position;
        int idle = 0;
        for (int resumes = 0;; ++resumes) {
            const auto before = position.last_event_id;
            auto reply = co_await read_events(response, id, position);
            if (reply) co_return std::move(*reply);
            if (!position.last_event_id) throw Error("MCP server ended its event stream without a response");
            idle = position.last_event_id == before ? idle + 1 : 0;
            if (idle > kMaxIdleResumes || resumes >= kMaxResumes) {
                throw Error(fmt::format("MCP server ended its event stream without a response {} times", resumes + 1));
            }
            const std::uint64_t wait = std::min(position.retry_ms.value_or(kDefaultRetryMs), kMaxRetryMs);
            co_await link_.wait(std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
            ralo_runtime::Headers extra;
            extra.push_back({"last-event-id", *position.last_event_id});
            auto resumed = co_await send("GET", std::nullopt, std::move(extra));
            if (!header_starts_with(resumed, "content-type", "text/event-stream")) {
                throw Error("MCP server did not resume its event stream with an event stream");
            }
            response = std::move(resumed);
        }
    }

    // Reads one event stream until the answer to `id` (returned) or the
    // stream's end (none). Requests of the server met on the way are
    // answered; `position` follows the stream's event ids and retry.
    Task<std::optional<Json>> read_events(HttpAnswer& response, std::int64_t id,
                                          StreamPosition& position) {
        ralo_ai::sse::SseParser parser;
        std::vector<ralo_ai::sse::SseEvent> events;
        for (;;) {
            auto chunk = co_await response.next_chunk();
            if (!chunk) throw Error("MCP request cancelled");
            if (chunk->end) {
                parser.finish(events);
            } else {
                parser.feed(chunk->data, events);
            }
            // An event's data lines are joined until the event ends, so
            // one endless event is bounded here, not by the line cap.
            if (parser.overflowed() || parser.pending_data_bytes() > kMaxMessageBytes) {
                throw Error("message from MCP server is too large");
            }
            for (auto& event : events) {
                if (event.data.size() > kMaxMessageBytes) throw Error("message from MCP server is too large");
                auto message = read_message(event.data, id, Source::http_event);
                if (!message) continue;
                if (message->is_array()) {
                    for (auto& item : *message) {
                        if (is_response(item) && id_matches(item, id)) co_return std::move(item);
                        if (is_server_request(item)) co_await answer(item);
                    }
                } else if (is_response(*message) && id_matches(*message, id)) {
                    co_return std::move(*message);
                } else if (is_server_request(*message)) {
                    co_await answer(*message);
                }
            }
            events.clear();
            if (parser.last_event_id()) position.last_event_id = parser.last_event_id();
            if (parser.retry_ms()) position.retry_ms = parser.retry_ms();
            if (chunk->end) co_return std::nullopt;
        }
    }

    // Answers a request of the server with a POST of its own. Best effort:
    // a failed answer leaves the server to give up on its request, while the
    // client's request goes on.
    Task<void> answer(const Json& request) {
        try {
            auto response = co_await send("POST", rj::to_compact(answer_server_request(request)), {});
            co_await read_body(response, kMaxMessageBytes);
        } catch (const Error&) {
        }
    }

    HttpSettings settings_;
    HttpLink link_;
    mutable std::mutex sent_mutex_;
    // What the latest requests have sent, oldest first.
    static constexpr std::size_t kSentKept = 16;
    std::deque<ralo_runtime::SecretMask> sent_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    bool session_expired_ = false;
};

Json rpc_message(std::string method, Json params, std::optional<std::int64_t> id) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    if (id) message["id"] = *id;
    message["method"] = std::move(method);
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

}  // namespace client_detail

using namespace client_detail;

Task<void> Session::initialize() {
    Json params = Json::object();
    params["protocolVersion"] = kProtocolVersion;
    params["capabilities"] = Json::object();
    Json info = Json::object();
    info["name"] = "ralo";
    info["version"] = RALO_VERSION;
    params["clientInfo"] = std::move(info);
    Json result = co_await request("initialize", std::move(params));
    if (!result.is_object()) throw Error("invalid initialize result from MCP server");
    if (const auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) {
        transport_->set_protocol_version(v->get<std::string>());
    }
    initialize_result_ = std::move(result);
    co_await transport_->notify(rpc_message("notifications/initialized", nullptr, std::nullopt));
}

Task<Json> Session::exchange(std::string method, Json params) {
    const std::int64_t id = ++next_id_;
    unanswered_.reset();
    if (method != "initialize") unanswered_ = id;
    Json reply = co_await transport_->round_trip(rpc_message(std::move(method), std::move(params), id), id);
    unanswered_.reset();
    co_return reply;
}

Task<Json> Session::request(std::string method, Json params) {
    const bool renewable = method != "initialize";
    if (broken_ && renewable) throw *broken_;
    Json again = renewable ? rj::deep_copy(params) : Json();
    std::optional<Json> reply;
    std::exception_ptr failure;
    try {
        reply = co_await exchange(method, std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!renewable || !transport_->take_expired_session()) std::rethrow_exception(failure);
        // The server restarted or let the session expire: a new session,
        // then the request once more, which the server has not seen.
        // Until the new session stands, the session is of no use: a request
        // in it would go without a session id.
        constexpr const char* kLost = "MCP server forgot the session, and a new one could not be started";
        broken_ = Error(kLost);
        std::optional<Error> lost;
        try {
            co_await initialize();
        } catch (const Error& e) {
            lost = Error(kLost, e);
        }
        if (lost) {
            broken_ = *lost;
            throw std::move(*lost);
        }
        broken_.reset();
        failure = nullptr;
        try {
            reply = co_await exchange(method, std::move(again));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!transport_->take_expired_session()) std::rethrow_exception(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const Error& e) {
                lost = Error(fmt::format("MCP server forgot its new session at once ({})", e.message()), e);
            }
            broken_ = *lost;
            throw std::move(*lost);
        }
    }
    if (const auto e = reply->find("error"); e != reply->end()) {
        std::string message = "unknown error";
        std::string code = "?";
        if (e->is_object()) {
            if (const auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
            if (const auto c = e->find("code"); c != e->end() && c->is_number()) code = rj::to_compact(*c);
        }
        throw Error(fmt::format("MCP error {}: {}", code, message));
    }
    co_return std::move(reply->at("result"));
}

Task<void> Session::abandon_unanswered(std::string reason) {
    const auto id = std::exchange(unanswered_, std::nullopt);
    if (!id || broken()) co_return;
    Json params = Json::object();
    params["requestId"] = *id;
    params["reason"] = std::move(reason);
    try {
        co_await transport_->notify(rpc_message("notifications/cancelled", std::move(params), std::nullopt));
    } catch (const Error&) {
        // The server then runs the request to its end; nobody waits for it.
    }
}

Task<std::vector<Json>> Session::list_all(std::string method, std::string key) {
    std::vector<Json> items;
    std::optional<std::string> cursor;
    for (;;) {
        Json params = nullptr;
        if (cursor) {
            params = Json::object();
            params["cursor"] = *cursor;
        }
        Json page = co_await request(method, std::move(params));
        const auto list = page.is_object() ? page.find(key) : page.end();
        if (!page.is_object() || list == page.end() || !list->is_array()) {
            throw Error(fmt::format("invalid {} result from MCP server", method));
        }
        for (auto& item : *list) items.push_back(std::move(item));
        if (items.size() > kMaxListItems) throw Error(fmt::format("{} result from MCP server is too long", method));
        const auto next = page.find("nextCursor");
        // An empty cursor is no cursor: following it would ask for the
        // first page again.
        if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) co_return items;
        cursor = next->get<std::string>();
    }
}

Task<void> Session::close() { co_await transport_->shutdown(); }

std::unique_ptr<Transport> stdio_transport(ralo_runtime::Child child) {
    return std::make_unique<StdioTransport>(std::move(child));
}

std::unique_ptr<Transport> http_transport(HttpSettings settings, HttpLink link) {
    return std::make_unique<HttpTransport>(std::move(settings), std::move(link));
}

std::unique_ptr<Transport> http_transport(HttpSettings settings) {
    return http_transport(std::move(settings), network_link());
}

}  // namespace ralo_mcp::client
