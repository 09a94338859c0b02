#pragma once

// Checks a tool call's arguments against the tool's JSON Schema before the
// tool runs. A convenience for the model's sake, never a safety check: tools
// still check their own inputs.

#include "ralo_runtime/json/value.hpp"

#include <optional>
#include <string>

namespace ralo_agent::validate {

// Nothing when the arguments satisfy the schema; otherwise one text,
// "Invalid tool arguments: " and at most five error messages joined by "; ",
// each preceded by the JSON Pointer of the offending value and ": " unless
// it concerns the arguments as a whole. A schema that cannot be compiled
// gives "Invalid tool schema: {why}".
std::optional<std::string> validate_arguments(const ralo_runtime::json::Value& schema,
                                              const ralo_runtime::json::Value& arguments);

// Checks any JSON value against a schema: `schema_fault` when the schema
// cannot be compiled, else `failure` with the first error found (its JSON
// Pointer and ": " first unless it concerns the value as a whole), else
// neither.
struct ValueCheck {
    std::optional<std::string> schema_fault;
    std::optional<std::string> failure;
};
ValueCheck check_value(const ralo_runtime::json::Value& schema, const ralo_runtime::json::Value& value);

}  // namespace ralo_agent::validate
