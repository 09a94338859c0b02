#pragma once

// How the streamable-HTTP transport reaches its server: a request to the
// head of its answer, the answer's body piece by piece, and the waits before
// a stream is resumed. The network link speaks HTTP; answers held in memory
// can take its place, so that everything the transport makes of a server's
// answers runs without a socket (the reply fuzz target does that).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_mcp/client.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::client {

// One HTTP answer whose head has arrived.
struct HttpAnswer {
    std::uint16_t status = 0;
    ralo_runtime::Headers headers;  // in the order received
    // The next piece of the body, or its end; nullopt when the read was
    // cancelled. Throws Error when reading fails. Dropping the answer before
    // the end stops the transfer.
    std::function<ralo_runtime::Task<std::optional<ralo_runtime::BodyChunk>>()> next_chunk;

    std::optional<std::string_view> header(std::string_view name) const {
        return ralo_runtime::find_header(headers, name);
    }
};

struct HttpLink {
    // Sends a request and gives its answer's head; nullopt when cancelled.
    // Throws Error when the request cannot be sent or no answer arrives.
    std::function<ralo_runtime::Task<std::optional<HttpAnswer>>(ralo_runtime::Request)> send;
    // The pause before a stream is resumed.
    std::function<ralo_runtime::Task<void>(std::chrono::milliseconds)> wait;
};

// Requests over the process-wide HTTP client, waits on the runtime's clock.
HttpLink network_link();

// An answer held in memory whose body comes in the given pieces.
HttpAnswer held_answer(std::uint16_t status, ralo_runtime::Headers headers, std::vector<std::string> body);

// The rest of `answer`'s body; nullopt when cancelled. Throws Error when
// reading fails or the body grows beyond `limit` bytes.
ralo_runtime::Task<std::optional<std::string>> read_body(HttpAnswer& answer, std::size_t limit);

// The streamable-HTTP transport over `link` (http_transport uses
// network_link()).
std::unique_ptr<Transport> http_transport(HttpSettings settings, HttpLink link);

}  // namespace ralo_mcp::client
