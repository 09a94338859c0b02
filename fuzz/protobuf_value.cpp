// The protobuf Value decoder and the argument bridge: any bytes decode or
// fail with a DecodeError; a decoded Value converts to JSON and back to a
// Value that encodes and decodes to the same JSON; decode_arguments never
// fails.

#include "ralo_ai/api/cursor.hpp"

#include "ralo_runtime/json/write.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace pb = ralo_ai::api::protobuf;
namespace cursor = ralo_ai::api::cursor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const pb::Value v = pb::decode_value(bytes);
        const auto json = cursor::proto_to_json(v);
        const auto again = cursor::proto_to_json(pb::decode_value(pb::encode(cursor::json_to_proto(json))));
        if (ralo_runtime::json::to_compact(json) != ralo_runtime::json::to_compact(again)) std::abort();
    } catch (const pb::DecodeError&) {
    }
    std::map<std::string, std::string> args;
    args["a"] = std::string(bytes);
    const auto decoded = cursor::decode_arguments(args);
    if (!decoded.is_object() || decoded.size() != 1) std::abort();
    return 0;
}
