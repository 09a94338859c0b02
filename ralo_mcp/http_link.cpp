/*
 * Gives the transport its HTTP answers, either from the network or from pieces held in memory.
 * Both kinds come as an `HttpAnswer` whose `next_chunk` closure owns the body, so `read_body` and
 * other readers need not know where the pieces come from.
 */
#include "ralo_mcp/http_link.hpp"

#include <fmt/format.h>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"

namespace ralo_mcp::client {

namespace http_link_detail {

using ralo_runtime::Task;

HttpAnswer answer_of(ralo_runtime::Response response) {
    HttpAnswer answer;
    answer.status = response.status();
    answer.headers = response.headers();
    // Status and headers are copied before this move empties `response`. The shared pointer makes
    // the closure copyable, as std::function requires; copies of the answer therefore read on from
    // one common position.
    auto body = std::make_shared<ralo_runtime::Response>(std::move(response));
    answer.next_chunk = [body] { return body->next_chunk(); };
    return answer;
}

Task<std::optional<HttpAnswer>> send_over_network(ralo_runtime::Request request) {
    auto response = co_await ralo_runtime::http_client().send(std::move(request));
    if (!response) co_return std::nullopt;
    co_return answer_of(std::move(*response));
}

struct HeldBody {
    std::vector<std::string> pieces;
    std::size_t next = 0;
};

Task<std::optional<ralo_runtime::BodyChunk>> next_held_piece(std::shared_ptr<HeldBody> body) {
    // Past the last piece each further call reports the end again, so reading on is harmless.
    if (body->next >= body->pieces.size()) co_return ralo_runtime::BodyChunk{{}, true};
    // Moves the piece out, so a held answer can be read through only once.
    co_return ralo_runtime::BodyChunk{std::move(body->pieces[body->next++]), false};
}

Task<void> wait_on_clock(std::chrono::milliseconds wait) { co_await ralo_runtime::sleep_for(wait); }

}  // namespace http_link_detail

HttpLink network_link() { return HttpLink{http_link_detail::send_over_network, http_link_detail::wait_on_clock}; }

HttpAnswer held_answer(std::uint16_t status, ralo_runtime::Headers headers, std::vector<std::string> body) {
    HttpAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    auto held = std::make_shared<http_link_detail::HeldBody>();
    held->pieces = std::move(body);
    answer.next_chunk = [held] { return http_link_detail::next_held_piece(held); };
    return answer;
}

ralo_runtime::Task<std::optional<std::string>> read_body(HttpAnswer& answer, std::size_t limit) {
    std::string body;
    for (;;) {
        auto chunk = co_await answer.next_chunk();
        if (!chunk) co_return std::nullopt;
        if (chunk->end) co_return body;
        // Checked before appending, so `body` never grows past `limit`; a body of exactly `limit`
        // bytes is accepted.
        if (body.size() + chunk->data.size() > limit) {
            throw ralo_runtime::Error(fmt::format("response body is larger than {} bytes", limit));
        }
        body += chunk->data;
    }
}

}  // namespace ralo_mcp::client
