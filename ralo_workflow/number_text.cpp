/*
 * Converts doubles to plain decimal text and decimal text back to doubles, on top of
 * `std::to_chars` and `std::from_chars`. Going out, shortest scientific digits are laid out again
 * without an exponent, or an integral value is printed in full. Coming in, a literal outside the
 * double range is settled by its decimal magnitude. The functions share no state and do not call
 * each other.
 */
#include "ralo_workflow/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace ralo_workflow::number_text {

std::string shortest_positional(double x) {
    // Scientific form of the shortest round-trip digits: "d.ddde+XX".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Returning a fresh "0" drops any '-' already put in `out`, so negative zero prints as "0".
    if (digits == "0") return "0";
    // The value is 0.d1d2... x 10^(exponent + 1).
    const long point = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    // 0.00015 is 1.5e-04: digits "15" and `point` -3, so three zeros go between "0." and the
    // digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1500 is 1.5e+03: digits "15", `point` 4 and `n` 2, so two zeros are appended.
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // 12.5 is 1.25e+01: digits "125" and `point` 2, which splits them into "12" and "5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

double decimal_value(std::string_view text) {
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow and underflow give this same code and leave `value` untouched, so the text itself
    // must tell them apart.
    if (res.ec != std::errc::result_out_of_range) return value;
    // Out of range: decide by the decimal magnitude, first significant digit
    // relative to the point, plus the exponent.
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long magnitude = 0;
    bool seen_point = false, significant = false;
    long long int_digits = 0, leading_fraction_zeros = 0;
    for (char c : mantissa) {
        if (c == '.') { seen_point = true; continue; }
        if (!significant && c == '0') {
            if (seen_point) ++leading_fraction_zeros;
            continue;
        }
        significant = true;
        if (!seen_point) ++int_digits;
    }
    if (!significant) return 0;
    // "123.4" gives 3 and "0.005" gives -2, the power of ten when the value is written as
    // 0.d1d2...
    magnitude = int_digits > 0 ? int_digits : -leading_fraction_zeros;
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Digits stop counting once the exponent reaches a billion, which keeps the sum within
            // `long long`.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // "1e400" gives 1 + 400, so infinity; "0.001e-400" gives -2 - 400, so zero.
    return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::string exact_integer(double x) {
    // This also holds for -0.0, which would otherwise keep its sign.
    if (x == 0) return "0";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);
    return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace ralo_workflow::number_text
