/*
 * Converts a Python value into a list of image inputs by way of JSON, so that shape and field
 * checks are done by the JSON reader and its errors come out as Python exceptions.
 */
#include "images.hpp"

#include "py_json.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/read.hpp"

namespace ralo_py {
namespace {

using ralo_sdk::session::ImageInput;

// An image is an object ("type" defaults to "image") or an array of the
// three fields in order.
const ralo_runtime::json::Field<ImageInput> kImageFields[] = {
    {"type", ralo_runtime::json::Defaulted, ralo_runtime::json::bind<&ImageInput::type>},
    {"data", ralo_runtime::json::Required, ralo_runtime::json::bind<&ImageInput::data>},
    {"mimeType", ralo_runtime::json::Required, ralo_runtime::json::bind<&ImageInput::mime_type>},
};

// The type is set before the fields are read, so an object without "type" keeps "image".
ImageInput read_image(const ralo_runtime::json::Node& node) {
    ImageInput image;
    image.type = "image";
    if (node.is_array()) {
        ralo_runtime::json::read_sequence_fields(node, 0, image, kImageFields, "struct ImageInput");
    } else {
        ralo_runtime::json::read_fields(node, image, kImageFields, "struct ImageInput");
    }
    return image;
}

}  // namespace

// Appends to `out` as it goes and does not undo this on failure: if the third image is bad, the
// first two are already in `out`. Callers should use the list only when the result is true.
bool read_images(PyObject* value, std::vector<ImageInput>& out) {
    auto json = py_to_json(value);
    if (!json) return false;
    try {
        const ralo_runtime::json::Node root(*json);
        if (!root.is_array()) root.fail_type("a sequence");
        root.for_each_element([&](std::size_t, const ralo_runtime::json::Node& e) {
            if (!e.is_array() && !e.is_object()) e.fail_type("struct ImageInput");
            out.push_back(read_image(e));
        });
    } catch (const ralo_runtime::json::ReadError& e) {
        // The reader's C++ exception must not pass into Python, so it becomes a `ValueError` here.
        PyErr_Format(PyExc_ValueError, "invalid images: %s", e.text().c_str());
        return false;
    }
    return true;
}

}  // namespace ralo_py
