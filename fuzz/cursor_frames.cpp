// The Cursor response path: Connect envelopes cut from any bytes in any
// chunking agree with the bytes fed whole, and every data payload either
// decodes as a server message or fails with a DecodeError; never anything
// else.

#include "ralo_ai/api/cursor_protocol.hpp"

#include "ralo_runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace cp = ralo_ai::api::cursor_protocol;

namespace {

std::vector<cp::Frame> cut(std::string_view body, std::size_t step, bool& failed) {
    std::vector<cp::Frame> out;
    cp::FrameDecoder d;
    try {
        for (std::size_t i = 0; i < body.size(); i += step) {
            for (auto& f : d.push(body.substr(i, step))) out.push_back(std::move(f));
        }
    } catch (const ralo_runtime::Error&) {
        failed = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 19 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool whole_failed = false;
    bool pieces_failed = false;
    const auto whole = cut(body, body.size() + 1, whole_failed);
    const auto pieces = cut(body, step, pieces_failed);
    if (whole_failed != pieces_failed) std::abort();
    if (!whole_failed) {
        if (whole.size() != pieces.size()) std::abort();
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (whole[i].flags != pieces[i].flags || whole[i].payload != pieces[i].payload) std::abort();
        }
    }
    // The whole input as one payload, and every payload cut from it.
    auto decode = [](std::string_view payload) {
        try {
            (void)cp::decode_server_message(payload);
            (void)cp::decode_default_model_response(payload);
        } catch (const ralo_ai::api::protobuf::DecodeError&) {
        }
    };
    decode(body);
    for (const auto& f : pieces) decode(f.payload);
    return 0;
}
