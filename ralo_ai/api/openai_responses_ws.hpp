#pragma once

// The Responses call over a cached WebSocket: connect and handshake, the
// process-wide socket cache and the sessions that stay on server-sent events.
// Kept apart from openai_responses.hpp so the socket types stay out of the
// adapter's many includers.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"

#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/websocket.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ralo_ai::api::openai_responses {

struct WebSocketFailure {
    std::string message;
    bool fallback = false;
    bool aborted = false;
    // The socket broke or closed before the reply's end: it was cut short.
    bool transient = false;
};

// Opens one socket: URL, handshake headers, the strict checks of the
// answer, a 15-second deadline, raced with the call's token.
ralo_runtime::Task<std::variant<ralo_runtime::WebSocketClient, WebSocketFailure>> connect_websocket(
    std::string url, std::string secret, std::string account_id, std::string request_id, model::Model model,
    stream::StreamOptions options);

// The rules a 101 answer must meet beyond the engine's own checks; an error
// text when it breaks one.
std::optional<std::string> check_upgrade_answer(const ralo_runtime::WsUpgradeAnswer& answer, std::string_view key,
                                                const ralo_runtime::Headers& sent);

struct CachedSocket {
    explicit CachedSocket(ralo_runtime::WebSocketClient s) : stream(std::move(s)) {}
    ralo_runtime::AsyncMutex mutex;  // held by the lease for a whole call
    ralo_runtime::WebSocketClient stream;
    std::optional<Continuation> continuation;
};

struct SocketLease {
    std::optional<SocketCacheKey> key;
    ralo_runtime::AsyncMutexGuard guard;
    std::shared_ptr<CachedSocket> socket;
};

// Sockets kept per session, URL and credential between calls. The clock and
// the idle wait are replaceable so tests can drive time.
class SocketCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using IdleWait = std::function<ralo_runtime::Task<void>(std::chrono::seconds)>;
    static constexpr std::chrono::seconds kIdle{300};
    static constexpr std::chrono::seconds kMaxAge{3300};

    SocketCache();
    SocketCache(Clock clock, IdleWait idle_wait);

    ralo_runtime::Task<std::variant<SocketLease, WebSocketFailure>> acquire(const std::string& url,
                                                                           const std::string& secret,
                                                                           const std::string& account_id,
                                                                           const model::Model& model,
                                                                           const stream::StreamOptions& options);
    ralo_runtime::Task<void> release(SocketLease lease, bool reusable);

    // The entries now (for tests); read under the cache's lock, since idle
    // tasks erase entries on pool threads.
    ralo_runtime::Task<std::size_t> size_for_tests() const;

private:
    struct Entry {
        std::shared_ptr<CachedSocket> socket;
        std::chrono::steady_clock::time_point created_at;
        std::chrono::steady_clock::time_point last_used;
    };
    struct State {
        ralo_runtime::AsyncMutex mutex;
        std::map<SocketCacheKey, Entry> entries;
    };
    static ralo_runtime::Task<void> idle_close(std::shared_ptr<State> state, IdleWait wait, SocketCacheKey key,
                                               std::chrono::steady_clock::time_point released,
                                               std::shared_ptr<CachedSocket> socket);

    Clock clock_;
    IdleWait idle_wait_;
    std::shared_ptr<State> state_;
};

// The process-wide cache.
SocketCache& socket_cache();

// The call over `cache`; never ends the builder.
ralo_runtime::Task<std::variant<types::StopReason, WebSocketFailure>> stream_websocket(
    SocketCache& cache, const std::string& url, const std::string& secret, const std::string& account_id,
    const model::Model& model, SocketRequest& request, const stream::StreamOptions& options,
    PartialBuilder& builder, DecodeState& state);

// The sessions (with URL and credential) that once fell back to
// server-sent events.
ralo_runtime::Task<bool> in_fallback_set(const SocketCacheKey& key);
ralo_runtime::Task<void> add_to_fallback_set(SocketCacheKey key);

}  // namespace ralo_ai::api::openai_responses
