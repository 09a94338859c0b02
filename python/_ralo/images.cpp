#include "images.hpp"

#include "py_json.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_sdk/protocol.hpp"

#include <optional>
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
    if (auto fault = images_fault(out)) {
        raise_text(PyExc_ValueError, "invalid images: " + *fault);
        return false;
    }
    return true;
}

std::optional<std::string> images_fault(const std::vector<ralo_sdk::session::ImageInput>& images) {
    // Checked at the call so a message with an image no service can read
    // is refused there, not by the service once the run has begun.
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (auto fault = ralo_sdk::session::image_input_fault(images[i])) {
            return "image " + std::to_string(i + 1) + ": " + *fault;
        }
    }
    return std::nullopt;
}

std::optional<std::string> command_images_fault(const ralo_sdk::protocol::Command& command) {
    using C = ralo_sdk::protocol::Command;
    if (const auto* c = std::get_if<C::Prompt>(&command.value)) return images_fault(c->images);
    if (const auto* c = std::get_if<C::Steer>(&command.value)) return images_fault(c->images);
    if (const auto* c = std::get_if<C::FollowUp>(&command.value)) return images_fault(c->images);
    return std::nullopt;
}

}  // namespace ralo_py
