/*
 * Carries out the methods a script calls on strings and arrays. `call_method` chooses by the
 * receiver's kind: text goes to `string_method`, which runs straight through, and arrays go to
 * `array_method`, a coroutine because its callbacks may wait. Scripts count text positions in
 * characters while `std::string` works in bytes, so the helpers at the top convert between the
 * two. Results that hold text or arrays are made through the `Interp`, which charges them to the
 * run's budget, and long loops look at the stop as they go. Apart from `push`, the array methods
 * read a copy of the receiver's items and leave the receiver as it was.
 */
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_workflow/interp/builtins.hpp"
#include "ralo_workflow/interp/interp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ralo_workflow::interp::builtins {

using value::Kind;

namespace {

// The text form of a search or replacement argument: its display text, or
// the empty text when absent.
std::string text_arg(const Interp& in, const std::vector<Value>& arguments, std::size_t i, std::uint32_t line,
                     std::uint32_t column) {
    return i < arguments.size() ? in.display_within(arguments[i], in.max_text_bytes, line, column) : std::string();
}

// The byte length of the character at byte `i` of a UTF-8 text (a stray
// byte counts as one character).
std::size_t char_bytes(std::string_view s, std::size_t i) {
    // The 1 keeps the `split` and `replaceAll` loops moving: they step by this length and would
    // never end on 0.
    const std::size_t n = ralo_runtime::json::utf8_sequence_length(s, i);
    return n == 0 ? 1 : n;
}

// The byte offset `chars` characters after byte `from`, or the text's end.
std::size_t advance_chars(std::string_view s, std::size_t from, std::uint64_t chars) {
    // Walks the text one character at a time, so the cost grows with `chars`. The clamp below
    // keeps the offset valid for `substr` even if the last step went past the end.
    for (; chars > 0 && from < s.size(); --chars) from += char_bytes(s, from);
    return std::min(from, s.size());
}

// Turns a script's index into a position from 0 to `length`. Negative whole numbers count back
// from the end: with length 5, -2 gives 3 and -9 gives 0, while 2.7 gives 2 and 9 gives 5. The
// range is compared as doubles before each cast, because casting a double that does not fit the
// integer type is undefined.
std::uint64_t bound(double x, std::uint64_t length) {
    if (std::isnan(x)) return 0;
    if (x < 0) {
        const double magnitude = std::trunc(-x);
        if (magnitude >= static_cast<double>(length)) return 0;
        return length - static_cast<std::uint64_t>(magnitude);
    }
    const double t = std::trunc(x);
    if (t >= static_cast<double>(length)) return length;
    return static_cast<std::uint64_t>(t);
}

// Fills `s` up to a target counted in characters, not bytes. A target that is absent, not a
// number, NaN or not positive stays 0, which returns `s` unchanged. Padding "7" to 4 with "ab"
// misses 3 characters: one whole "ab", then "a", giving "aba7" at the start or "7aba" at the end.
std::string pad(const Interp& in, const std::string& s, const std::vector<Value>& arguments, bool at_start, std::uint32_t line,
                std::uint32_t column) {
    std::uint64_t target = 0;
    if (!arguments.empty() && arguments[0].kind() == Kind::Number) {
        const double n = arguments[0].as_number();
        if (!std::isnan(n) && n > 0) {
            // The literal rounds to 2^64 as a double, so whatever is below it fits the cast, and
            // larger targets, infinity included, become the maximum.
            target = n >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(std::trunc(n));
        }
    }
    std::string filler = text_arg(in, arguments, 1, line, column);
    // An empty filler has no characters, so `missing` would never shrink and the loop below would
    // not end.
    if (filler.empty()) filler = " ";
    const std::uint64_t have = char_count(s);
    if (have >= target) return s;
    // Each missing character needs at least one byte, so a larger gap cannot fit and is refused
    // before any padding is built.
    if (target - have > in.max_text_bytes) in.text_too_long(line, column);
    const std::uint64_t fill_chars = char_count(filler);
    std::uint64_t missing = target - have;
    std::string padding;
    while (missing > 0) {
        in.check_text_size(padding.size() + s.size(), line, column);
        in.check_stop(line, column);
        if (missing >= fill_chars) {
            padding += filler;
            missing -= fill_chars;
        } else {
            // The last, partial filler is cut at a character boundary, so a character of several
            // bytes is not split.
            padding.append(filler, 0, advance_chars(filler, 0, missing));
            missing = 0;
        }
    }
    return at_start ? padding + s : s + padding;
}

}  // namespace

