#pragma once

#include "ralo_runtime/json/value.hpp"

#include <string>
#include <string_view>

namespace ralo_runtime::json {

// Writers never fail: invalid UTF-8 in strings and keys is written as U+FFFD,
// non-finite floats as null. Strings escape the quotation mark, the backslash
// and control characters (\b \f \n \r \t, else \u00xx in lower-case hex);
// every other character is written as UTF-8.

// Compact text, no white space between tokens: {"a":1,"b":[true,null]}
std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);

// Two-space indentation, one member or element per line, ": " after keys,
// "{}" and "[]" for empty containers, no line feed after the last bracket.
std::string to_pretty(const Value& v);
void append_pretty(std::string& out, const Value& v);

// A JSON string literal of `s`, quotes included.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

}  // namespace ralo_runtime::json
