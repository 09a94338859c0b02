#pragma once

#include "py_common.hpp"

#include "ralo_sdk/session.hpp"

namespace ralo_py {

// A new EventStream object around one subscriber. Null with the error set.
PyObject* new_event_stream(ralo_sdk::session::EventStream stream);

}  // namespace ralo_py
