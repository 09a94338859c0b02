#pragma once

#include "py_common.hpp"

#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/session.hpp"

#include <optional>
#include <string>

#include <vector>

namespace ralo_py {

// The "images" argument of a prompt: converted to JSON (its errors pass
// unchanged), then read as a list of image records; a reading error raises
// ValueError "invalid images: {reader's text}"; an image whose data is not
// base64 or whose type is not an image type raises ValueError "invalid
// images: image {n}: {why}".
bool read_images(PyObject* value, std::vector<ralo_sdk::session::ImageInput>& out);

// "image {n}: {why}" for the first image of a list that no service could
// read, or nothing.
std::optional<std::string> images_fault(const std::vector<ralo_sdk::session::ImageInput>& images);

// The same for the images of a message command ("prompt", "steer",
// "follow_up"); other commands carry none.
std::optional<std::string> command_images_fault(const ralo_sdk::protocol::Command& command);

}  // namespace ralo_py
