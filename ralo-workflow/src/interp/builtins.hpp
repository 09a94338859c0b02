#pragma once

// The builtins that compute plain values (`Math`, `JSON`, `Object`,
// `Array` and the conversions) and the refused ones.

#include "ralo_workflow/interp/interp.hpp"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_workflow::interp::builtins {

// Whether the builtin is one of those that drive a run (`agent`,
// `parallel`, `pipeline`, `phase`, `log`).
bool drives_run(Builtin b);

// One call of a builtin that computes a plain value; never suspends.
Value call_plain(const Interp& in, Builtin b, const std::vector<Value>& arguments, std::uint32_t line,
                 std::uint32_t column);

// `Math.min` and `Math.max`: arrays contribute their elements (one level),
// NaN contributions are skipped.
Value fold_numbers(const std::vector<Value>& arguments, double (*combine)(double, double), double start);

// The leading number of a text for `parseInt` (integer only) and
// `parseFloat`; NaN when no digit is read.
double parse_leading_number(std::string_view text, bool integer_only);

// The fields of an object, copied; fails naming the builtin otherwise.
std::vector<value::Entry> object_fields(const Value& v, std::string_view name, std::uint32_t line,
                                        std::uint32_t column);

// The start and end positions of `slice` over `length` elements or
// characters.
std::pair<std::uint64_t, std::uint64_t> slice_bounds(const std::vector<Value>& arguments, std::uint64_t length);

// The string methods; never suspend.
// The string methods; never suspend. `in` gives the size limits.
Value string_method(const Interp& in, const std::string& s, std::string_view name, const std::vector<Value>& arguments,
                    std::uint32_t line, std::uint32_t column);

}  // namespace ralo_workflow::interp::builtins
