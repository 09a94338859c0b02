/*
 * Turns a Value into JSON text appended to a caller's string, with one routine serving both the
 * compact and the indented form. It walks the tree with an explicit stack that holds only
 * non-empty containers, since scalars and empty containers are written whole when met. Strings and
 * keys share one quoting path, which replaces ill-formed UTF-8 before escaping because the escaper
 * copies bytes from 0x80 up unchanged.
 */
#include "ralo_runtime/json/write.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <cmath>
#include <vector>

namespace ralo_runtime::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// `s` must already be valid UTF-8. `run` marks the first byte not yet written, so plain stretches
// go out in one append: for a"b the quote at index 1 flushes a, `run` becomes 2, and the last
// append writes b.
void append_escaped_valid(std::string& out, std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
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
    // The unsigned test must come first, because is_number_integer() is true for unsigned values
    // too; read as signed, 18446744073709551615 would come out as -1.
    if (v.is_number_unsigned()) {
        out += std::to_string(v.get_ref<const Value::number_unsigned_t&>());
    } else if (v.is_number_integer()) {
        out += std::to_string(v.get_ref<const Value::number_integer_t&>());
    } else {
        const double d = v.get_ref<const Value::number_float_t&>();
        if (std::isfinite(d)) {
            append_float_text(out, d);
        } else {
            out += "null";
        }
    }
}

// Writes a scalar or an empty container whole; for any other container
// writes its opening bracket and returns true (its members follow).
bool open_value(std::string& out, const Value& v) {
    using T = Value::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            out += "null";
            return false;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return false;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float:
            append_number(out, v);
            return false;
        case T::string:
            append_quoted(out, v.get_ref<const std::string&>());
            return false;
        case T::array:
            if (v.get_ref<const Value::array_t&>().empty()) {
                out += "[]";
                return false;
            }
            out += '[';
            return true;
        case T::object:
            if (v.get_ref<const Value::object_t&>().empty()) {
                out += "{}";
                return false;
            }
            out += '{';
            return true;
    }
    out += "null";
    return false;
}

// Iterative, so a value nested however deep is written without growing the
// call stack.
void write(std::string& out, const Value& root, int indent) {
    struct Open {
        // Points into the caller's tree, which must stay unchanged during the walk.
        const Value* container;
        std::size_t next;
    };
    std::vector<Open> stack;
    const auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * level, ' ');
    };
    if (open_value(out, root)) stack.push_back({&root, 0});
    while (!stack.empty()) {
        const Value& c = *stack.back().container;
        const std::size_t i = stack.back().next;
        // The root's members are at level 1, indented by two spaces when `indent` is 2; the
        // closing bracket goes one level back.
        const std::size_t level = stack.size();
        if (i == c.size()) {
            if (indent) newline(level - 1);
            out += c.is_array() ? ']' : '}';
            stack.pop_back();
            continue;
        }
        // Advance before the push below, which may reallocate the stack. `c` stays usable after
        // that because it refers to the Value, not to the stack entry.
        ++stack.back().next;
        if (i) out += ',';
        if (indent) newline(level);
        const Value* child;
        if (c.is_array()) {
            child = &c.get_ref<const Value::array_t&>()[i];
        } else {
            // Taking members by position keeps insertion order and writes repeated keys each with
            // its own value.
            const auto& member = *(c.get_ref<const Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
            append_quoted(out, member.first);
            out += indent ? ": " : ":";
            child = &member.second;
        }
        if (open_value(out, *child)) stack.push_back({child, 0});
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    if (is_valid_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        // The temporary string lives until the call returns, so the view into it holds.
        append_escaped_valid(out, utf8_lossy(s));
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

void append_compact(std::string& out, const Value& v) { write(out, v, 0); }

std::string to_compact(const Value& v) {
    std::string out;
    append_compact(out, v);
    return out;
}

void append_pretty(std::string& out, const Value& v) { write(out, v, 2); }

std::string to_pretty(const Value& v) {
    std::string out;
    append_pretty(out, v);
    return out;
}

}  // namespace ralo_runtime::json
