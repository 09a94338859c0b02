#pragma once

// The HTTP client. One process-wide client (`http_client()`) shares one
// connection pool, driven by a single background thread; requests and body
// reads are coroutines on the runtime that race the caller's cancellation
// token. HTTP/2 is used where the server offers it over TLS, HTTP/1.1
// otherwise. Connecting is bounded by 30 seconds and idle pooled connections
// are dropped after 90 seconds; there is no other timeout unless a request
// sets one. Redirects are not followed. Proxies come from the standard
// environment variables, except for a URL naming this machine (see
// RequestUrl::is_loopback), which is always reached directly; TLS always
// verifies against the system roots.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ralo_runtime {

class Response;

namespace detail {
class UploadState;
struct ResponseState;
Response make_response(std::shared_ptr<ResponseState> state);
}  // namespace detail

// The request side of a streaming body, placed in `Request::body`. Sent with
// chunked transfer coding over HTTP/1.1 (DATA frames over HTTP/2).
struct StreamingBody {
    std::shared_ptr<detail::UploadState> state;
};

// The sending side of a streaming request body. Writes never block: data is
// queued and sent as the connection takes it, also while the response is
// already being read. finish() ends the body; a writer dropped without
// finish() aborts it, which fails the request rather than sending a
// truncated body as if it were whole.
class BodyWriter {
public:
    BodyWriter(BodyWriter&&) noexcept = default;
    BodyWriter& operator=(BodyWriter&& other) noexcept;
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    ~BodyWriter();

    // False when the body takes no more data (finished, aborted, or the
    // request is over).
    bool write(std::string data);
    void finish();
    void abort();

private:
    friend std::pair<BodyWriter, StreamingBody> streaming_body();
    explicit BodyWriter(std::shared_ptr<detail::UploadState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::UploadState> state_;
};

// A connected writer and body.
std::pair<BodyWriter, StreamingBody> streaming_body();

struct Request {
    std::string method = "GET";
    // An http:// or https:// URL (the scheme in any case). One without a
    // scheme or with a control character (a NUL included) is refused before
    // anything is sent.
    std::string url;
    // Sent in this order; a name given twice is sent twice.
    Headers headers;
    // No body, the bytes of a body, a streaming body, or the bytes of a
    // body its caller keeps to build the next one in (held, unchanged, until
    // the transfer ends; none is an empty body).
    std::variant<std::monostate, std::string, StreamingBody, std::shared_ptr<const std::string>> body;
    // A limit on the whole exchange; none by default. A limit of zero or
    // less is a timeout at once: nothing is sent.
    std::optional<std::chrono::milliseconds> timeout;
    // The protocol to speak. None: HTTP/2 where a TLS server offers it,
    // HTTP/1.1 otherwise. Http1_1 never offers HTTP/2; Http2 asks for HTTP/2
    // also without TLS (falling back to HTTP/1.1 where the server refuses).
    // Any other value is refused before anything is sent.
    std::optional<HttpVersion> http_version;
};

// One step of reading a response body.
struct BodyChunk {
    std::string data;
    bool end = false;  // the body is complete (data is empty)
};

// A response whose head has arrived; the body is read chunk by chunk as it
// arrives. Dropping a response before its body ended stops the transfer and
// closes its connection.
class Response {
public:
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    std::uint16_t status() const noexcept;
    // The protocol version the response came over.
    HttpVersion http_version() const noexcept;
    // The standard reason phrase of the status (see reason_phrase()).
    std::string_view reason() const noexcept { return reason_phrase(status()); }
    // Headers in the order received.
    const Headers& headers() const noexcept;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

    // The next piece of the body as it arrives, or `end`. nullopt when the
    // token was cancelled first: the transfer is then stopped at once and
    // every later read also gives nullopt. Throws Error (the transport's
    // text) when reading the body fails.
    Task<std::optional<BodyChunk>> next_chunk(CancellationToken token = {});

    // The rest of the body. nullopt when cancelled; throws Error when reading
    // fails or the body grows beyond `limit` bytes (the transfer is stopped,
    // and every later read throws the same error at once).
    Task<std::optional<std::string>> read_all(CancellationToken token = {},
                                              std::optional<std::size_t> limit = std::nullopt);

private:
    friend Response detail::make_response(std::shared_ptr<detail::ResponseState>);
    explicit Response(std::shared_ptr<detail::ResponseState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ResponseState> state_;
};

// A handle to the shared client; copies share its connection pool.
class HttpClient {
public:
    // Sends `request` and waits for the response head. nullopt when the
    // token was cancelled first (also when it already was: nothing is sent
    // then); the transfer is stopped. Throws Error when the request cannot be
    // sent or no response arrives: an invalid URL or header (refused before
    // anything is sent; the message never carries the URL or header values),
    // a time limit of zero or less, or the transport's
    // one-line text of a connection, TLS or protocol failure.
    Task<std::optional<Response>> send(Request request, CancellationToken token = {}) const;

private:
    friend HttpClient http_client();
    HttpClient() = default;
};

// The process-wide client, created on first use. Safe from any thread.
HttpClient http_client();

}  // namespace ralo_runtime
