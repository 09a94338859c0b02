/*
 * Compares JSON values by content and turns doubles into text. The comparison settles integers
 * first, whatever their signedness, then requires equal types and descends into arrays and
 * objects. The float text is built from the shortest digits that read back as the same double,
 * laid out either as a plain decimal or with an exponent, depending on the magnitude.
 */
#include "ralo_runtime/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ralo_runtime::json {
namespace {

bool equal_integers(const Value& a, const Value& b) noexcept {
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get_ref<const Value::number_unsigned_t&>() == b.get_ref<const Value::number_unsigned_t&>();
    if (!au && !bu) return a.get_ref<const Value::number_integer_t&>() == b.get_ref<const Value::number_integer_t&>();
    const Value& u = au ? a : b;
    const Value& s = au ? b : a;
    const auto sv = s.get_ref<const Value::number_integer_t&>();
    // The sign test must come before the cast: -1 cast to unsigned would equal
    // 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get_ref<const Value::number_unsigned_t&>();
}

}  // namespace

bool equal(const Value& a, const Value& b) noexcept {
    using T = Value::value_t;
    const bool ai = a.is_number_integer(), bi = b.is_number_integer();
    // An integer equals only another integer, so 1 and 1.0 differ here.
    if (ai || bi) return ai && bi && equal_integers(a, b);
    if (a.type() != b.type()) {
        // discarded and null are both "null" for our purposes
        return a.is_null() && b.is_null();
    }
    switch (a.type()) {
        case T::null:
        case T::discarded:
            return true;
        case T::boolean:
            return a.get<bool>() == b.get<bool>();
        case T::number_float:
            // Plain double comparison: NaN is unequal to itself, and -0.0 equals 0.0.
            return a.get_ref<const Value::number_float_t&>() == b.get_ref<const Value::number_float_t&>();
        case T::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case T::binary:
            return a.get_binary() == b.get_binary();
        case T::array: {
            const auto& x = a.get_ref<const Value::array_t&>();
            const auto& y = b.get_ref<const Value::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i])) return false;
            }
            return true;
        }
        case T::object: {
            const auto& x = a.get_ref<const Value::object_t&>();
            const auto& y = b.get_ref<const Value::object_t&>();
            if (x.size() != y.size()) return false;
            // With equal sizes it is enough to find each key of x in y, so the order of members
            // plays no part.
            for (const auto& [key, value] : x) {
                const auto it = y.find(key);
                if (it == y.end() || !equal(value, it->second)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

void append_float_text(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // The sign is written first and then dropped, so the rest handles positive values only;
    // negative zero comes out as "-0.0".
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // value = 0.d1d2...dn x 10^E
    const int e = exp10 + 1;
    const int n = static_cast<int>(digits.size());
    if (e > 0 && e <= 16) {
        // All digits lie before the point, so zeros fill the gap: 1200 has digits 12 and e = 4,
        // giving "1200.0". The ".0" keeps the text recognisable as a float.
        if (n <= e) {
            out += digits;
            out.append(static_cast<std::size_t>(e - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(e));
            out += '.';
            out.append(digits, static_cast<std::size_t>(e));
        }
    } else if (e > -5 && e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        out += digits;
    } else {
        // The exponent returns to the form with one digit before the point, hence e - 1: 1e16 has
        // e = 17 and is written "1e16", whereas 1e15 still prints as a plain decimal.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(e - 1);
    }
}

std::string float_text(double d) {
    std::string s;
    append_float_text(s, d);
    return s;
}

}  // namespace ralo_runtime::json
