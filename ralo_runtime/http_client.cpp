/*
 * Turns the events that a driver thread sends for a transfer into coroutines that send a request
 * and read its response. `send_request` moves the request into a transfer spec, starts the
 * transfer with a callback feeding an unbounded channel, and expects the response head as the
 * first event. The receiving end then lives in a ResponseState shared by the Response and its
 * pending reads, and `read_chunk` takes at most one event per call. Each wait races the caller's
 * token. Flags in the shared state make an end, a failure or a cancellation stick for later reads.
 */
#include "ralo_runtime/http.hpp"

#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/detail/curl_transfer.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

namespace ralo_runtime {

namespace detail {

// What a response and its pending reads share: the transfer and the queue of
// events the driver thread sends for it.
struct ResponseState {
    ResponseState(std::shared_ptr<Transfer> t, Receiver<TransferEvent> r)
        : transfer(std::move(t)), events(std::move(r)) {}
    ResponseState(const ResponseState&) = delete;
    ResponseState& operator=(const ResponseState&) = delete;
    // Runs when the last holder lets go, so a read still pending keeps the transfer going after
    // its Response was dropped.
    ~ResponseState() { stop(); }

    // Stops the transfer unless it is already over.
    void stop() {
        // The flag keeps a finished transfer from being aborted and makes repeated calls harmless.
        if (!over) abort_transfer(transfer);
        over = true;
    }

    // Stops the transfer for good with `message`: every later read reports
    // it at once instead of waiting for events a stopped transfer never sends.
    [[noreturn]] void fail(std::string message) {
        stop();
        failure = std::move(message);
        throw Error(*failure);
    }