// Shared by the string `slice`, where `length` counts characters, and the array `slice`, where it
// counts elements. Both results lie within 0 to `length` and the start never exceeds the end, so
// callers may subtract them or form iterators unchecked. With length 5, (1, -1) gives 1 and 4, and
// (4, 2) gives the empty range 4 to 4. An argument that is not a number keeps its default.
std::pair<std::uint64_t, std::uint64_t> slice_bounds(const std::vector<Value>& arguments, std::uint64_t length) {
    std::uint64_t start = 0, end = length;
    if (!arguments.empty() && arguments[0].kind() == Kind::Number) start = bound(arguments[0].as_number(), length);
    if (arguments.size() > 1 && arguments[1].kind() == Kind::Number) end = bound(arguments[1].as_number(), length);
    if (end < start) end = start;
    return {start, end};
}

// Finds the method by comparing names in turn and fails on an unknown one. An absent argument
// reads as empty text, so `includes()` without arguments is true.
Value string_method(const Interp& in, const std::string& s, std::string_view name, const std::vector<Value>& arguments,
                    std::uint32_t line, std::uint32_t column) {
    const auto arg = [&](std::size_t i) { return text_arg(in, arguments, i, line, column); };
    // Case mappings may lengthen the text (ß becomes SS).
    const auto mapped = [&](std::string out) {
        in.check_text_size(out.size(), line, column);
        return in.text(std::move(out));
    };
    if (name == "trim") return in.text(std::string(ralo_ai::unicode::trim(s)));
    if (name == "toLowerCase") return mapped(ralo_ai::unicode::to_lower(s));
    if (name == "toUpperCase") return mapped(ralo_ai::unicode::to_upper(s));
    if (name == "includes") return Value::boolean(s.find(arg(0)) != std::string::npos);
    if (name == "startsWith") return Value::boolean(std::string_view(s).starts_with(arg(0)));
    if (name == "endsWith") return Value::boolean(std::string_view(s).ends_with(arg(0)));
    if (name == "indexOf") {
        const std::size_t at = s.find(arg(0));
        if (at == std::string::npos) return Value::number(-1);
        // `find` gives a byte offset, so the characters before it are counted: in "éa" the "a" is
        // at byte 2 but index 1.
        return Value::number(static_cast<double>(char_count(std::string_view(s).substr(0, at))));
    }
    if (name == "slice") {
        const auto [start, end] = slice_bounds(arguments, char_count(s));
        // The end is searched from `from` rather than from the start of the text. For "héllo" and
        // `slice(1, 3)`, `from` is byte 1 and two characters later is byte 4, so 3 bytes, "él",
        // are taken.
        const std::size_t from = advance_chars(s, 0, start);
        return in.text(s.substr(from, advance_chars(s, from, end - start) - from));
    }
    if (name == "split") {
        const std::string sep = arg(0);
        std::vector<Value> pieces;
        // Each piece is checked against the array limit before it is made.
        const auto piece = [&](std::size_t from, std::size_t bytes) {
            in.check_array_size(pieces.size() + 1, line, column);
            in.check_stop(line, column);
            pieces.push_back(in.text(s.substr(from, bytes)));
        };
        // An empty separator matches without moving forward, so the general loop below would never
        // end. The text is split into its characters instead, and an empty text gives an empty
        // array.
        if (sep.empty()) {
            for (std::size_t i = 0; i < s.size();) {
                const std::size_t n = std::min(char_bytes(s, i), s.size() - i);
                piece(i, n);
                i += n;
            }
            return in.array(std::move(pieces));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = s.find(sep, from);
            if (at == std::string::npos) break;
            piece(from, at - from);
            from = at + sep.size();
        }
        // What follows the last separator is a piece too, even when empty: "a,b," gives "a", "b"
        // and "". A text without the separator comes back as one piece.
        piece(from, std::string::npos);
        return in.array(std::move(pieces));
    }
    if (name == "replace" || name == "replaceAll") {
        const std::string search = arg(0);
        const std::string replacement = arg(1);
        if (name == "replace") {
            const std::size_t at = s.find(search);
            if (at == std::string::npos) return in.text(s);
            // The match lies inside `s`, so the subtraction cannot wrap. The size is checked
            // before the longer text is built.
            in.check_text_size(s.size() - search.size() + replacement.size(), line, column);
            std::string out = s;
            out.replace(at, search.size(), replacement);
            return in.text(std::move(out));
        }
        std::string out;
        // The replacement goes before each character and once at the end: "ab" with "-" becomes
        // "-a-b-". The loop further down would stay on the same empty match forever.
        if (search.empty()) {
            for (std::size_t i = 0; i < s.size();) {
                const std::size_t n = std::min(char_bytes(s, i), s.size() - i);
                out += replacement;
                out.append(s, i, n);
                in.check_text_size(out.size(), line, column);
                in.check_stop(line, column);
                i += n;
            }
            out += replacement;
            in.check_text_size(out.size(), line, column);
            return in.text(std::move(out));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = s.find(search, from);
            if (at == std::string::npos) break;
            out.append(s, from, at - from);
            out += replacement;
            in.check_text_size(out.size(), line, column);
            in.check_stop(line, column);
            // The search goes on in `s` behind the match, so inserted text is never searched again
            // and replacing "a" with "aa" ends.
            from = at + search.size();
        }
        out.append(s, from, std::string::npos);
        return in.text(std::move(out));
    }
    if (name == "padStart") return in.text(pad(in, s, arguments, true, line, column));
    if (name == "padEnd") return in.text(pad(in, s, arguments, false, line, column));
    throw RunError(fmt::format("a string has no method `{}`", name), line, column);
}

}  // namespace ralo_workflow::interp::builtins

