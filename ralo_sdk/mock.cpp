/*
 * Runs a loopback HTTP server that answers accepted connections with scripted event streams, and
 * writes the JSON catalog that points a client at it. MockProvider::start binds the listener and
 * spawns accept_loop, which spawns a serve_connection task per socket. That task takes a turn
 * number from a shared counter, then serve_one reads the request, stores its body and sends the
 * strings built by reply_pieces. The tasks share script, record and counter through shared_ptr, so
 * they can outlive the MockProvider, which holds the sending end of the shutdown channel. Bodies
 * and counter each have their own mutex.
 */
#include "ralo_sdk/mock.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/pull.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tcp_cloexec.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

namespace ralo_sdk::mock {

namespace asio = boost::asio;
using asio::ip::tcp;
using ralo_runtime::Task;

namespace {

// The head gives no content length, so the client learns where the body ends from the connection
// closing; serve_one shuts down its sending side for that.
constexpr std::string_view kReplyHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
constexpr std::string_view kDone = "data: [DONE]\n\n";

// The envelope always holds exactly one choice; reply_pieces relies on that when it sets
// finish_reason on choices[0].
Json chunk(Json delta) {
    Json c = Json::object();
    c["id"] = "mock";
    c["object"] = "chat.completion.chunk";
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    c["choices"] = Json::array({std::move(choice)});
    return c;
}

// A blank line ends a server-sent event and a raw newline ends a data field, so the JSON has to be
// in its compact, one-line form.
std::string event_text(const Json& value) {
    std::string out = "data: ";
    ralo_runtime::json::append_compact(out, value);
    out += "\n\n";
    return out;
}

// The declared body length: the first "content-length:" line of the
// lower-cased header block, or 0 when it is absent or does not parse.
std::uint64_t declared_length(std::string_view head_bytes) {
    // The lossy copy can differ in length from the input, so no offset into it may be used on the
    // caller's buffer; only the parsed number leaves this function.
    std::string head = ralo_runtime::json::utf8_lossy(head_bytes);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = head;
    while (true) {
        const auto nl = rest.find('\n');
        // On the last line nl is npos and substr takes all that is left. The caller cuts the block
        // before its final line break, so that line has no newline and must still be examined
        // before the loop gives up.
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("content-length:")) {
            std::string_view v = line.substr(15);
            const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
            while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
            while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
            // from_chars accepts no plus sign, so one is dropped here: "+12" gives 12, while
            // "++12" and "-5" give 0.
            if (v.starts_with('+')) v.remove_prefix(1);
            std::uint64_t n = 0;
            if (v.empty() || v.front() == '+' || v.front() == '-') return 0;
            const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole value must be digits that fit 64 bits: "12abc" and an overflowing number
            // both count as 0.
            if (ec != std::errc{} || ptr != v.data() + v.size()) return 0;
            return n;
        }
        if (nl == std::string_view::npos) return 0;
        rest.remove_prefix(nl + 1);
    }
}

// Reads one request, records its JSON body and writes the scripted reply.
// Errors (and requests past the size caps) end the connection silently.
Task<void> serve_one(tcp::socket socket, std::shared_ptr<const MockScript> script,
                     std::shared_ptr<RecordedRequests> requests, std::size_t index) {
    // Holds the header block and whatever part of the body arrives in the same reads, so body
    // bytes are never read separately from scratch.
    std::string buffer;
    std::array<char, 8192> scratch{};
    std::size_t head_end = std::string::npos;
    boost::system::error_code ec;
    while (head_end == std::string::npos) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return;  // closed before the header block ended
        if (ec) co_return;
        // The four-byte terminator may straddle two reads, so the search steps back three bytes.
        // With 10 bytes buffered that end in "\r\n\r" and a read starting with "\n", it starts at
        // 7 and finds the match there.
        const std::size_t search_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(scratch.data(), n);
        head_end = buffer.find("\r\n\r\n", search_from);
        // The cap applies only while the terminator is missing, so a header block completed by the
        // current read may pass it by up to one scratch length.
        if (head_end == std::string::npos && buffer.size() > kMaxHeaderBytes) co_return;
    }
    const std::uint64_t length = declared_length(std::string_view(buffer).substr(0, head_end));
    const std::size_t body_start = head_end + 4;
    // Must come before the sum in the loop below: a declared length near the 64-bit maximum would
    // wrap body_start + length to a small number.
    if (length > kMaxBodyBytes) co_return;
    // With no declared length this loop does not run, and the body is just what arrived along with
    // the header.
    while (buffer.size() < body_start + length) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        // A client that stops sending early still gets its partial body recorded and answered;
        // other read errors drop the request.
        if (ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec) co_return;
        buffer.append(scratch.data(), n);
        if (buffer.size() - body_start > kMaxBodyBytes) co_return;
    }
    std::string body = buffer.substr(body_start);
    // Counted before the body is moved into the record below, which leaves the local string
    // unspecified.
    const std::uint64_t request_bytes = request_text_bytes(body);
    {
        // The lock ends with this block, before the next co_await: a std::mutex must not be held
        // across a suspension, since the coroutine may resume on another thread. Recording before
        // replying also means that a client which has seen the reply finds its request in
        // requests().
        std::lock_guard lock(requests->mu);
        requests->bodies.push_back(std::move(body));
    }
    static const std::vector<MockTurn> kNoTurn;
    const auto& turns = script->turns;
    // The empty check keeps size() - 1 from wrapping. With two turns, index 5 becomes min(5, 1) =
    // 1, the last turn; with none, the reply is just the head, the final event and the end marker.
    const auto& turn = turns.empty() ? kNoTurn : turns[std::min(index, turns.size() - 1)];
    // The loop keeps the returned vector alive until it ends, so each buffer stays valid while its
    // write is suspended.
    for (const std::string& piece : reply_pieces(turn, request_bytes)) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// One instance per accept loop, shared by its connection tasks to hand out turn numbers.
