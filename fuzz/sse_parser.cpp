// The SSE parser: any bytes, in any chunking, give the same events as the
// same bytes fed whole.

#include "ralo_ai/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using ralo_ai::sse::SseEvent;
using ralo_ai::sse::SseParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk length.
    const std::size_t step = data[0] % 17 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<SseEvent> whole;
    SseParser one;
    one.feed(body, whole);
    one.finish(whole);

    std::vector<SseEvent> pieces;
    SseParser many;
    for (std::size_t i = 0; i < body.size(); i += step) many.feed(body.substr(i, step), pieces);
    many.finish(pieces);
    if (pieces != whole) std::abort();
    return 0;
}
