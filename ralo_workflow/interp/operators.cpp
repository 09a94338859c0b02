/*
 * Evaluates a running script's operators, property reads and index reads. `binary` turns its
 * operands into numbers through `to_number`, except that `+` converts through the stricter
 * `add_operand` once it knows neither side is a string. `member` resolves names on namespaces
 * through `namespace_member` and otherwise reads a length or an object field, while `index` reads
 * characters, array items and fields. Both throw `RunError` with the script position for a read
 * that makes no sense, whereas `binary` has no position to report and lets an unusable operand
 * become NaN. Array contents are shared, so they are read under the array's own lock.
 */
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_workflow/interp/interp.hpp"
#include "ralo_workflow/number_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace ralo_workflow::interp {

using value::Kind;

// Matches on namespace and name together, so `keys` is found under `Object` but gives nothing
// under `Math`. `member` turns the empty result into an error, so a builtin missing from this
// table can't be reached through it.
std::optional<Builtin> namespace_member(Namespace ns, std::string_view name) {
    struct Member {
        Namespace ns;
        std::string_view name;
        Builtin builtin;
    };
    static constexpr Member members[] = {
        {Namespace::Math, "min", Builtin::MathMin},       {Namespace::Math, "max", Builtin::MathMax},
        {Namespace::Math, "floor", Builtin::MathFloor},   {Namespace::Math, "ceil", Builtin::MathCeil},
        {Namespace::Math, "abs", Builtin::MathAbs},       {Namespace::Math, "round", Builtin::MathRound},
        {Namespace::Math, "random", Builtin::MathRandom}, {Namespace::Json, "stringify", Builtin::JsonStringify},
        {Namespace::Json, "parse", Builtin::JsonParse},   {Namespace::Object, "keys", Builtin::ObjectKeys},
        {Namespace::Object, "values", Builtin::ObjectValues}, {Namespace::Object, "entries", Builtin::ObjectEntries},
        {Namespace::Array, "isArray", Builtin::ArrayIsArray}, {Namespace::Date, "now", Builtin::DateNow},
    };
    for (const Member& m : members) {
        if (m.ns == ns && m.name == name) return m.builtin;
    }
    return std::nullopt;
}

