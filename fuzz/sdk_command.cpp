// The command records a host program sends, on any bytes: a JSON text reads
// as a command or fails with a ReadError; a command that reads names one of
// the known types, and its response envelope writes.

#include "ralo_sdk/protocol.hpp"

#include "ralo_runtime/json/json.hpp"

#include "json_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace rj = ralo_runtime::json;
using ralo_sdk::protocol::Command;
using ralo_sdk::protocol::Response;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = json_input(data, size);
    if (!input) return 0;
    const rj::Value& json = *input;
    Command command;
    try {
        command = Command::read(json);
    } catch (const rj::ReadError& e) {
        if (std::string_view(e.what()).empty()) std::abort();
        return 0;
    }
    const auto& names = Command::type_names();
    if (std::find(names.begin(), names.end(), command.type()) == names.end()) std::abort();
    Response response;
    response.command = std::string(command.type());
    response.data = std::move(json);
    (void)rj::to_compact(std::move(response).to_json());
    return 0;
}