namespace ralo_workflow::interp {

using value::Kind;

// The receiver and arguments are taken by value, so they live in the coroutine's frame across
// every wait. `string_method` relies on this too, since it reads the receiver's text by reference.
Task<Value> Interp::call_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                                std::uint32_t column, Frame frame) {
    switch (receiver.kind()) {
        case Kind::Null:
            throw RunError(fmt::format("cannot call `{}` on null because an agent that failed returns null, so test "
                                       "the value first",
                                       method),
                           line, column);
        case Kind::Str: co_return builtins::string_method(*this, receiver.as_text(), method, arguments, line, column);
        case Kind::Array: co_return co_await array_method(std::move(receiver), std::move(method), std::move(arguments),
                                                          line, column, frame);
        default:
            throw RunError(fmt::format("{} has no method `{}`", Value::type_name(receiver), method), line, column);
    }
}

// Expects an array as receiver, which `call_method` ensures. `push` comes first because it must
// change the shared array itself, before the copy that the other methods work on.
Task<Value> Interp::array_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                                 std::uint32_t column, Frame frame) {
    const auto& data = receiver.array_data();
    if (method == "push") {
        std::size_t length = 0;
        bool fits = true;
        try {
            // The guard lasts for this block alone, so the errors below are raised with the lock
            // released and no wait happens under it.
            std::lock_guard guard(data->lock);
            fits = data->items.size() + arguments.size() <= max_array_items;
            if (fits) {
                // Room is asked for before the first item is added, so an overrun here leaves the
                // array unchanged: a `push` adds all its arguments or none.
                data->grow(arguments.size());
                for (auto& a : arguments) data->items.push_back(std::move(a));
            }
            length = data->items.size();
        } catch (const value::Overrun& e) {
            overrun(e.kind, line, column);
        }
        // When nothing was added, `length` is still the old size, so this sum is the size the call
        // would have reached and the check fails with it.
        if (!fits) check_array_size(length + arguments.size(), line, column);
        co_return Value::number(static_cast<double>(length));
    }
    // A callback may change the same array while the method waits for it. The loops below go over
    // the items as they were at the start, so their indexes stay valid.
    const std::vector<Value> items = *Value::elements(receiver);
    // The copy of the items lives as long as the method, whose callbacks
    // may run methods of their own.
    const value::Hold held(budget, items.capacity() * value::item_charge);
    // The first argument serves more than callbacks: `indexOf` and `includes` use it as the value
    // to look for.
    const Value callback = arguments.empty() ? Value() : arguments[0];
    const bool is_callback_method =
        method == "map" || method == "filter" || method == "find" || method == "some" || method == "every";
    if (is_callback_method) {
        std::vector<Value> out;
        // Each callback finishes before the next one starts, in index order. `find`, `some` and
        // `every` return as soon as the answer is known, so later items get no call.
        for (std::size_t i = 0; i < items.size(); ++i) {
            check_stop(line, column);
            Value result;
            // `filter(Boolean)` is answered directly from the item's truth value, without a call
            // for each item.
            if (method == "filter" && callback.kind() == Kind::Builtin && callback.as_builtin() == Builtin::Boolean) {
                result = Value::boolean(Value::truthy(items[i]));
            } else {
                // A callback gets the item and its index, but not the array as a third argument.
                std::vector<Value> call_args;
                call_args.push_back(items[i]);
                call_args.push_back(Value::number(static_cast<double>(i)));
                result = co_await call_value(callback, std::move(call_args), line, column, frame);
            }
            if (method == "map") {
                out.push_back(std::move(result));
            } else if (method == "filter") {
                if (Value::truthy(result)) out.push_back(items[i]);
            } else if (method == "find") {
                if (Value::truthy(result)) co_return items[i];
            } else if (method == "some") {
                if (Value::truthy(result)) co_return Value::boolean(true);
            } else if (!Value::truthy(result)) {
                co_return Value::boolean(false);  // every
            }
        }
        // No item settled the answer. An empty array lands here as well: `some` is false, `every`
        // is true, and `map` and `filter` give an empty array.
        if (method == "find") co_return Value();
        if (method == "some") co_return Value::boolean(false);
        if (method == "every") co_return Value::boolean(true);
        co_return array(std::move(out));
    }
    if (method == "indexOf" || method == "includes") {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (Value::strict_equals(items[i], callback)) {
                co_return method == "includes" ? Value::boolean(true) : Value::number(static_cast<double>(i));
            }
        }
        co_return method == "includes" ? Value::boolean(false) : Value::number(-1);
    }
    if (method == "slice") {
        const auto bounds = builtins::slice_bounds(arguments, items.size());
        co_return array(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(bounds.first),
                                           items.begin() + static_cast<std::ptrdiff_t>(bounds.second)));
    }
    if (method == "join") {
        const std::string sep =
            arguments.empty() ? std::string(",") : display_within(arguments[0], max_text_bytes, line, column);
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            check_stop(line, column);
            if (i > 0) out += sep;
            // A null item adds no text but keeps its separator, so "a", null, "b" join to "a,,b".
            if (!items[i].is_null()) {
                // An item may use the room that is left: with a limit of 10 and 8 bytes written,
                // 2. The `min` stops the subtraction from wrapping when the separator has just
                // taken `out` past the limit.
                out += display_within(items[i], max_text_bytes - std::min(max_text_bytes, out.size()), line, column);
            }
            check_text_size(out.size(), line, column);
        }
        co_return text(std::move(out));
    }
    if (method == "concat" || method == "flat") {
        // `concat` starts from the receiver's items and adds the arguments, while `flat` starts
        // empty and adds the items themselves. Both open arrays by one level: `flat` on [1, [2,
        // [3]]] gives [1, 2, [3]].
        std::vector<Value> out = method == "concat" ? items : std::vector<Value>();
        const std::vector<Value>& parts = method == "concat" ? arguments : items;
        for (const Value& part : parts) {
            if (auto inner = Value::elements(part)) {
                check_array_size(out.size() + inner->size(), line, column);
                for (auto& x : *inner) out.push_back(std::move(x));
            } else {
                check_array_size(out.size() + 1, line, column);
                out.push_back(part);
            }
        }
        co_return array(std::move(out));
    }
    if (method == "reverse") co_return array(std::vector<Value>(items.rbegin(), items.rend()));
    if (method == "sort") {
        if (!arguments.empty() && !arguments[0].is_null()) {
            throw RunError("`sort` does not take a comparison function here. Sort by a text key with plain `sort()`, or "
                           "ask an agent to rank the items",
                           line, column);
        }
        // The keys together are held at once, so together they stay within
        // the text limit.
        std::vector<std::pair<std::string, Value>> keyed;
        keyed.reserve(items.size());
        std::size_t key_bytes = 0;
        for (const Value& v : items) {
            // Keys are made once per item, not at each comparison. Each must fit in what earlier
            // keys left over, so `key_bytes` stays within the limit and the subtraction cannot
            // wrap.
            keyed.emplace_back(display_within(v, max_text_bytes - key_bytes, line, column), v);
            key_bytes += keyed.back().first.size();
        }
        // A long sort looks at the stop as it goes.
        std::size_t compared = 0;
        const auto by_key = [&](const auto& a, const auto& b) {
            // The error thrown on a stop leaves the sort midway, which harms nothing in the
            // script's array because `keyed` is local.
            if (++compared % 4096 == 0) check_stop(line, column);
            return a.first < b.first;
        };
        // Order follows the text keys, so the numbers 9, 10 and 1 sort as 1, 10, 9. Items with
        // equal keys keep their earlier order, because the sort is stable and the values
        // themselves are not compared.
        std::stable_sort(keyed.begin(), keyed.end(), by_key);
        std::vector<Value> out;
        out.reserve(keyed.size());
        for (auto& entry : keyed) out.push_back(std::move(entry.second));
        co_return array(std::move(out));
    }
    throw RunError(fmt::format("an array has no method `{}`", method), line, column);
}

}  // namespace ralo_workflow::interp
