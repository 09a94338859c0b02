#pragma once

// A loopback WebSocket server for tests, on its own thread: it records each
// upgrade request and every text frame, and answers frames through a
// handler (lists of text messages, or a close). A connection may instead be
// answered with a raw HTTP reply to exercise handshake failures.
//
// Each connection is served on a thread of its own, which alone uses its
// socket (Beast's close handshake closes it there). The server keeps a
// second descriptor of each connection, which it shuts down at teardown to
// end a worker's blocking read on a connection the client holds open.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ralo_runtime/fd.hpp"

namespace ralo_ai::ws_testing {

struct WsAnswer {
    std::vector<std::string> messages;             // sent in order
    std::optional<std::pair<std::uint16_t, std::string>> close;  // then a close frame
};

class WsTestServer {
public:
    // frame text, 1-based connection number -> what to send back
    using Handler = std::function<WsAnswer(const std::string&, std::size_t)>;

    explicit WsTestServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    ~WsTestServer() {
        boost::system::error_code ec;
        stopping_ = true;
        {
            // Wakes the blocking accept. Once the accept thread has ended,
            // every connection has its second descriptor in `open_`.
            boost::asio::ip::tcp::socket poke(io_);
            poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            thread_.join();
        }
        acceptor_.close(ec);
        {
            // Ends the workers' reads; their sockets stay theirs to close.
            std::lock_guard lock(mu_);
            for (const auto& [number, fd] : open_) ::shutdown(fd.get(), SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::string url(std::string path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The next upgrade requests get this raw HTTP reply instead of a socket.
    void raw_reply(std::string reply) {
        std::lock_guard lock(mu_);
        raw_.push_back(std::move(reply));
    }
    // Requests other than GET (the server-sent-events POST after a
    // fallback) get these raw replies in turn.
    void post_reply(std::string reply) {
        std::lock_guard lock(mu_);
        post_.push_back(std::move(reply));
    }

    std::vector<std::string> frames() const {
        std::lock_guard lock(mu_);
        return frames_;
    }
    std::vector<boost::beast::http::request<boost::beast::http::string_body>> upgrades() const {
        std::lock_guard lock(mu_);
        return upgrades_;
    }
    std::size_t connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }

private:
    void run() {
        while (!stopping_) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            std::size_t number;
            {
                std::lock_guard lock(mu_);
                number = ++connections_;
                open_.emplace(number, ralo_runtime::Fd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0)));
            }
            workers_.emplace_back([this, s = std::move(socket), number]() mutable { serve(std::move(s), number); });
        }
    }

    void serve(boost::asio::ip::tcp::socket socket, std::size_t number) {
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        std::optional<std::string> raw;
        {
            std::lock_guard lock(mu_);
            if (!ec) upgrades_.push_back(req);
            auto& queue = req.method() == boost::beast::http::verb::get ? raw_ : post_;
            if (!ec && !queue.empty()) {
                raw = queue.front();
                queue.erase(queue.begin());
            }
        }
        if (!ec && raw) {
            boost::asio::write(socket, boost::asio::buffer(*raw), ec);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        } else if (!ec) {
            beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
            ws.accept(req, ec);
            // Bounded: a connection serves at most this many frames.
            for (int i = 0; !ec && i < 64; ++i) {
                beast::flat_buffer in;
                ws.read(in, ec);
                if (ec) break;
                const std::string frame = beast::buffers_to_string(in.data());
                {
                    std::lock_guard lock(mu_);
                    frames_.push_back(frame);
                }
                const WsAnswer answer = handler_(frame, number);
                for (const auto& m : answer.messages) {
                    ws.text(true);
                    ws.write(boost::asio::buffer(m), ec);
                }
                if (answer.close) {
                    ws.close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(answer.close->first), answer.close->second), ec);
                    break;
                }
            }
        }
        std::lock_guard lock(mu_);
        open_.erase(number);
    }

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    std::map<std::size_t, ralo_runtime::Fd> open_;  // connection number -> second descriptor
    std::vector<std::string> raw_;
    std::vector<std::string> post_;
    std::vector<std::string> frames_;
    std::vector<boost::beast::http::request<boost::beast::http::string_body>> upgrades_;
    std::size_t connections_ = 0;
};

}  // namespace ralo_ai::ws_testing
