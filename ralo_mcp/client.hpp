#pragma once

// The MCP client session: JSON-RPC 2.0 over one transport (a child process's
// standard input and output, one message per line, or streamable HTTP), the
// initialize handshake and paginated listings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ralo_mcp/expand.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::client {

using Json = ralo_runtime::json::Value;

// The protocol version the client asks for in its initialize request.
inline constexpr const char* kProtocolVersion = "2025-11-25";
// Largest single message accepted from a server.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Moves JSON-RPC messages. Requests of one session are sent one after
// another by its owner; a transport need not interleave them.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends a request and returns the server's response message with the same
    // id (server requests and notifications met on the way are handled or
    // skipped). Throws Error on a transport failure.
    virtual ralo_runtime::Task<Json> round_trip(Json message, std::int64_t id) = 0;
    virtual ralo_runtime::Task<void> notify(Json message) = 0;
    // Ends the session and waits until it has ended; never throws.
    virtual ralo_runtime::Task<void> shutdown() = 0;
    // Called once the handshake has agreed on a protocol version.
    virtual void set_protocol_version(std::string) {}
    // Why no request can succeed any more (the server's output ended, or a
    // message could not be framed), once that is so.
    virtual std::optional<ralo_runtime::Error> broken() const { return std::nullopt; }
    // True once after the server answered that it no longer knows the
    // session (it restarted or let the session expire); the transport has
    // dropped the session's id and protocol version, so the next request
    // starts a new session.
    virtual bool take_expired_session() { return false; }
    // The credentials the transport sends (and has sent), to be hidden in
    // whatever the server says.
    virtual ralo_runtime::SecretMask secrets() const { return {}; }
};

// A running MCP client session.
class Session {
public:
    explicit Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The initialize exchange, then the initialized notification.
    ralo_runtime::Task<void> initialize();

    // The "result" of a request; a JSON-RPC error reply or a reply without a
    // result throws Error with the server's message. When the server has
    // forgotten the session, a new one is started and the request sent once
    // more; forgetting the new one as well fails the request and breaks the
    // session.
    ralo_runtime::Task<Json> request(std::string method, Json params);

    // Every item of a paginated listing (`key` of each page), following
    // "nextCursor" until a page has none (an empty cursor ends it too).
    ralo_runtime::Task<std::vector<Json>> list_all(std::string method, std::string key);

    // Tells the server, as far as it can be told, that the client gave up
    // on the request it sent last without an answer (a timeout or a
    // cancel), so that the server can stop working on it. Nothing is sent
    // when every request was answered; never throws.
    ralo_runtime::Task<void> abandon_unanswered(std::string reason);

    ralo_runtime::Task<void> close();

    // Why the session can no longer be used, once it cannot.
    std::optional<ralo_runtime::Error> broken() const { return broken_ ? broken_ : transport_->broken(); }

    // What the transport sends that the server's words must not show.
    ralo_runtime::SecretMask secrets() const { return transport_->secrets(); }

    // The server's answer to initialize.
    const Json& initialize_result() const noexcept { return initialize_result_; }

private:
    // One request and the reply to it, whatever the reply says.
    ralo_runtime::Task<Json> exchange(std::string method, Json params);

    std::unique_ptr<Transport> transport_;
    std::int64_t next_id_ = 0;
    // The id of the latest request sent that has had no reply (never the
    // initialize request, which must not be cancelled).
    std::optional<std::int64_t> unanswered_;
    std::optional<ralo_runtime::Error> broken_;
    Json initialize_result_;
};

// A child process speaking MCP over its standard streams. The child runs in
// its own process group and its standard error is inherited. A shutdown
// closes its standard input, gives it two seconds to end, then kills its
// group; a transport dropped without one kills the group at once. Either way
// the group goes also when the child itself has already ended, and the child
// is reaped. stop_stdio_servers (stdio_servers.hpp) ends every such child.
std::unique_ptr<Transport> stdio_transport(ralo_runtime::Child child);

// The OAuth tokens of a streamable-HTTP connection.
struct TokenSource {
    // The access token for the next request, refreshed first when it is due.
    std::function<ralo_runtime::Task<std::string>()> access_token;
    // Called when the server refused `rejected` (HTTP 401): replaces it by a
    // refreshed token, one refresh for every request that saw the same token
    // refused. Throws an Error saying that a new login is needed when no new
    // token can be had.
    std::function<ralo_runtime::Task<void>(std::string rejected)> refresh_rejected;
    // What the user is told when the server refuses a freshly refreshed
    // token too.
    std::string login_needed;
    // Every token sent so far, hidden in what the server answers.
    std::function<ralo_runtime::SecretMask()> secrets;
};

// What the streamable-HTTP transport sends with each request.
struct HttpSettings {
    std::string endpoint;
    std::optional<std::string> bearer_token;
    ralo_runtime::Headers headers;  // names unique (case-insensitive)
    // OAuth; when set its access token wins over `bearer_token`.
    std::optional<TokenSource> tokens;
    // The header values and the bearer token, as sent.
    ralo_runtime::SecretMask credentials;
    // What the server answers in a refusal is shown with these settings as
    // written and the credentials hidden (those of `tokens` too).
    manager::AsWritten shown;
};

std::unique_ptr<Transport> http_transport(HttpSettings settings);

}  // namespace ralo_mcp::client
