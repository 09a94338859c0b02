#pragma once

// The module's three classes, each built once per process on first use.
// Null with the error set when a class cannot be built.

#include "py_common.hpp"

namespace ralo_py {

PyObject* session_type();
PyObject* event_stream_type();
PyObject* mock_provider_type();

}  // namespace ralo_py