// Lets `member` tell a method read without a call from an unknown name, so that the error can show
// the right form. The array size is fixed at 24 and has to change together with the list.
bool is_method_name(std::string_view name) {
    static constexpr std::array<std::string_view, 24> names = {
        "map",     "join",    "push",     "flat",     "find",     "some",       "sort",        "trim",
        "slice",   "every",   "split",    "filter",   "concat",   "padEnd",     "indexOf",     "reverse",
        "replace", "includes", "endsWith", "padStart", "startsWith", "replaceAll", "toLowerCase", "toUpperCase"};
    for (const auto n : names) {
        if (n == name) return true;
    }
    return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (those of the form 10xxxxxx), so "aé",
// three bytes long, gives 2. For well-formed text this is the unit `char_at` counts in, which
// keeps `length` and string indexes in step.
std::uint64_t char_count(std::string_view text) {
    std::uint64_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

namespace {

// The character at position `i` (in Unicode scalar values) of a UTF-8 text.
std::optional<std::string_view> char_at(std::string_view text, std::uint64_t i) {
    // Characters differ in byte length, so the position has to be found by walking from the start;
    // the cost grows with `i`. In "aé", index 1 starts at byte 1 and yields a view of two bytes
    // into the caller's text.
    std::size_t pos = 0;
    for (std::uint64_t n = 0; pos < text.size(); ++n) {
        std::size_t len = ralo_runtime::json::utf8_sequence_length(text, pos);
        // A zero length would leave `pos` where it is and the loop would never end, so such a byte
        // counts as one character.
        if (len == 0) len = 1;
        if (n == i) return text.substr(pos, len);
        pos += len;
    }
    return std::nullopt;
}

// Drops the fraction and clamps at the top, so 2.9 becomes 2. A negative value of -1 or below must
// not get here, because its conversion to an unsigned type is undefined; `index` returns before
// the call for those.
std::uint64_t saturating_index(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // The literal is not representable as a double and rounds to 2^64, the first value that no
    // longer fits. Hence `>=`: casting that value itself would already be undefined.
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Lowers the letters of `a` only, so `b` has to be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A whole text read as a decimal number (see `to_number`); NaN when it is
// not one.
double text_number(std::string_view text) {
    text = ralo_ai::unicode::trim(text);
    bool negative = false;
    // The sign is taken off here and multiplied back in at the end, so the scan below sees digits
    // only. A second sign, as in "+-5", is left in the text and makes the result NaN.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < text.size() && digit(text[i])) ++i, ++int_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && digit(text[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" are numbers, "." is not.
    // Empty or blank text also ends here, so it converts to NaN and not to 0.
    if (int_digits + frac_digits == 0) return std::numeric_limits<double>::quiet_NaN();
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exp_start = j;
        while (j < text.size() && digit(text[j])) ++j;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are NaN.
        if (j == exp_start) return std::numeric_limits<double>::quiet_NaN();
        i = j;
    }
    // Anything left over spoils the whole text: "12px" stops at `i` = 2 of 4 and "0x10" at 1 of 4,
    // and both give NaN.
    if (i != text.size()) return std::numeric_limits<double>::quiet_NaN();
    return sign * number_text::decimal_value(text);
}

// `+`'s number conversion: strings never reach it.
double add_operand(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return 0;
        case Kind::Bool: return v.as_bool() ? 1 : 0;
        case Kind::Number: return v.as_number();
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

// Unlike `add_operand` it also reads strings, so "3" - 1 gives 2. Null counts as 0 and a boolean
// as 1 or 0; arrays, objects and the remaining kinds are NaN.
double to_number(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return 0;
        case Kind::Bool: return v.as_bool() ? 1 : 0;
        case Kind::Number: return v.as_number();
        case Kind::Str: return text_number(v.as_text());
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

Value binary(ast::BinaryOp op, const Value& left, const Value& right) {
    using ast::BinaryOp;
    switch (op) {
        case BinaryOp::Add:
            // One string operand is enough to turn `+` into joining, and this test must come first
            // because `add_operand` has no case for strings. Without a string, `true + null` is 1
            // + 0 = 1.
            if (left.kind() == Kind::Str || right.kind() == Kind::Str) {
                return Value::text(Value::display(left) + Value::display(right));
            }
            return Value::number(add_operand(left) + add_operand(right));
        case BinaryOp::Sub: return Value::number(to_number(left) - to_number(right));
        case BinaryOp::Mul: return Value::number(to_number(left) * to_number(right));
        case BinaryOp::Div: return Value::number(to_number(left) / to_number(right));
        // `std::fmod` gives the result the sign of the left operand, so -7 % 3 is -1, and a zero
        // divisor gives NaN.
        case BinaryOp::Rem: return Value::number(std::fmod(to_number(left), to_number(right)));
        case BinaryOp::StrictEq: return Value::boolean(Value::strict_equals(left, right));
        case BinaryOp::StrictNe: return Value::boolean(!Value::strict_equals(left, right));
        case BinaryOp::Lt:
        case BinaryOp::Le:
        case BinaryOp::Gt:
        case BinaryOp::Ge: {
            int order;
            // Text order applies only when both sides are strings: "10" < "9" holds because '1'
            // sorts before '9', while 10 < "9" compares 10 with 9 and fails.
            if (left.kind() == Kind::Str && right.kind() == Kind::Str) {
                // std::string compares as unsigned bytes (char_traits<char>
                // compares as unsigned char), which orders by code point.
                const int c = left.as_text().compare(right.as_text());
                order = c < 0 ? -1 : (c > 0 ? 1 : 0);
            } else {
                const double a = to_number(left), b = to_number(right);
                // NaN is unordered, so all four comparisons are false. It has to leave before
                // `order` is set, since both tests below would fail and yield 0, making `<=` and
                // `>=` true.
                if (std::isnan(a) || std::isnan(b)) return Value::boolean(false);
                order = a < b ? -1 : (a > b ? 1 : 0);
            }
            switch (op) {
                case BinaryOp::Lt: return Value::boolean(order < 0);
                case BinaryOp::Le: return Value::boolean(order <= 0);
                case BinaryOp::Gt: return Value::boolean(order > 0);
                default: return Value::boolean(order >= 0);
            }
        }
    }
    return Value();
}

Value Interp::member(const Value& v, std::string_view name, std::uint32_t line, std::uint32_t column) const {
    if (v.kind() == Kind::Namespace) {
        const auto builtin = namespace_member(v.as_namespace(), name);
        if (!builtin) throw RunError(fmt::format("`{}` is not available on this namespace", name), line, column);
        return Value::builtin(*builtin);
    }
    if (name == "length") {
        if (v.kind() == Kind::Str) return Value::number(static_cast<double>(char_count(v.as_text())));
        if (v.kind() == Kind::Array) {
            const auto& data = v.array_data();
            // Another holder of the same array may be changing it, so even the size is read under
            // the lock.
            std::lock_guard guard(data->lock);
            return Value::number(static_cast<double>(data->items.size()));
        }
        throw RunError(fmt::format("{} has no `length`", Value::type_name(v)), line, column);
    }
    if (v.kind() == Kind::Object) return Value::field(v, name).value_or(Value());
    // Tested ahead of the method names so that `result.map` on a null result explains the null and
    // not the missing call.
    if (v.is_null()) {
        throw RunError(
            fmt::format("cannot read `{}` from null because an agent that failed returns null, so test the value first",
                        name),
            line, column);
    }
    // Objects have returned by now, so a field that happens to be named `map` or `find` reads like
    // any other field.
    if (is_method_name(name)) {
        throw RunError(fmt::format("`{0}` is a method and must be called, as `value.{0}(...)`", name), line, column);
    }
    throw RunError(fmt::format("cannot read `{}` from {}", name, Value::type_name(v)), line, column);
}

Value Interp::index(const Value& v, const Value& key, std::uint32_t line, std::uint32_t column) const {
    switch (v.kind()) {
        case Kind::Null:
            throw RunError("cannot index null because an agent that failed returns null, so test the value first", line,
                           column);
        case Kind::Str: {
            if (key.kind() != Kind::Number) throw RunError("a string index must be a number", line, column);
            const double d = key.as_number();
            // Must come before `saturating_index`, which can't take negative values. Fractions are
            // cut for strings, so 1.5 reads the character at 1, and a position past the end gives
            // an empty `Value()`.
            if (d < 0) return Value();
            const auto c = char_at(v.as_text(), saturating_index(d));
            return c ? text(std::string(*c)) : Value();
        }
        case Kind::Array: {
            if (key.kind() != Kind::Number) throw RunError("an array index must be a number", line, column);
            const double d = key.as_number();
            // Written as `!(d >= 0)` so that NaN is caught as well as negatives. Arrays don't
            // round: 1.5 finds nothing, where a string would use 1.
            if (!(d >= 0) || std::isinf(d) || std::trunc(d) != d) return Value();
            const auto& data = v.array_data();
            std::lock_guard guard(data->lock);
            const std::uint64_t i = saturating_index(d);
            // The bounds test and the copy of the item happen under one hold of the lock, so the
            // array can't shrink between them.
            return i < data->items.size() ? data->items[i] : Value();
        }
        // A key of any kind is accepted and turned into text first, with `max_text_bytes` as the
        // limit; a field that isn't there gives an empty `Value()`.
        case Kind::Object: return Value::field(v, display_within(key, max_text_bytes, line, column)).value_or(Value());
        default: throw RunError(fmt::format("cannot index {}", Value::type_name(v)), line, column);
    }
}

}  // namespace ralo_workflow::interp
