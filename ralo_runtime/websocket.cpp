/*
 * Opens a WebSocket over TCP or TLS and moves whole messages across it in coroutines. connect
 * parses the URL, resolves the host, tries its addresses, does the TLS handshake for wss and then
 * upgrades; failures of these stages come back as WsConnectError values, while later send and read
 * failures throw. The finished stream goes into Impl as one of two variant alternatives, and
 * send_text, read and close visit it to run the same template helpers on either. Impl also holds
 * the read buffer, so one read must end before the next starts. A moved-from client has no Impl
 * and may only be assigned to or destroyed.
 */
#include "ralo_runtime/websocket.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/tcp_cloexec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace ralo_runtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = ws::stream<beast::tcp_stream>;
// asio's TLS stream rather than beast::ssl_stream: clang finds beast's two
// teardown overloads for the latter ambiguous.
using SecureWs = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

// A close that gets no answer from the peer does not hold the caller.
constexpr auto kCloseWait = std::chrono::seconds(5);

struct Target {
    bool secure = false;
    std::string host;       // without brackets
    std::string port;
    std::string authority;  // the Host header
    std::string path;       // path and query
};

// Fills error just when it returns nullopt. The port stays text and is left to the resolver to
// judge.
std::optional<Target> parse_target(std::string_view url, std::string& error) {
    Target t;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) {
        error = "WebSocket URL has no scheme";
        return std::nullopt;
    }
    std::string scheme(url.substr(0, sep));
    // tolower is undefined for negative values, so a plain char has to pass through unsigned char
    // first. "WSS" and "wss" then compare alike.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        t.secure = true;
    } else if (scheme != "ws") {
        error = fmt::format("unsupported WebSocket URL scheme: {}", scheme);
        return std::nullopt;
    }
    std::string_view rest = url.substr(sep + 3);
    // Splitting the authority off first keeps a ':' or '@' in the path or query from being read as
    // a port or as user information.
    const auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) {
        error = "WebSocket URL must not carry user information";
        return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled before the search for a colon, because an IPv6 address has colons of
    // its own.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            error = "invalid WebSocket URL host";
            return std::nullopt;
        }
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        error = "WebSocket URL has no host";
        return std::nullopt;
    }
    t.host = std::string(host);
    t.port = port.empty() ? std::string(t.secure ? "443" : "80") : std::string(port);
    t.authority = std::string(authority);
    t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return t;
}

// Lives to the end of the process: sockets on the pool may still use it
// while static objects are destroyed at exit.
asio::ssl::context& tls_context() {
    // Built by the first wss connect; the language makes concurrent first callers wait for that
    // one initialization.
    static asio::ssl::context* ctx = [] {
        auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
        c->set_default_verify_paths();
        // This checks the certificate chain only; the name or address it must match is set on each
        // connection in connect.
        c->set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return *ctx;
}

// Repeated header fields stay separate entries, and name_string keeps names that Beast has no enum
// value for.
WsUpgradeAnswer answer_of(const ws::response_type& res) {
    WsUpgradeAnswer a;
    a.status = static_cast<std::uint16_t>(res.result_int());
    for (const auto& f : res) a.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    a.body = res.body();
    return a;
}

// Runs the HTTP upgrade on a stream whose lower layers are already connected; nullopt means
// success.
template <class Stream>
Task<std::optional<WsConnectError>> upgrade(Stream& stream, const Target& t, const Headers& headers,
                                           WebSocketClient::AnswerCheck check) {
    auto key = std::make_shared<std::string>();
    auto sent = std::make_shared<Headers>();
    // The stream keeps the decorator after this coroutine has ended, so it owns a copy of the
    // headers and shares key and sent rather than referring to the frame.
    stream.set_option(ws::stream_base::decorator([headers, key, sent](ws::request_type& req) {
        // Only the caller's headers go beside the handshake's own.
        req.erase(beast::http::field::user_agent);
        for (const auto& h : headers) {
            // Beast checks the answer's accept value against the key it generated, so a replaced
            // key would make a good answer fail.
            if (header_name_equals(h.name, "sec-websocket-key")) continue;
            // set replaces, so of two caller headers with the same name the last one is sent.
            req.set(h.name, h.value);
        }
        *key = std::string(req[beast::http::field::sec_websocket_key]);
        sent->clear();
        for (const auto& f : req) sent->push_back({std::string(f.name_string()), std::string(f.value())});
    }));
    ws::response_type res;
    beast::error_code ec;
    co_await stream.async_handshake(res, t.authority, t.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const unsigned status = res.result_int();
        if (status != 0 && status != 101) {
            co_return WsConnectError{WsConnectError::Kind::Status, ec.message(), answer_of(res)};
        }
        // An error together with a 101 means that Beast itself refused the answer, for example for
        // a wrong Sec-WebSocket-Accept.
        if (status == 101) co_return WsConnectError{WsConnectError::Kind::Rejected, ec.message(), answer_of(res)};
        co_return WsConnectError{WsConnectError::Kind::Network, ec.message(), std::nullopt};
    }
    // Runs after Beast has accepted the answer; by then the decorator has filled key and sent.
    if (check != nullptr) {
        WsUpgradeAnswer a = answer_of(res);
        if (auto bad = check(a, *key, *sent)) {
            co_return WsConnectError{WsConnectError::Kind::Rejected, std::move(*bad), std::move(a)};
        }
    }
    co_return std::nullopt;
}

// Takes the text by value: the write buffer only points at it, so it must live in this frame until
// the write ends. Beast allows one pending write per stream.
template <class Stream>
Task<void> send_on(Stream& stream, std::string text) {
    beast::error_code ec;
    stream.text(true);
    co_await stream.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(ec.message());
}

template <class Stream>
Task<WsReceived> read_on(Stream& stream, beast::flat_buffer& buffer) {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer.clear();
    beast::error_code ec;
    co_await stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    WsReceived r;
    // The peer's close is a result, not a failure. A frame with code 1000 and reason "bye" gives
    // the pair {1000, "bye"}; one without a code leaves close_frame empty.
    if (ec == ws::error::closed) {
        r.kind = WsReceived::Kind::Close;
        const auto& reason = stream.reason();
        if (reason.code != ws::close_code::none) {
            r.close_frame = std::make_pair(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str()));
        }
        co_return r;
    }
    if (ec) throw Error(ec.message());
    // got_text describes the message just read, so it is asked before another read can start.
    r.kind = stream.got_text() ? WsReceived::Kind::Text : WsReceived::Kind::Binary;
    r.payload = beast::buffers_to_string(buffer.data());
    co_return r;
}

