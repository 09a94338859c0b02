#pragma once

#include "py_common.hpp"

#include "ralo_sdk/session.hpp"

#include <vector>

namespace ralo_py {

// The "images" argument of a prompt: converted to JSON (its errors pass
// unchanged), then read as a list of image records; a reading error raises
// ValueError "invalid images: {reader's text}"; an image whose data is not
// base64 or whose type is not an image type raises ValueError "invalid
// images: image {n}: {why}".
bool read_images(PyObject* value, std::vector<ralo_sdk::session::ImageInput>& out);

}  // namespace ralo_py
