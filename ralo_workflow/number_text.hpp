#pragma once

// Text forms of doubles shared by the lexer's token descriptions and the
// value display text.

#include <string>
#include <string_view>

namespace ralo_workflow::number_text {

// The shortest digits that read back to `x`, laid out positionally: never an
// exponent, no point for an integral value (1e21 gives a 1 and 21 zeros),
// "0." and leading zeros below 1, "-" for a negative value. `x` is finite.
std::string shortest_positional(double x);

// An integral finite `x` below 1e21 in magnitude in its exact decimal digits
// (2^60 gives "1152921504606846976"); "-0" is written "0".
std::string exact_integer(double x);

// The nearest double to an unsigned decimal text (digits, optional point
// and fraction, optional exponent; already checked by the caller). A value
// past the largest double is infinity, one below the smallest is zero.
double decimal_value(std::string_view text);

}  // namespace ralo_workflow::number_text
