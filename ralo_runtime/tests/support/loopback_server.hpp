#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests. It records every
// request (method, target, headers in order, body; chunked request bodies are
// decoded) and answers each from a script: a queue of replies, or a handler.
// One thread per connection, blocking sockets; connections are kept alive.
//
//   ralo_test::LoopbackServer server;
//   server.enqueue(ralo_test::Reply(200).header("content-type", "text/event-stream")
//                      .chunked().chunk("data: a\n\n").delay(20ms).chunk("data: b\n\n"));
//   ... request server.url("/v1/messages") ...
//   auto reqs = server.requests();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ralo_test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;          // decoded; grows while the body arrives
    bool chunked = false;      // the body came with chunked transfer coding
    bool complete = false;     // the whole body has been read
    std::size_t connection = 0;  // 1-based number of the connection it came on

    // The first value of a header (ASCII case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// One scripted answer. The body is a list of steps played in order.
class Reply {
public:
    enum class Framing { content_length, chunked, close };

    explicit Reply(int status = 200) : status_(status) {}

    Reply& reason(std::string text);
    Reply& header(std::string name, std::string value);
    // Chunked transfer coding; each chunk() is written as one chunk.
    Reply& chunked();
    // No length: the body ends when the server closes the connection.
    Reply& until_close();
    // Content-Length framing (the default) announces the sum of all chunks.
    Reply& chunk(std::string data);
    Reply& delay(std::chrono::milliseconds pause);
    // Wait until LoopbackServer::release() (or the peer closes, or the server stops).
    Reply& stall();
    // Wait for a release() (as stall()) before even the head is written.
    Reply& stall_before_head();
    // Close the connection abruptly at this point.
    Reply& close();
    // Reset the connection at this point (TCP RST, not FIN), once the peer
    // has acknowledged everything written before: the peer reads that data,
    // then a reset. Plain TCP only.
    Reply& reset();
    // Answer as soon as the request head is read; the request body is read
    // at await_request_body() or after the last step.
    Reply& before_request_body();
    Reply& await_request_body();

    // Server-sent events: each text is one event block; "\n\n" is appended.
    static Reply sse(std::vector<std::string> events, std::chrono::milliseconds gap = {});
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(int status, std::string body);

private:
    friend class LoopbackServer;
    struct Step {
        enum class Kind { data, delay, stall, close, reset, await_body } kind;
        std::string data;
        std::chrono::milliseconds pause{};
    };

    int status_;
    std::optional<std::string> reason_;
    std::vector<std::pair<std::string, std::string>> headers_;
    Framing framing_ = Framing::content_length;
    bool early_ = false;
    bool stall_head_ = false;
    std::vector<Step> steps_;
};

// Serving HTTPS: a fresh certificate authority, written to a PEM file, signs
// a server certificate for these names and for 127.0.0.1. The server offers
// only HTTP/1.1 by ALPN.
struct TlsConfig {
    std::vector<std::string> dns_names{"localhost"};
};

// A fresh certificate authority and a server certificate it signed for
// `dns_names` and 127.0.0.1, written as PEM files into the existing directory
// `dir` (for servers other than LoopbackServer too).
struct TestCertificates {
    std::string ca_file;    // the authority's certificate
    std::string cert_file;  // the server's certificate
    std::string key_file;   // the server's private key, unencrypted
};
TestCertificates write_test_certificates(const std::string& dir, const std::vector<std::string>& dns_names);

class LoopbackServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    LoopbackServer();
    explicit LoopbackServer(TlsConfig tls);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" (https when serving TLS) followed by `path`.
    std::string url(std::string_view path = "") const;
    // The PEM file of the authority that signed the TLS certificate (empty
    // without TLS); removed with the server.
    const std::string& ca_file() const noexcept { return ca_file_; }

    // Replies are used in order, one per request. When none is queued the
    // handler answers (it sees the whole request, body included); without a
    // handler the answer is 500.
    void enqueue(Reply reply);
    void set_handler(Handler handler);

    // Each call lets one stall pass: a waiting one, or the next to come.
    void release();

    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const;
    // Connections the peer closed (read end-of-file or reset).
    std::size_t connections_closed_by_peer() const;
    // Stalls reached so far: everything a reply holds before its stall has
    // been written (for stall_before_head, nothing of it).
    std::size_t stalls_reached() const;
    // Bytes from this server that clients in this process have not yet read
    // from their sockets.
    std::size_t unread_by_local_clients() const;

    // Waits (bounded) until `condition` holds; re-checked on every change of
    // the server's state. True when it held.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Closes the listener and every connection and joins the threads.
    void stop();

private:
    struct Connection;

    void accept_loop();
    void serve(std::shared_ptr<Connection> conn, std::size_t number);
    Reply next_reply(const RecordedRequest& request);
    void notify();

    void listen();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::shared_ptr<void> tls_;  // the server's TLS context when serving HTTPS
    std::string ca_dir_;
    std::string ca_file_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Reply> replies_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::size_t accepted_ = 0;
    std::size_t closed_by_peer_ = 0;
    std::size_t permits_ = 0;
    std::size_t stalls_reached_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ralo_test