struct Counter {
    std::mutex mu;
    std::size_t next = 0;
};

// The turn number is taken before anything is read, so a connection that sends nothing or is
// dropped for its size still uses up a turn. Numbers follow the order in which the tasks get to
// the lock.
Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const MockScript> script,
                            std::shared_ptr<RecordedRequests> requests, std::shared_ptr<Counter> counter) {
    std::size_t index = 0;
    {
        std::lock_guard lock(counter->mu);
        index = counter->next++;
    }
    // An exception ends this connection alone; the accept loop and the other connections carry on.
    try {
        co_await serve_one(std::move(socket), std::move(script), std::move(requests), index);
    } catch (const std::exception&) {
    }
}

// Waits for the listener to become readable and then accepts by hand, so that the socket is made
// through accept_cloexec. It runs until shutdown or a listener error.
Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const MockScript> script,
                       ralo_runtime::WatchReceiver<bool> shutdown, std::shared_ptr<RecordedRequests> requests) {
    using namespace asio::experimental::awaitable_operators;
    auto counter = std::make_shared<Counter>();
    for (;;) {
        boost::system::error_code ec;
        auto ready = acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        auto stop = shutdown.changed();
        // The first of the two waits to finish cancels the other. Index 1 is the shutdown side,
        // and any wake-up there ends the loop without a look at the value.
        auto result = co_await (std::move(ready) || std::move(stop));
        if (result.index() == 1) break;
        if (ec) break;
        tcp::socket socket = ralo_runtime::accept_cloexec(*acceptor, ec);
        // The pending connection can vanish between the wait and the accept; that is no fault of
        // the listener, so the loop waits again.
        if (ec == boost::system::errc::operation_would_block || ec == boost::system::errc::connection_aborted) continue;
        if (ec) break;
        ralo_runtime::spawn(serve_connection(std::move(socket), script, requests, counter));
    }
    boost::system::error_code ignored;
    // Closes the listener only. Accepted sockets belong to their own tasks, which go on to finish
    // their replies.
    acceptor->close(ignored);
}

// The bytes of every string in the value the reader stands at; an
// "image_url" member is skipped whole.
std::uint64_t text_bytes_of_value(ralo_runtime::json::PullReader& reader, std::string& scratch) {
    using ralo_runtime::json::ValueKind;
    std::uint64_t bytes = 0;
    switch (reader.peek_kind()) {
    case ValueKind::String:
        return reader.string(scratch).size();
    case ValueKind::Array:
        reader.begin_array();
        while (reader.next_element()) bytes += text_bytes_of_value(reader, scratch);
        return bytes;
    case ValueKind::Object:
        reader.begin_object();
        while (const auto key = reader.next_key(scratch)) {
            // The key is compared before the nested call, because that call is given the same
            // scratch string and may overwrite it.
            if (*key == "image_url") {
                reader.skip();
            } else {
                bytes += text_bytes_of_value(reader, scratch);
            }
        }
        return bytes;
    default:
        // Numbers, booleans and null add nothing but still have to be consumed, or the reader
        // would not move on to the next member.
        reader.skip();
        return 0;
    }
}

}  // namespace

