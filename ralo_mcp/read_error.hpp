#pragma once

// Reader messages of the MCP files without the string values they quote:
// a string found where another kind was expected may be a token or a
// header value.

#include "ralo_runtime/json/error.hpp"

namespace ralo_mcp {

// The same error whose "invalid type: string \"...\"" names only the kind.
ralo_runtime::json::ReadError without_string_values(const ralo_runtime::json::ReadError& e);

}  // namespace ralo_mcp
