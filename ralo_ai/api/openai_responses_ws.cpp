/*
 * Runs a Responses call over a WebSocket, reusing a socket per session, URL and credential where
 * it can. stream_websocket takes a lease from SocketCache::acquire, which hands out a free cached
 * socket or opens a new one, with check_upgrade_answer judging the handshake. It then sends the
 * request, whole or as a continuation, feeds the received events to handle_event and gives the
 * lease back through release. A lease holds its socket's lock for the whole call; a separate cache
 * lock guards the entry map and is not held while a socket connects, sends or closes.
 */
#include "ralo_ai/api/openai_responses_ws.hpp"

#include "ralo_ai/lib.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/random.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <set>

namespace ralo_ai::api::openai_responses {
namespace {

using types::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kConnectDeadline = std::chrono::seconds(15);
constexpr std::string_view kAborted = "Request aborted";
constexpr std::string_view kInvalidUpgrade =
    "The server returned an invalid WebSocket upgrade. Use a server and proxy that support the standard WebSocket "
    "handshake";

// Accepts tab and the bytes 0x20 to 0x7E. An empty string passes too, so callers still compare the
// value itself.
bool printable(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) { return ralo_runtime::header_name_equals(a, b); }

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// base64 of SHA-1(key + GUID), as the standard derives the accept value.
std::string expected_accept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    return ralo_runtime::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

WebSocketFailure failure(std::string message, bool fallback, bool aborted = false) {
    return WebSocketFailure{std::move(message), fallback, aborted};
}

// The socket broke or closed while the call was on it.
WebSocketFailure cut_short(std::string message) {
    WebSocketFailure f = failure(std::move(message), true);
    f.transient = true;
    return f;
}

// `mutex` guards `keys`; in_fallback_set and add_to_fallback_set both take it first. No code
// removes a key, so a session once added stays for the life of the process.
struct FallbackSet {
    ralo_runtime::AsyncMutex mutex;
    std::set<SocketCacheKey> keys;
};

FallbackSet& fallback_sessions() {
    static FallbackSet* sessions = new FallbackSet();  // lives to the end of the process
    return *sessions;
}

ralo_runtime::Task<std::variant<ralo_runtime::WebSocketClient, WebSocketFailure>> connect_exchange(
    std::string ws_url, ralo_runtime::Headers headers) {
    // What the upgrade request sends is hidden in what its refusal says.
    const ralo_runtime::SecretMask hidden = ralo_runtime::sent_secrets(ws_url, headers);
    // The mask has to be built before this call, since `headers` is moved away here.
    auto r = co_await ralo_runtime::WebSocketClient::connect(ws_url, std::move(headers), &check_upgrade_answer);
    if (auto* client = std::get_if<ralo_runtime::WebSocketClient>(&r)) co_return std::move(*client);
    auto& e = std::get<ralo_runtime::WsConnectError>(r);
    using K = ralo_runtime::WsConnectError::Kind;
    // Sets fallback by cause: a bad URL or a rejected handshake gives false, a network error or an
    // ordinary HTTP answer gives true. Error text and answer bodies pass through the mask first,
    // as they may echo a credential that was sent.
    switch (e.kind) {
        case K::Url:
            co_return failure(hidden.apply(e.text), false);
        case K::Network:
            co_return failure(fmt::format("Responses WebSocket connection failed: {}. Check the endpoint, proxy "
                                          "settings, and trusted root certificates",
                                          hidden.apply(e.text)),
                              true);
        case K::Status: {
            const auto status = e.answer ? e.answer->status : 0;
            std::string_view reason = ralo_runtime::reason_phrase(status);
            if (reason.empty()) reason = "<unknown status code>";
            co_return failure(fmt::format("Responses WebSocket upgrade returned HTTP {} {}: {}. Check that the "
                                          "endpoint and proxy permit WebSocket upgrades",
                                          status, reason, masked_err(e.answer ? e.answer->body : "", hidden)),
                              true);
        }
        case K::Rejected:
            break;
    }
    co_return failure(std::string(kInvalidUpgrade), false);
}

}  // namespace

// Returns nullopt for an acceptable answer and one fixed text for whichever rule fails, so the
// result does not tell which header was wrong.
std::optional<std::string> check_upgrade_answer(const ralo_runtime::WsUpgradeAnswer& answer, std::string_view key,
                                                const ralo_runtime::Headers& sent) {
    const auto bad = [] { return std::optional<std::string>(std::string(kInvalidUpgrade)); };
    const auto upgrade = ralo_runtime::find_header(answer.headers, "upgrade");
    if (!upgrade || !printable(*upgrade) || !iequals(*upgrade, "websocket")) return bad();
    const auto connection = ralo_runtime::find_header(answer.headers, "connection");
    if (!connection || !printable(*connection)) return bad();
    // Connection is a comma list, so the token may stand anywhere in it. For "keep-alive, upgrade"
    // the first pass compares "keep-alive"; the second trims the leading blank and matches.
    bool has_upgrade = false;
    std::string_view rest = *connection;
    while (true) {
        const auto comma = rest.find(',');
        if (iequals(trim_ws(rest.substr(0, comma)), "upgrade")) has_upgrade = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!has_upgrade) return bad();
    const auto accept = ralo_runtime::find_header(answer.headers, "sec-websocket-accept");
    if (!accept || *accept != expected_accept(key)) return bad();
    const auto asked = ralo_runtime::find_header(sent, "sec-websocket-protocol");
    const auto chosen = ralo_runtime::find_header(answer.headers, "sec-websocket-protocol");
    // The answer must pick a subprotocol exactly when one was offered. With "a, b" offered, "b"
    // passes, while "c", "B" or no header fails; with nothing offered, naming one fails too.
    if (asked) {
        if (!chosen || !printable(*asked) || !printable(*chosen)) return bad();
        bool offered = false;
        std::string_view items = *asked;
        while (true) {
            const auto comma = items.find(',');
            if (trim_ws(items.substr(0, comma)) == *chosen) offered = true;
            if (comma == std::string_view::npos) break;
            items.remove_prefix(comma + 1);
        }
        if (!offered) return bad();
    } else if (chosen) {
        return bad();
    }
    // An extension can change how frames are read, so an answer naming one is refused, whether or
    // not `sent` asked for it.
    if (ralo_runtime::find_header(answer.headers, "sec-websocket-extensions")) return bad();
    return std::nullopt;
}

ralo_runtime::Task<std::variant<ralo_runtime::WebSocketClient, WebSocketFailure>> connect_websocket(
    std::string url, std::string secret, std::string account_id, std::string request_id, model::Model model,
    stream::StreamOptions options) {
    auto ws_url = websocket_url(url, model);
    if (auto* e = std::get_if<WsError>(&ws_url)) co_return failure(e->message, false);
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<WsError> error;
    for (const auto& [name, value] : model.headers) {
        if (!error) error = insert_websocket_header(headers, name, value);
    }
    // Inserted after the model's own headers because insert_websocket_header replaces a header of
    // the same name in any letter case: a model header "Authorization" gives way to the call's
    // secret. The fixed headers below win in the same way.
    if (!error) error = insert_websocket_header(headers, "authorization", "Bearer " + secret);
    if (model.api == "openai-codex-responses") {
        if (!error && !account_id.empty()) error = insert_websocket_header(headers, "chatgpt-account-id", account_id);
        if (!error) error = insert_websocket_header(headers, "originator", "ralo");
        if (!error) error = insert_websocket_header(headers, "user-agent", "ralo/0.0.35");
        if (!error) error = insert_websocket_header(headers, "openai-beta", "responses_websockets=2026-02-06");
        if (!error) error = insert_websocket_header(headers, "x-client-request-id", request_id);
        if (!error) error = insert_websocket_header(headers, "session-id", request_id);
    }
    if (error) co_return failure(error->message, false);
    ralo_runtime::Headers sent;
    for (auto& [n, v] : headers) sent.push_back({std::move(n), std::move(v)});

    auto attempt = ralo_runtime::with_timeout(kConnectDeadline, connect_exchange(std::get<std::string>(ws_url), sent));
    // Two optionals are nested here: the outer is empty when the token ended the race, the inner
    // when the deadline passed. The outer must be tested first, since `*raced` exists only if it
    // is set.
    auto raced = co_await ralo_runtime::race(options.cancel_token, std::move(attempt));
    if (!raced) co_return failure(std::string(kAborted), false, true);
    if (!*raced) co_return failure("WebSocket connection timed out", true);
    co_return std::move(**raced);
}

// ------------------------------------------------------------ the cache

SocketCache::SocketCache()
    : SocketCache([] { return SteadyClock::now(); },
                  [](std::chrono::seconds d) { return ralo_runtime::sleep_for(std::chrono::milliseconds(d)); }) {}

// The state sits in a shared_ptr because the idle_close tasks that release spawns hold it for
// kIdle and may outlive the cache object.
SocketCache::SocketCache(Clock clock, IdleWait idle_wait)
    : clock_(std::move(clock)), idle_wait_(std::move(idle_wait)), state_(std::make_shared<State>()) {}

ralo_runtime::Task<std::size_t> SocketCache::size_for_tests() const {
    auto guard = co_await state_->mutex.lock();
    co_return state_->entries.size();
}

// A successful call gets a cached socket that is fresh and free, a new socket that is then cached,
// or a new one that is not, when there is no session or the cached socket is busy. A lease without
// a key marks the last kind, which release closes.
ralo_runtime::Task<std::variant<SocketLease, WebSocketFailure>> SocketCache::acquire(
    const std::string& url, const std::string& secret, const std::string& account_id, const model::Model& model,
    const stream::StreamOptions& options) {
    std::optional<SocketCacheKey> key;
    if (options.session_id) {
        key = socket_cache_key(*options.session_id, url, secret);
        const auto now = clock_();
        auto guard = co_await state_->mutex.lock();
        if (auto it = state_->entries.find(*key); it != state_->entries.end()) {
            // Either limit retires an entry. One created at 0 s and last used at 3200 s is just
            // 110 s idle at 3310 s, but its age has passed the 3300 s of kMaxAge, so a new socket
            // is opened.
            if (now - it->second.last_used >= kIdle || now - it->second.created_at >= kMaxAge) {
                state_->entries.erase(it);
            }
        }
        if (auto it = state_->entries.find(*key); it != state_->entries.end()) {
            // Tries and does not wait: the cache lock is held here, and waiting for another call's
            // whole reply would stall the other sessions.
            if (auto lock = it->second.socket->mutex.try_lock()) {
                co_return SocketLease{key, std::move(*lock), it->second.socket};
            }
            key.reset();  // busy: this call's socket is not cached
        }
    }
    const std::string request_id = options.session_id ? *options.session_id : ralo_runtime::random_hex(16);
    // The cache lock was released at the end of the block above, so a slow handshake does not hold
    // up other calls. Another call with the same key can therefore connect in the meantime.
    auto connected = co_await connect_websocket(url, secret, account_id, request_id, model, options);
    if (auto* f = std::get_if<WebSocketFailure>(&connected)) co_return std::move(*f);
    auto socket = std::make_shared<CachedSocket>(std::move(std::get<ralo_runtime::WebSocketClient>(connected)));
    // No other call has seen this socket yet, so the lock is free and `*lock` can be used below
    // unchecked. It is taken before the entry is stored, or another call could claim the socket
    // first.
    auto lock = socket->mutex.try_lock();
    if (key) {
        const auto now = clock_();
        auto guard = co_await state_->mutex.lock();
        // May overwrite an entry that a concurrent call stored under the same key; that is why
        // release and idle_close compare the socket and not just the key.
        state_->entries[*key] = Entry{socket, now, now};
    }
    co_return SocketLease{std::move(key), std::move(*lock), std::move(socket)};
}

// Consumes the lease, so the caller must not touch it or the socket afterwards. Pass `reusable` as
// true only when the reply was read to its end; otherwise leftover messages could reach the next
// call.
ralo_runtime::Task<void> SocketCache::release(SocketLease lease, bool reusable) {
    if (!lease.key) {
        co_await lease.socket->stream.close();
        co_return;
    }
    if (!reusable) {
        // The lease still holds the socket's lock while it closes, so an acquire that finds the
        // entry before it is erased fails its try_lock and opens its own socket.
        co_await lease.socket->stream.close();
        auto guard = co_await state_->mutex.lock();
        if (auto it = state_->entries.find(*lease.key); it != state_->entries.end() && it->second.socket == lease.socket) {
            state_->entries.erase(it);
        }
        co_return;
    }
    const auto now = clock_();
    {
        auto guard = co_await state_->mutex.lock();
        if (auto it = state_->entries.find(*lease.key); it != state_->entries.end() && it->second.socket == lease.socket) {
            it->second.last_used = now;
        }
    }
    std::shared_ptr<CachedSocket> handle = lease.socket;
    SocketCacheKey key = *lease.key;
    lease = SocketLease{};  // unlocks the socket
    // A reusable release starts its own timer; `now` lets the task tell whether the socket was
    // released again later.
    ralo_runtime::spawn(idle_close(state_, idle_wait_, std::move(key), now, std::move(handle)));
}

ralo_runtime::Task<void> SocketCache::idle_close(std::shared_ptr<State> state, IdleWait wait, SocketCacheKey key,
                                                 SteadyClock::time_point released, std::shared_ptr<CachedSocket> socket) {
    co_await wait(kIdle);
    bool removed = false;
    {
        auto guard = co_await state->mutex.lock();
        // Say a socket is released at 0 s and again at 100 s. The first timer wakes at 300 s, sees
        // a last_used of 100 s, later than its own 0 s, and does nothing; the second wakes at 400
        // s and removes the entry.
        if (auto it = state->entries.find(key);
            it != state->entries.end() && it->second.socket == socket && it->second.last_used <= released) {
            state->entries.erase(it);
            removed = true;
        }
    }
    if (removed) {
        // A call may have taken the socket before the entry was removed and still be running.
        // try_lock then fails and the stream is left to that call.
        if (auto lock = socket->mutex.try_lock()) co_await socket->stream.close();
    }
}

SocketCache& socket_cache() {
    static SocketCache* cache = new SocketCache();  // lives to the end of the process
    return *cache;
}

ralo_runtime::Task<bool> in_fallback_set(const SocketCacheKey& key) {
    auto& set = fallback_sessions();
    auto guard = co_await set.mutex.lock();
    co_return set.keys.contains(key);
}

ralo_runtime::Task<void> add_to_fallback_set(SocketCacheKey key) {
    auto& set = fallback_sessions();
    auto guard = co_await set.mutex.lock();
    set.keys.insert(std::move(key));
}

// ------------------------------------------------------------ the call

ralo_runtime::Task<std::variant<types::StopReason, WebSocketFailure>> stream_websocket(
    SocketCache& cache, const std::string& url, const std::string& secret, const std::string& account_id,
    const model::Model& model, SocketRequest& request, const stream::StreamOptions& options, PartialBuilder& builder,
    DecodeState& state) {
    auto acquired = co_await cache.acquire(url, secret, account_id, model, options);
    if (auto* f = std::get_if<WebSocketFailure>(&acquired)) co_return std::move(*f);
    SocketLease lease = std::move(std::get<SocketLease>(acquired));
    CachedSocket& socket = *lease.socket;
    // With the transport set to exactly WebSocket, the whole request is sent and no continuation
    // is stored.
    const bool continuation = options.transport != stream::Transport::WebSocket;
    const auto token = options.cancel_token;
    bool resent = false;

    while (true) {
        Json sent;
        if (continuation && socket.continuation) {
            if (auto c = continued_request(request, *socket.continuation)) {
                sent = std::move(*c);
            } else {
                socket.continuation.reset();
                sent = request.whole();
            }
        } else {
            sent = request.whole();
        }
        auto frame = websocket_frame(sent);
        if (auto* e = std::get_if<WsError>(&frame)) co_return failure(e->message, false);

        // The error text is kept and handled after the try block because C++ does not allow
        // co_await in a catch handler, and release has to be awaited. The read below does the
        // same.
        std::optional<std::string> send_error;
        bool sent_ok = false;
        try {
            sent_ok = co_await ralo_runtime::race(token, socket.stream.send_text(std::move(std::get<std::string>(frame))));
        } catch (const std::exception& e) {
            send_error = e.what();
        }
        if (send_error) {
            co_await cache.release(std::move(lease), false);
            co_return cut_short(fmt::format("WebSocket transport error: {}", *send_error));
        }
        // False without an exception means the token ended the race. The frame may be partly
        // written, so the socket is closed and not kept.
        if (!sent_ok) {
            co_await cache.release(std::move(lease), false);
            co_return failure(std::string(kAborted), false, true);
        }

        bool resend = false;
        // Reads until the response ends, fails or needs a resend. The `continue` after `resend` is
        // set leaves this loop for the outer one, which builds a new frame.
        while (!resend) {
            std::optional<ralo_runtime::WsReceived> received;
            std::optional<std::string> read_error;
            try {
                received = co_await ralo_runtime::race(token, socket.stream.read());
                if (!received) {
                    co_await cache.release(std::move(lease), false);
                    co_return failure(std::string(kAborted), false, true);
                }
            } catch (const std::exception& e) {
                read_error = e.what();
            }
            if (read_error) {
                co_await cache.release(std::move(lease), false);
                co_return cut_short(fmt::format("WebSocket transport error: {}", *read_error));
            }
            WsMessage message;
            message.payload = std::move(received->payload);
            switch (received->kind) {
                case ralo_runtime::WsReceived::Kind::Text:
                    message.kind = WsMessage::Kind::Text;
                    break;
                case ralo_runtime::WsReceived::Kind::Binary:
                    message.kind = WsMessage::Kind::Binary;
                    break;
                case ralo_runtime::WsReceived::Kind::Close:
                    message.kind = WsMessage::Kind::Close;
                    message.close_frame = received->close_frame;
                    break;
            }
            auto decoded = websocket_json(message);
            if (std::holds_alternative<std::monostate>(decoded)) continue;
            if (auto* e = std::get_if<WsError>(&decoded)) {
                co_await cache.release(std::move(lease), false);
                if (message.kind == WsMessage::Kind::Close) co_return cut_short(e->message);
                co_return failure(e->message, e->fallback);
            }
            Json event = std::move(std::get<Json>(decoded));
            if (auto err = websocket_event_error(event)) {
                // The server does not know the response that the continuation builds on. Dropping
                // the continuation makes the outer loop send the whole request on the same socket,
                // with the decoder started afresh. `resent` stops a second round even if the whole
                // body carries a previous_response_id of its own.
                if (err->first == "previous_response_not_found" && sent.is_object() &&
                    sent.contains("previous_response_id") && !resent) {
                    resent = true;
                    socket.continuation.reset();
                    state = DecodeState{};
                    resend = true;
                    continue;
                }
                co_await cache.release(std::move(lease), false);
                WebSocketFailure f = failure(std::move(err->second), err->first == "websocket_connection_limit_reached");
                f.transient = passing_event_error(event);
                co_return f;
            }
            sse::SseEvent ev;
            // Wrapped as a server-sent event, the form handle_event takes. The event name comes
            // from `type` and is empty when that is missing or not a string.
            ev.data = ralo_runtime::json::to_compact(event);
            const auto type = event.is_object() ? event.find("type") : event.end();
            ev.event = event.is_object() && type != event.end() && type->is_string() ? type->get<std::string>()
                                                                                     : std::string();
            Outcome o = handle_event(ev, builder, state);
            if (o.kind == Outcome::Kind::Continue) continue;
            if (o.kind == Outcome::Kind::Failed) {
                co_await cache.release(std::move(lease), false);
                co_return failure(std::move(o.text), false);
            }
            // Stored while the lease still holds the socket's lock; after release another call may
            // take the socket and read this field.
            if (continuation && builder.message().response_id) {
                socket.continuation = next_continuation(request, *builder.message().response_id, state.output_items);
            }
            co_await cache.release(std::move(lease), true);
            co_return o.reason;
        }
    }
}

}  // namespace ralo_ai::api::openai_responses
