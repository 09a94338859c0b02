#pragma once

// Environment references ("${NAME}") in an MCP server's settings.

#include <optional>
#include <string>
#include <string_view>

namespace ralo_mcp::manager {

// The variable's value; none when it is unset or not UTF-8.
std::optional<std::string> env_value(const std::string& name);

// Replaces each "${NAME}" with the variable's value (nothing when it is unset
// or not UTF-8); an unterminated "${" stays as written; inserted values are
// not scanned again.
std::string expand_env(std::string_view text);

}  // namespace ralo_mcp::manager