    std::shared_ptr<Transfer> transfer;
    Receiver<TransferEvent> events;
    std::uint16_t status = 0;
    Headers headers;
    HttpVersion version = HttpVersion::Unknown;
    // Says only that no more events are due; `cancelled`, `ended` and `failure` hold the reason
    // that later reads report.
    bool over = false;       // ended, failed or stopped
    bool cancelled = false;  // stopped because a token fired
    bool ended = false;      // the body is complete
    std::optional<std::string> failure;
};

}  // namespace detail

namespace {

using detail::ResponseState;
using detail::TransferEnd;
using detail::TransferEvent;

// Takes the state by value so it outlives the Response across suspensions. A recorded failure or
// end is checked before the token, so a body already read to its end still reports `end` under a
// cancelled token.
Task<std::optional<BodyChunk>> read_chunk(std::shared_ptr<ResponseState> st, CancellationToken token) {
    if (st->failure) throw Error(*st->failure);
    if (st->ended) co_return BodyChunk{{}, true};
    if (st->cancelled || token.is_cancelled()) {
        st->cancelled = true;
        st->stop();
        co_return std::nullopt;
    }
    // Every way of stopping records why; waiting on would never end.
    if (st->over) throw Error("HTTP transfer was stopped");
    auto event = co_await race(token, st->events.recv());
    if (!event) {
        st->cancelled = true;
        st->stop();
        co_return std::nullopt;
    }
    // The driver keeps the sending side while the transfer lives, and the
    // transfer always ends with an end event.
    if (!*event) throw Error("HTTP transfer ended without a result");
    if (auto* data = std::get_if<std::string>(&**event)) {
        // Tells the transfer how much was taken from the queue; the size must be read before the
        // string is moved out below.
        detail::body_consumed(st->transfer, data->size());
        co_return BodyChunk{std::move(*data), false};
    }
    if (auto* end = std::get_if<TransferEnd>(&**event)) {
        // Set before anything is thrown, so that the later destruction of the state does not abort
        // a transfer that has already ended.
        st->over = true;
        if (end->error) {
            st->failure = std::move(end->error);
            throw Error(*st->failure);
        }
        st->ended = true;
        co_return BodyChunk{{}, true};
    }
    // `send_request` has already taken the one head a transfer may send.
    throw Error("unexpected second HTTP response head");
}

Task<std::optional<std::string>> read_whole(std::shared_ptr<ResponseState> st, CancellationToken token,
                                            std::optional<std::size_t> limit) {
    std::string body;
    for (;;) {
        auto chunk = co_await read_chunk(st, token);
        if (!chunk) co_return std::nullopt;
        if (chunk->end) co_return body;
        // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8
        // bytes held, a chunk of 2 is accepted and a chunk of 3 fails. Bytes gathered so far are
        // dropped on failure or cancellation.
        if (limit && body.size() + chunk->data.size() > *limit)
            st->fail(fmt::format("response body is larger than {} bytes", *limit));
        body += chunk->data;
    }
}

}  // namespace

// --- BodyWriter ------------------------------------------------------------------

std::pair<BodyWriter, StreamingBody> streaming_body() {
    // Both halves point to one UploadState: the writer fills it and the transfer receives it
    // through the request.
    auto state = std::make_shared<detail::UploadState>();
    return {BodyWriter(state), StreamingBody{state}};
}

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
    if (this != &other) {
        // The body written so far loses its writer here, so it is aborted just as the destructor
        // would do.
        if (state_) state_->abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

BodyWriter::~BodyWriter() {
    if (state_) state_->abort();
}

// A writer that was moved from has no state and reports false.
bool BodyWriter::write(std::string data) { return state_ && state_->write(std::move(data)); }

void BodyWriter::finish() {
    if (state_) state_->finish();
}

void BodyWriter::abort() {
    if (state_) state_->abort();
}

// --- Response --------------------------------------------------------------------

Response::~Response() = default;

Response detail::make_response(std::shared_ptr<ResponseState> state) { return Response(std::move(state)); }

std::uint16_t Response::status() const noexcept { return state_->status; }

const Headers& Response::headers() const noexcept { return state_->headers; }

HttpVersion Response::http_version() const noexcept { return state_->version; }

Task<std::optional<BodyChunk>> Response::next_chunk(CancellationToken token) {
    return read_chunk(state_, std::move(token));
}

Task<std::optional<std::string>> Response::read_all(CancellationToken token, std::optional<std::size_t> limit) {
    return read_whole(state_, std::move(token), limit);
}

// --- HttpClient ------------------------------------------------------------------

namespace {

Task<std::optional<Response>> send_request(Request request, CancellationToken token);

}  // namespace

// Hands over to a free coroutine that owns the request and token, so the task does not depend on
// this client object staying alive.
Task<std::optional<Response>> HttpClient::send(Request request, CancellationToken token) const {
    return send_request(std::move(request), std::move(token));
}

namespace {

Task<std::optional<Response>> send_request(Request request, CancellationToken token) {
    if (token.is_cancelled()) co_return std::nullopt;

    detail::TransferSpec spec;
    spec.method = std::move(request.method);
    spec.url = std::move(request.url);
    spec.headers = std::move(request.headers);
    spec.timeout = request.timeout;
    spec.http_version = request.http_version;
    // At most one of the spec's three body fields is filled; a request without a body leaves all
    // of them unset.
    if (auto* bytes = std::get_if<std::string>(&request.body)) spec.body = std::move(*bytes);
    if (auto* kept = std::get_if<std::shared_ptr<const std::string>>(&request.body)) {
        if (*kept) {
            spec.kept_body = std::move(*kept);
        } else {
            // A null pointer means an empty body, which differs from no body, so the field is set
            // to an empty string.
            spec.body.emplace();
        }
    }
    if (auto* stream = std::get_if<StreamingBody>(&request.body)) {
        if (!stream->state) throw Error("streaming request body has no writer");
        spec.upload = std::move(stream->state);
    }

    auto [tx, rx] = unbounded_channel<TransferEvent>();
    // The callback owns the sending side, so the channel does not depend on this coroutine to stay
    // open.
    auto transfer = detail::start_transfer(std::move(spec), [tx = std::move(tx)](TransferEvent e) {
        tx.send(std::move(e));
    });
    auto st = std::make_shared<ResponseState>(std::move(transfer), std::move(rx));

    auto event = co_await race(token, st->events.recv());
    if (!event) {
        st->stop();
        co_return std::nullopt;
    }
    if (!*event) throw Error("HTTP transfer ended without a result");
    if (auto* head = std::get_if<detail::ResponseHead>(&**event)) {
        st->status = head->status;
        st->headers = std::move(head->headers);
        st->version = head->version;
        co_return detail::make_response(std::move(st));
    }
    if (auto* end = std::get_if<TransferEnd>(&**event)) {
        // The transfer ended before any head came. Marking it over keeps the state's destructor
        // from aborting it while the error propagates.
        st->over = true;
        throw Error(end->error.value_or("no HTTP response"));
    }
    // Throwing drops the only reference to the state, whose destructor stops the transfer.
    throw Error("HTTP body data before the response head");
}

}  // namespace

HttpClient http_client() {
    // The driver must exist before a transfer is started. The returned client holds no data of its
    // own, so copying it costs nothing.
    detail::ensure_transfer_driver();
    return HttpClient();
}

}  // namespace ralo_runtime