// Rounds up without adding to bytes first, so it cannot overflow: 0 gives 0, 1 gives 1, 8 gives 2
// and 9 gives 3.
std::uint64_t tokens_of_bytes(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

std::uint64_t request_text_bytes(std::string_view body) {
    // An error anywhere in the body discards the count so far and yields 0, not a partial sum.
    try {
        ralo_runtime::json::PullReader reader(body);
        if (reader.peek_kind() != ralo_runtime::json::ValueKind::Object) return 0;
        std::string scratch;
        std::uint64_t bytes = 0;
        reader.begin_object();
        while (const auto key = reader.next_key(scratch)) {
            if (*key == "messages" || *key == "tools") {
                bytes += text_bytes_of_value(reader, scratch);
            } else {
                reader.skip();
            }
        }
        reader.finish();
        return bytes;
    } catch (const std::exception&) {
        return 0;  // not JSON: answered all the same
    }
}

std::vector<std::string> split_into_chunks(std::string_view text, std::size_t parts) {
    if (text.empty()) return {std::string()};
    // Byte offsets of each scalar value; invalid bytes count one each.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        const std::size_t len = ralo_runtime::json::utf8_sequence_length(text, i);
        // An invalid byte reports length 0; stepping by 1 keeps the loop moving.
        i += len == 0 ? 1 : len;
    }
    const std::size_t n = starts.size();
    const std::size_t p = parts == 0 ? 1 : parts;
    // Rounded up, so there may be fewer chunks than parts. Ten characters in 4 parts give size 3
    // and chunks of 3, 3, 3 and 1; five give size 2 and chunks of 2, 2 and 1. It is at least 1
    // because empty text has returned already, so the loop below advances.
    const std::size_t size = (n + p - 1) / p;
    std::vector<std::string> out;
    for (std::size_t c = 0; c < n; c += size) {
        const std::size_t from = starts[c];
        const std::size_t to = c + size < n ? starts[c + size] : text.size();
        out.emplace_back(text.substr(from, to - from));
    }
    return out;
}

// Walks the turn once, emitting events in script order while adding up the reply's bytes, then
// closes with an event that has an empty delta and carries the finish reason and usage.
std::vector<std::string> reply_pieces(const std::vector<MockTurn>& turn, std::uint64_t request_bytes) {
    std::vector<std::string> out;
    out.emplace_back(kReplyHead);
    std::uint64_t calls = 0;
    bool tool_call_seen = false;
    std::uint64_t reply_bytes = 0;
    std::optional<MockCacheUsage> cache;
    for (const MockTurn& piece : turn) {
        if (const auto* asked = std::get_if<MockCacheUsage>(&piece)) {
            // Produces no event of its own, and its place in the turn does not matter; if a turn
            // has several, the last one counts.
            cache = *asked;
        } else if (const auto* text = std::get_if<std::string>(&piece)) {
            reply_bytes += text->size();
            for (auto& part : split_into_chunks(*text, 4)) {
                Json delta = Json::object();
                delta["content"] = std::move(part);
                out.push_back(event_text(chunk(std::move(delta))));
            }
        } else {
            const auto& call = std::get<MockToolCall>(piece);
            tool_call_seen = true;
            Json function = Json::object();
            function["name"] = call.name;
            // The arguments travel as a string holding JSON text, not as a nested object. Their
            // size is added before the string is moved away.
            std::string arguments = ralo_runtime::json::to_compact(call.arguments);
            reply_bytes += call.name.size() + arguments.size();
            function["arguments"] = std::move(arguments);
            Json entry = Json::object();
            // Numbers the tool calls alone, from 0; text pieces between them do not advance it.
            entry["index"] = calls;
            entry["id"] = call.id;
            entry["type"] = "function";
            entry["function"] = std::move(function);
            Json delta = Json::object();
            delta["tool_calls"] = Json::array({std::move(entry)});
            out.push_back(event_text(chunk(std::move(delta))));
            ++calls;
        }
    }
    Json last = chunk(Json::object());
    // One tool call anywhere in the turn decides the reason, even when text follows it.
    last["choices"][0]["finish_reason"] = tool_call_seen ? "tool_calls" : "stop";
    const std::uint64_t prompt = tokens_of_bytes(request_bytes);
    const std::uint64_t completion = tokens_of_bytes(reply_bytes);
    Json usage = Json::object();
    usage["prompt_tokens"] = prompt;
    if (cache) {
        // What the cache served or took is part of the prompt, as a service counts it.
        const std::uint64_t read = std::min(cache->read, prompt);
        // The read share is taken first and the write share gets what is left. With a prompt of
        // 100, read 80 and write 50, the reply reports 80 and 20. Since read is at most prompt,
        // the subtraction cannot wrap.
        const std::uint64_t write = std::min(cache->write, prompt - read);
        usage["prompt_tokens_details"] = Json::object({{"cached_tokens", read}, {"cache_write_tokens", write}});
    }
    usage["completion_tokens"] = completion;
    usage["total_tokens"] = prompt + completion;
    last["usage"] = std::move(usage);
    out.push_back(event_text(last));
    out.emplace_back(kDone);
    return out;
}

