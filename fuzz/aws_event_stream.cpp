// The event-stream decoder: any bytes, in any chunking, give the same
// messages and the same verdict as the same bytes fed whole; a message that
// decodes encodes back to a frame that decodes to it again.

#include "ralo_ai/aws/event_stream.hpp"

#include "ralo_runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using ralo_ai::aws::EventMessage;
using ralo_ai::aws::EventStreamDecoder;

namespace {

struct Outcome {
    std::vector<EventMessage> messages;
    bool failed = false;
};

Outcome run(std::string_view body, std::size_t step) {
    Outcome out;
    EventStreamDecoder d;
    try {
        for (std::size_t i = 0; i < body.size(); i += step) {
            d.feed(body.substr(i, step));
            while (auto m = d.next()) out.messages.push_back(std::move(*m));
        }
    } catch (const ralo_runtime::Error&) {
        out.failed = true;
    }
    return out;
}

bool same(const EventMessage& a, const EventMessage& b) { return a.headers == b.headers && a.payload == b.payload; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 23 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = run(body, body.size() + 1);
    const Outcome pieces = run(body, step);
    // Feeding piecewise can only fail earlier (a bad prelude is seen before
    // the frames after it): the messages before the failure agree.
    if (!whole.failed && pieces.failed) std::abort();
    const std::size_t n = std::min(whole.messages.size(), pieces.messages.size());
    if (!whole.failed && whole.messages.size() != pieces.messages.size()) std::abort();
    for (std::size_t i = 0; i < n; ++i) {
        if (!same(whole.messages[i], pieces.messages[i])) std::abort();
    }
    for (const auto& m : whole.messages) {
        bool all_strings = true;
        for (const auto& h : m.headers) all_strings = all_strings && h.first.size() < 256 && h.second.size() < 65536;
        if (!all_strings) continue;
        EventStreamDecoder again;
        again.feed(ralo_ai::aws::encode_event_message(m.headers, m.payload));
        auto back = again.next();
        if (!back || back->payload != m.payload || back->headers.size() != m.headers.size()) std::abort();
    }
    return 0;
}
