#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ralo_runtime::json {

// The in-memory JSON value of the whole system: objects keep the order in
// which members were inserted; integers (signed and unsigned 64-bit) and
// floats stay distinct kinds.
using Value = nlohmann::ordered_json;

// Deep equality as the system defines it: objects are equal when they hold
// the same members whatever their order, arrays compare element by element,
// an integer never equals a float (1 != 1.0), signed and unsigned integers
// compare by value, floats compare as doubles (0.0 == -0.0, NaN != NaN).
// Works at any depth.
bool equal(const Value& a, const Value& b) noexcept;

// Gives `object` room for `count` members. An object's members cannot be
// moved (their keys are const), so when an object grows past its capacity
// the library copies every member value, recursively: reserve before adding
// a value that may be deep. This helper itself moves the values.
void reserve_members(Value& object, std::size_t count);

// A copy of `v` made without recursion, so it works at any depth (copying a
// Value directly recurses once per level). Repeated keys are kept.
Value deep_copy(const Value& v);

// Whether objects and arrays nest more than `levels` deep in `v` (a scalar
// is at no level, `{}` at one), counted as the parsers count for their
// depth limit. Works at any depth and stops at the first level too deep.
bool nests_deeper_than(const Value& v, int levels);

// Replaces each object or array of `v` that stands more than `levels` deep
// (counted as for nests_deeper_than) by a copy of `stand_in`, so that `v`
// then nests at most `levels` deep; how many were replaced. Works at any
// depth.
std::size_t cut_deeper_than(Value& v, int levels, const Value& stand_in);

// The text of a float as the writers put it: the shortest digits that read
// back to the same double; positional for magnitudes from 1e-5 up to below
// 1e16 (an integral value keeps ".0" so it stays a float), exponent form
// ("1e-7", "1.5e20") otherwise. Non-finite values have no JSON form; the
// writers put null, this function gives "NaN", "inf" or "-inf".
std::string float_text(double d);
void append_float_text(std::string& out, double d);

}  // namespace ralo_runtime::json
