// What an MCP server answers over HTTP, on any bytes: the input, cut at NUL
// bytes, gives the answers to the client's requests in turn (handshake,
// initialized notification, a paged listing, a request). The first byte of
// each answer picks its form: bit 0 an event stream instead of JSON, bit 1
// chunked instead of a length, bit 2 status 202 instead of 200, bit 3 a
// session id. Each step ends with a result or an Error, never a crash or a
// hang.

#include "mcp_conversation.hpp"

#include "ralo_mcp/client.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ralo_mcp::client::Session;
using ralo_test::Reply;

// The answers of the current input, handed out in order; past the last the
// server answers 404.
struct Answers {
    std::mutex lock;
    std::vector<std::string> pieces;
    std::size_t next = 0;

    void reset(std::string_view text) {
        const std::lock_guard guard(lock);
        pieces.clear();
        next = 0;
        std::size_t start = 0;
        for (;;) {
            const std::size_t cut = text.find('\0', start);
            pieces.emplace_back(text.substr(start, cut - start));
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
    }

    Reply answer() {
        const std::lock_guard guard(lock);
        if (next >= pieces.size()) return Reply::text(404, "no more answers");
        const std::string& piece = pieces[next++];
        const unsigned form = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]);
        const std::string body = piece.empty() ? std::string() : piece.substr(1);
        Reply reply((form & 4) != 0 ? 202 : 200);
        reply.header("content-type", (form & 1) != 0 ? "text/event-stream" : "application/json");
        if ((form & 8) != 0) reply.header("mcp-session-id", "fuzz-session");
        if ((form & 2) != 0) {
            reply.chunked();
            // Cut the body where a parser would rather not see a cut.
            const std::size_t half = body.size() / 2;
            reply.chunk(body.substr(0, half)).chunk(body.substr(half));
        } else {
            reply.chunk(body);
        }
        return reply;
    }
};

struct Server {
    Answers answers;
    ralo_test::LoopbackServer loopback;
    Server() {
        loopback.set_handler([this](const ralo_test::RecordedRequest&) { return answers.answer(); });
    }
};

Server& server() {
    static Server s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& s = server();
    s.answers.reset(std::string_view(reinterpret_cast<const char*>(data), size));
    ralo_mcp::client::HttpSettings settings;
    settings.endpoint = s.loopback.url("/mcp");
    Session session(ralo_mcp::client::http_transport(std::move(settings)));
    // Every answer has an end, so every step ends; the bound turns a fault
    // that waits anyway into a finding.
    auto conversation = mcp_conversation::converse(&session);
    const bool done =
        ralo_runtime::block_on(ralo_runtime::with_timeout(std::chrono::seconds(5), std::move(conversation)));
    if (!done) std::abort();
    return 0;
}
