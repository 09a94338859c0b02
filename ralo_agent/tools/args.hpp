#pragma once

// Reading tool-call arguments leniently: a key that is missing or holds
// another JSON type takes the caller's default.

#include "ralo_runtime/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_agent::tools::args {

using Json = ralo_runtime::json::Value;

// A JSON number as a count: through a double, the fraction dropped, negative
// values and NaN giving 0, values beyond the range its maximum. None for any
// other JSON type.
std::optional<std::uint64_t> count(const Json& value);

// The member `key` of `args` when `args` is an object holding it, else null.
const Json& member(const Json& args, std::string_view key);

std::string string_or(const Json& args, std::string_view key, std::string_view fallback);
std::optional<std::string> string_of(const Json& args, std::string_view key);
bool bool_or(const Json& args, std::string_view key, bool fallback);
std::uint64_t count_or(const Json& args, std::string_view key, std::uint64_t fallback);

}  // namespace ralo_agent::tools::args
