/*
 * Serialises JSON values to text, either compact or indented by two spaces. The public functions
 * all append to a string and differ only in the indent they hand to the recursive writer, which
 * sends scalars to the number and string helpers. Strings and object keys take the same path: they
 * are made valid UTF-8 if need be, then escaped and quoted.
 */
#include "ralo_runtime/json/write.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <cmath>

namespace ralo_runtime::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Expects valid UTF-8: bytes from 0x80 up are copied unchanged, and only control characters,
// quotes and backslashes are replaced.
void append_escaped_valid(std::string& out, std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        // The escaped byte itself is left out of the next run. For a"b the copy takes a, then the
        // escape, and the final append adds b.
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(run));
}

void append_number(std::string& out, const Value& v) {
    // Unsigned is tested first because the integer test also holds for unsigned values, and
    // reading a large one as signed would print it negative.
    if (v.is_number_unsigned()) {
        out += std::to_string(v.get_ref<const Value::number_unsigned_t&>());
    } else if (v.is_number_integer()) {
        out += std::to_string(v.get_ref<const Value::number_integer_t&>());
    } else {
        const double d = v.get_ref<const Value::number_float_t&>();
        // JSON has no notation for NaN or infinity, and append_float_text would write them as bare
        // words, so they become null.
        if (std::isfinite(d)) {
            append_float_text(out, d);
        } else {
            out += "null";
        }
    }
}

// An indent of 0 means compact output without line breaks or spaces. depth is the nesting level of
// v itself; its children are written at depth + 1 and its closing bracket at depth.
void write(std::string& out, const Value& v, int indent, int depth) {
    using T = Value::value_t;
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            // Binary data has no JSON form here and is written as null, so it does not survive a
            // round trip.
            out += "null";
            return;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float:
            append_number(out, v);
            return;
        case T::string:
            append_quoted(out, v.get_ref<const std::string&>());
            return;
        case T::array: {
            const auto& a = v.get_ref<const Value::array_t&>();
            // Empty containers are closed at once, so that pretty output does not break the line
            // between the brackets.
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (indent) newline(depth);
            out += ']';
            return;
        }
        case T::object: {
            const auto& o = v.get_ref<const Value::object_t&>();
            if (o.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, value] : o) {
                if (!first) out += ',';
                first = false;
                // With an indent of 2, an object holding "a" with the array [1] puts the key after
                // 2 spaces, the 1 after 4, the closing bracket after 2 and the brace at the
                // margin.
                if (indent) newline(depth + 1);
                append_quoted(out, key);
                out += indent ? ": " : ":";
                write(out, value, indent, depth + 1);
            }
            if (indent) newline(depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    if (is_valid_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        // The repaired copy is a temporary that lives until the call returns, long enough for the
        // view taken of it.
        append_escaped_valid(out, utf8_lossy(s));
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

void append_compact(std::string& out, const Value& v) { write(out, v, 0, 0); }

std::string to_compact(const Value& v) {
    std::string out;
    append_compact(out, v);
    return out;
}

void append_pretty(std::string& out, const Value& v) { write(out, v, 2, 0); }

std::string to_pretty(const Value& v) {
    std::string out;
    append_pretty(out, v);
    return out;
}

}  // namespace ralo_runtime::json