Json catalog(std::uint16_t port) {
    Json compat = Json::object();
    compat["supportsUsageInStreaming"] = false;
    compat["supportsDeveloperRole"] = false;
    compat["supportsReasoningEffort"] = false;
    Json model = Json::object();
    model["id"] = "mock-1";
    model["name"] = "Mock 1";
    model["contextWindow"] = 128000;
    model["maxTokens"] = 4096;
    Json mock = Json::object();
    mock["name"] = "Mock";
    // MockProvider::base_url builds the same text, so the two must change together.
    mock["baseUrl"] = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    mock["api"] = "openai-completions";
    mock["apiKey"] = "stub-val";
    mock["compat"] = std::move(compat);
    mock["models"] = Json::array({std::move(model)});
    Json providers = Json::object();
    providers["mock"] = std::move(mock);
    Json doc = Json::object();
    doc["providers"] = std::move(providers);
    return doc;
}

Task<MockProvider> MockProvider::start(std::filesystem::path directory, MockScript script) {
    // A NUL byte would cut the path short at the system calls, which would
    // create the part before it.
    ralo_runtime::refuse_nul(directory.native());
    std::error_code fec;
    std::filesystem::create_directories(directory, fec);
    if (fec) throw ralo_runtime::os_error(fec.value(), "create directory " + directory.string());

    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    // Port 0 lets the system pick a free port, which is why the real one is read back from
    // local_endpoint below.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    ralo_runtime::open_cloexec(*acceptor, endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is checked.
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // Callers show the innermost message: the system's own text and number.
    if (ec) throw ralo_runtime::os_error(ec.value(), "bind 127.0.0.1");
    const auto local = acceptor->local_endpoint(ec);
    if (ec) throw ralo_runtime::os_error(ec.value(), "read the listener's address");

    auto requests = std::make_shared<RecordedRequests>();
    auto [sender, receiver] = ralo_runtime::watch_channel<bool>(false);
    ralo_runtime::spawn(accept_loop(acceptor, std::make_shared<const MockScript>(std::move(script)),
                                    std::move(receiver), requests));

    // A failed catalog write drops the record, which stops the accept loop.
    MockProvider provider(std::move(directory), std::move(requests), std::move(sender), local.port());
    provider.write_catalog();
    co_return provider;
}

MockProvider::MockProvider(MockProvider&& other) noexcept
    : directory_(std::move(other.directory_)), requests_(std::move(other.requests_)),
      shutdown_(std::move(other.shutdown_)), port_(other.port_) {
    // Moving from an optional leaves it engaged. Without the reset, the destructor of the
    // moved-from object would still try to signal through its sender, when the server now belongs
    // to the new object.
    other.shutdown_.reset();
}

MockProvider& MockProvider::operator=(MockProvider&& other) noexcept {
    if (this != &other) {
        // The server held so far must be told to stop before its sender is overwritten. The self
        // check above keeps a self-move from stopping its own server.
        signal_shutdown();
        directory_ = std::move(other.directory_);
        requests_ = std::move(other.requests_);
        shutdown_ = std::move(other.shutdown_);
        other.shutdown_.reset();
        port_ = other.port_;
    }
    return *this;
}

MockProvider::~MockProvider() { signal_shutdown(); }

// Called by the destructor and by move assignment. The reset makes a second call do nothing, and
// exceptions are swallowed because one leaving a noexcept function would terminate the program.
void MockProvider::signal_shutdown() noexcept {
    if (!shutdown_) return;
    try {
        shutdown_->send(true);
    } catch (...) {
    }
    shutdown_.reset();
}

// The document depends only on the port, so a repeated call restores the same content.
void MockProvider::write_catalog() const {
    // A scratch catalog: readers must never see it half-written, but it
    // need not survive a crash, so it is renamed into place without syncs.
    ralo_runtime::write_file_atomic(catalog_path(), ralo_runtime::json::to_pretty(catalog(port_)), 0644,
                                    ralo_runtime::Durability::RenameOnly);
}

std::vector<Json> MockProvider::requests() const {
    // A moved-from provider has no record any more.
    if (!requests_) return {};
    std::vector<std::string> bodies;
    {
        std::lock_guard lock(requests_->mu);
        // Copied under the lock and parsed outside it, so connection tasks waiting to record a
        // body are not held up by the parsing. Bodies that fail to parse are left out, so
        // positions in the result need not match turn numbers.
        bodies = requests_->bodies;
    }
    ralo_runtime::json::ParseOptions options;
    options.positions = false;
    std::vector<Json> out;
    out.reserve(bodies.size());
    for (const std::string& body : bodies) {
        try {
            out.push_back(ralo_runtime::json::parse_document(body, options).take());
        } catch (const std::exception&) {
            // Not JSON: answered all the same, not recorded.
        }
    }
    return out;
}

std::string MockProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

}  // namespace ralo_sdk::mock
