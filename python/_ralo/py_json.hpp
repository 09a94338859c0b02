#pragma once

// Python values to JSON and back. Object keys keep their order both ways.

#include "py_common.hpp"

#include "ralo_runtime/json/value.hpp"

#include <optional>

namespace ralo_py {

using Json = ralo_runtime::json::Value;

// Containers nested deeper than this are refused, the same bound the JSON
// reader puts on text.
inline constexpr int kMaxConvertDepth = 127;

// The JSON form of `value`, or none with a Python exception set: TypeError
// for what has no JSON form, ValueError for a container that contains
// itself or nests deeper than kMaxConvertDepth, and whatever the value's own
// iteration or string encoding raised.
std::optional<Json> py_to_json(PyObject* value);

// New dicts, lists, strings, numbers, booleans and None for `value`, at any
// depth (no recursion). Null with the error set when the interpreter cannot
// build an object.
PyObject* json_to_py(const Json& value);

}  // namespace ralo_py
