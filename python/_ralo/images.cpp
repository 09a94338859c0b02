#include "images.hpp"

#include "py_json.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_sdk/protocol.hpp"

#include <string>
#include <variant>

namespace ralo_py {

bool read_images(PyObject* value, std::vector<ralo_sdk::session::ImageInput>& out) {
    auto json = py_to_json(value);
    if (!json) return false;
    // Images follow the protocol's rules for a message command's "images",
    // so they are read by the command reader itself.
    Json command = Json::object();
    command["type"] = "steer";
    command["message"] = "";
    command["images"] = std::move(*json);
    try {
        auto read = ralo_sdk::protocol::Command::read(command);
        out = std::move(std::get<ralo_sdk::protocol::Command::Steer>(read.value).images);
    } catch (const ralo_runtime::json::ReadError& e) {
        raise_text(PyExc_ValueError, "invalid images: " + e.text());
        return false;
    }
    // Checked here so a prompt with an image no service can read is
    // refused at the call, not by the service once the run has begun.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (auto fault = ralo_sdk::session::image_input_fault(out[i])) {
            raise_text(PyExc_ValueError, "invalid images: image " + std::to_string(i + 1) + ": " + *fault);
            return false;
        }
    }
    return true;
}

}  // namespace ralo_py