// async_close also waits for the peer's close frame and discards data that arrives before it.
template <class Stream>
Task<void> close_on(Stream& stream) {
    beast::error_code ec;
    co_await stream.async_close(ws::close_reason(ws::close_code::none), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Both live on the heap, so moving the client does not move a stream or buffer that a pending task
// refers to. The variant starts as a null PlainWs pointer until connect fills it.
struct WebSocketClient::Impl {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<SecureWs>> stream;
    beast::flat_buffer buffer;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() = default;

namespace {

// Each address in turn until one answers, on a socket made close-on-exec.
Task<beast::error_code> connect_cloexec(beast::tcp_stream& stream, tcp::resolver::results_type endpoints) {
    // Starts as an error so that an empty address list does not count as connected. After failed
    // attempts it holds the last one's error.
    beast::error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        beast::error_code ignored;
        // Drops the socket of the failed attempt, since the next address may need another protocol
        // family.
        stream.socket().close(ignored);
        // async_connect would open a closed socket itself, without going through open_cloexec.
        open_cloexec(stream.socket(), entry.endpoint().protocol(), ec);
        if (ec) continue;
        co_await stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
    }
    co_return ec;
}

}  // namespace

// The parameters are values because the coroutine uses them after it has suspended. An early
// return destroys the local stream and with it the socket, so a client is made only from an
// upgraded stream.
Task<std::variant<WebSocketClient, WsConnectError>> WebSocketClient::connect(std::string url, Headers headers,
                                                                            AnswerCheck check) {
    std::string error;
    const auto target = parse_target(url, error);
    if (!target) co_return WsConnectError{WsConnectError::Kind::Url, std::move(error), std::nullopt};

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::error_code ec;
    const auto endpoints =
        co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsConnectError{WsConnectError::Kind::Network, fmt::format("resolve {}: {}", target->host, ec.message()), std::nullopt};

    auto impl = std::make_unique<Impl>();
    if (!target->secure) {
        auto stream = std::make_unique<PlainWs>(ex);
        ec = co_await connect_cloexec(beast::get_lowest_layer(*stream), endpoints);
        if (ec) co_return WsConnectError{WsConnectError::Kind::Network, fmt::format("connect {}: {}", target->authority, ec.message()), std::nullopt};
        if (auto failed = co_await upgrade(*stream, *target, headers, check)) co_return std::move(*failed);
        impl->stream = std::move(stream);
    } else {
        auto stream = std::make_unique<SecureWs>(ex, tls_context());
        // The expected peer identity must be set before the TLS handshake, which is where OpenSSL
        // checks it.
        SSL* ssl = stream->next_layer().native_handle();
        boost::system::error_code ip_ec;
        (void)asio::ip::make_address(target->host, ip_ec);
        if (ip_ec) {
            // A name: SNI and the certificate's host name must match it.
            SSL_set_tlsext_host_name(ssl, target->host.c_str());
            SSL_set1_host(ssl, target->host.c_str());
        } else {
            // An address is matched against the certificate's IP entries, and gets no SNI because
            // that extension carries host names only.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
        }
        ec = co_await connect_cloexec(beast::get_lowest_layer(*stream), endpoints);
        if (ec) co_return WsConnectError{WsConnectError::Kind::Network, fmt::format("connect {}: {}", target->authority, ec.message()), std::nullopt};
        co_await stream->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return WsConnectError{WsConnectError::Kind::Network, fmt::format("TLS with {}: {}", target->authority, ec.message()), std::nullopt};
        if (auto failed = co_await upgrade(*stream, *target, headers, check)) co_return std::move(*failed);
        impl->stream = std::move(stream);
    }
    co_return WebSocketClient(std::move(impl));
}

// Hands back the helper's task, which refers to the stream: the client must outlive it.
Task<void> WebSocketClient::send_text(std::string text) {
    return std::visit([&](auto& s) { return send_on(*s, std::move(text)); }, impl_->stream);
}

Task<WsReceived> WebSocketClient::read() {
    return std::visit([&](auto& s) { return read_on(*s, impl_->buffer); }, impl_->stream);
}

Task<void> WebSocketClient::close() {
    // The visit only picks the stream type; the time limit covers the whole closing exchange.
    Task<void> closing = std::visit([](auto& s) { return close_on(*s); }, impl_->stream);
    co_await with_timeout(kCloseWait, std::move(closing));
}

}  // namespace ralo_runtime
