// What an MCP server answers over HTTP, on any bytes: the input, cut at NUL
// bytes, gives the answers to the client's requests in turn (handshake,
// initialized notification, a paged listing, a request, answers to the
// server's requests, resumed streams, the session's end). The first byte of
// each answer picks its form: bit 0 an event stream instead of JSON, bit 1
// the body in two pieces instead of one, bit 2 status 202 instead of 200,
// bit 3 a session id. Past the last answer the server says 404. Each step
// ends with a result or an Error, never a crash or a hang.
//
// The answers are held in memory in place of the network, and waits before
// a resume take no time, so an input costs parsing, not sockets and threads.

#include "mcp_conversation.hpp"

#include "ralo_mcp/client.hpp"
#include "ralo_mcp/http_link.hpp"

#include "ralo_runtime/http.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ralo_mcp::client::held_answer;
using ralo_mcp::client::HttpAnswer;
using ralo_runtime::Task;

// The answers of one input, in order.
struct Answers {
    std::vector<std::string_view> pieces;
    std::size_t next = 0;

    explicit Answers(std::string_view text) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t cut = text.find('\0', start);
            pieces.push_back(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
    }

    HttpAnswer answer() {
        if (next >= pieces.size()) return held_answer(404, {}, {"no more answers"});
        const std::string_view piece = pieces[next++];
        const unsigned form = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]);
        const std::string_view body = piece.empty() ? piece : piece.substr(1);
        std::vector<std::string> parts;
        if ((form & 2) != 0) {
            // Cut the body where a parser would rather not see a cut.
            const std::size_t half = body.size() / 2;
            parts.emplace_back(body.substr(0, half));
            parts.emplace_back(body.substr(half));
        } else {
            parts.emplace_back(body);
        }
        ralo_runtime::Headers headers;
        headers.push_back({"content-type", (form & 1) != 0 ? "text/event-stream" : "application/json"});
        if ((form & 8) != 0) headers.push_back({"mcp-session-id", "fuzz-session"});
        return held_answer((form & 4) != 0 ? 202 : 200, std::move(headers), std::move(parts));
    }
};

Task<std::optional<HttpAnswer>> answer_next(Answers* answers) { co_return answers->answer(); }

Task<void> no_wait(std::chrono::milliseconds) { co_return; }

Task<void> converse(std::string_view input) {
    Answers answers(input);
    ralo_mcp::client::HttpLink link;
    link.send = [&answers](ralo_runtime::Request) { return answer_next(&answers); };
    link.wait = no_wait;
    ralo_mcp::client::HttpSettings settings;
    settings.endpoint = "http://mcp.invalid/mcp";
    ralo_mcp::client::Session session(ralo_mcp::client::http_transport(std::move(settings), std::move(link)));
    co_await mcp_conversation::converse(&session);
}

}  // namespace

// Each step that fails throws, on a runtime worker thread; after a throw
// the sanitizer sweeps that thread's whole stack of returned frames, which
// took more than half of every input's time. What runs here lives in
// coroutine frames on the heap, where use after free is still caught.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nothing waits on anything outside: every step ends, and a fault that
    // loops for ever shows as libFuzzer's timeout.
    ralo_runtime::block_on(converse(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
