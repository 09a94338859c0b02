#pragma once

// The builtins that compute plain values (`Math`, `JSON`, `Object`,
// `Array` and the conversions) and the refused ones.

#include "ralo_workflow/interp/interp.hpp"

#include "ralo_runtime/json/value.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_workflow::interp::builtins {

// The options object of an `agent` call.
struct AgentOptions {
    std::optional<std::string> label;
    std::optional<std::string> phase;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<ralo_runtime::json::Value> schema;
    std::optional<std::uint64_t> timeout_ms;
    std::uint32_t retries = 0;

    // Null gives the defaults; anything but an object, or an unknown key,
    // fails.
    static AgentOptions read(const Interp& in, const Value& options, std::uint32_t line, std::uint32_t column);
};

// The summary shown in a finished agent's row: numbers in their display
// text, strings as they are, anything else as compact JSON, cut after 4000
// characters.
std::string summarize(const ralo_runtime::json::Value& value);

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

// `phase` and `log` of a run with a host.
Value call_progress(const Interp& in, Builtin b, const std::vector<Value>& arguments, std::uint32_t line,
                    std::uint32_t column);

// The string methods; never suspend. `in` gives the size limits.
Value string_method(const Interp& in, const std::string& s, std::string_view name, const std::vector<Value>& arguments,
                    std::uint32_t line, std::uint32_t column);

}  // namespace ralo_workflow::interp::builtins
