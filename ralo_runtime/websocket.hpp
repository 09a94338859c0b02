#pragma once

// A client WebSocket (ws:// or wss://) whose protocol engine stays out of
// this header. TLS always verifies the peer against the system roots, sends
// SNI and checks the host name. Every wait can be cancelled through its Asio
// cancellation slot (race() against a token), which drops the connection.

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ralo_runtime {

// The server's answer to the upgrade request.
struct WsUpgradeAnswer {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

// Why a connect failed.
struct WsConnectError {
    enum class Kind {
        Url,       // the URL cannot be used (no request was sent)
        Network,   // resolving, connecting, TLS or the exchange itself failed
        Status,    // the server answered, with a status other than 101
        Rejected,  // a 101 answer that breaks the handshake rules
    };
    Kind kind = Kind::Network;
    std::string text;
    std::optional<WsUpgradeAnswer> answer;  // Status and Rejected
};

// One received message.
struct WsReceived {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string payload;
    // Close: the peer's close code and reason, when its close frame had one.
    std::optional<std::pair<std::uint16_t, std::string>> close_frame;
};

class WebSocketClient {
public:
    // Extra checks of a 101 answer beyond the engine's own, given the key
    // sent; an error text rejects the answer.
    using AnswerCheck = std::optional<std::string> (*)(const WsUpgradeAnswer&, std::string_view key,
                                                        const Headers& sent);

    WebSocketClient(WebSocketClient&&) noexcept;
    WebSocketClient& operator=(WebSocketClient&&) noexcept;
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;
    ~WebSocketClient();

    // Connects and upgrades. `headers` are set on the upgrade request after
    // the engine's own (a name given replaces the engine's value, except the
    // key, which the engine keeps).
    static Task<std::variant<WebSocketClient, WsConnectError>> connect(std::string url, Headers headers,
                                                                       AnswerCheck check = nullptr);

    // Throws Error (the transport's text) when the message cannot be sent.
    Task<void> send_text(std::string text);
    // The next data message or the peer's close; ping and pong are answered
    // and skipped by the engine. Throws Error when reading fails.
    Task<WsReceived> read();
    // Sends a close frame without a status code; errors are ignored.
    Task<void> close();

private:
    struct Impl;
    explicit WebSocketClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ralo_runtime
