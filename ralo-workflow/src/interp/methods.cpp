/*
 * Runs the methods a script calls on strings and arrays. `call_method` picks by the receiver's
 * kind: strings go to the plain function `string_method`, arrays to the coroutine `array_method`,
 * which may suspend while a callback runs, and other kinds end in a `RunError` carrying the call's
 * position. Texts are held as UTF-8 bytes while scripts count characters, so positions are
 * converted through `char_offsets` or `char_count`. `push` changes the receiver in place under its
 * lock; the other array methods work on a copy of its items.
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
std::string text_arg(const std::vector<Value>& arguments, std::size_t i) {
    return i < arguments.size() ? Value::display(arguments[i]) : std::string();
}

// Turns one `slice` argument into a position within 0..length. Whole negative numbers count back
// from the end: -2 over length 5 gives 3, and -9 gives 0. The comparison with `length` is made on
// doubles before the cast, because casting a double that does not fit the integer type is
// undefined.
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

// Byte offsets of the characters of a UTF-8 text, plus its size at the end.
std::vector<std::size_t> char_offsets(std::string_view s) {
    std::vector<std::size_t> offsets;
    offsets.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        offsets.push_back(i);
        const std::size_t n = ralo_runtime::json::utf8_sequence_length(s, i);
        // A length of 0 means no valid sequence starts here. The byte then counts as one
        // character, which also keeps the loop moving. For "aé" the offsets are 0, 1, 3.
        i += n == 0 ? 1 : n;
    }
    offsets.push_back(s.size());
    return offsets;
}

// Pads `s` to a target counted in characters, repeating the filler and cutting its last round
// short. `padStart(4, "ab")` on "7" misses 3 characters, takes "ab" and then "a", and gives
// "aba7". A target that is absent, not a number, NaN or not above zero stays 0, so the text comes
// back unchanged.
std::string pad(const Interp& in, const std::string& s, const std::vector<Value>& arguments, bool at_start, std::uint32_t line,
                std::uint32_t column) {
    std::uint64_t target = 0;
    if (!arguments.empty() && arguments[0].kind() == Kind::Number) {
        const double n = arguments[0].as_number();
        if (!std::isnan(n) && n > 0) {
            // The literal rounds to 2^64 as a double, the first value too large for the cast, so
            // such targets are clamped instead.
            target = n >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(std::trunc(n));
        }
    }
    std::string filler = arguments.size() > 1 ? Value::display(arguments[1]) : std::string();
    // An empty filler would make `fill_chars` 0, and `missing` would never shrink in the loop
    // below.
    if (filler.empty()) filler = " ";
    const std::uint64_t have = char_count(s);
    if (have >= target) return s;
    // Each missing character needs at least one byte, so a count above the byte limit cannot fit.
    // Passing the limit plus one reports that before any padding is built.
    if (target - have > in.max_text_bytes) in.check_text_size(in.max_text_bytes + 1, line, column);
    const auto fill_offsets = char_offsets(filler);
    const std::size_t fill_chars = fill_offsets.size() - 1;
    std::uint64_t missing = target - have;
    std::string padding;
    while (missing > 0) {
        in.check_text_size(padding.size() + s.size(), line, column);
        if (missing >= fill_chars) {
            padding += filler;
            missing -= fill_chars;
        } else {
            // The offset of character `missing` is the byte length of the characters before it, so
            // the cut falls between characters.
            padding.append(filler, 0, fill_offsets[missing]);
            missing = 0;
        }
    }
    return at_start ? padding + s : s + padding;
}

}  // namespace

// Arguments that are absent or not numbers keep the defaults, the whole range. Over length 5,
// `slice(-2)` gives {3, 5}, and `slice(4, 2)` gives {4, 4}: raising `end` to `start` makes the
// range empty and keeps the subtractions of the callers from wrapping.
std::pair<std::uint64_t, std::uint64_t> slice_bounds(const std::vector<Value>& arguments, std::uint64_t length) {
    std::uint64_t start = 0, end = length;
    if (!arguments.empty() && arguments[0].kind() == Kind::Number) start = bound(arguments[0].as_number(), length);
    if (arguments.size() > 1 && arguments[1].kind() == Kind::Number) end = bound(arguments[1].as_number(), length);
    if (end < start) end = start;
    return {start, end};
}

Value string_method(const Interp& in, const std::string& s, std::string_view name, const std::vector<Value>& arguments,
                    std::uint32_t line, std::uint32_t column) {
    if (name == "trim") return Value::text(std::string(ralo_ai::unicode::trim(s)));
    if (name == "toLowerCase") return Value::text(ralo_ai::unicode::to_lower(s));
    if (name == "toUpperCase") return Value::text(ralo_ai::unicode::to_upper(s));
    // A missing argument becomes the empty text, which is found in every string, so these three
    // tests then give true.
    if (name == "includes") return Value::boolean(s.find(text_arg(arguments, 0)) != std::string::npos);
    if (name == "startsWith") return Value::boolean(std::string_view(s).starts_with(text_arg(arguments, 0)));
    if (name == "endsWith") return Value::boolean(std::string_view(s).ends_with(text_arg(arguments, 0)));
    if (name == "indexOf") {
        const std::size_t at = s.find(text_arg(arguments, 0));
        if (at == std::string::npos) return Value::number(-1);
        // `find` gives a byte position; counting the characters before it gives the script's
        // index. In "é!" the mark sits at byte 2 but at index 1.
        return Value::number(static_cast<double>(char_count(std::string_view(s).substr(0, at))));
    }
    if (name == "slice") {
        const auto offsets = char_offsets(s);
        const auto [start, end] = slice_bounds(arguments, offsets.size() - 1);
        return Value::text(s.substr(offsets[start], offsets[end] - offsets[start]));
    }
    if (name == "split") {
        const std::string sep = text_arg(arguments, 0);
        std::vector<Value> pieces;
        // An empty separator cuts between characters, since `find` would match it at the same
        // place forever. An empty text then gives an empty array.
        if (sep.empty()) {
            const auto offsets = char_offsets(s);
            for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                pieces.push_back(Value::text(s.substr(offsets[i], offsets[i + 1] - offsets[i])));
            }
            return Value::array(std::move(pieces));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = s.find(sep, from);
            if (at == std::string::npos) break;
            pieces.push_back(Value::text(s.substr(from, at - from)));
            from = at + sep.size();
        }
        // The rest after the last separator is added even when empty: "a," gives "a" and "", and a
        // text without the separator gives itself as the single piece.
        pieces.push_back(Value::text(s.substr(from)));
        return Value::array(std::move(pieces));
    }
    if (name == "replace" || name == "replaceAll") {
        const std::string search = text_arg(arguments, 0);
        const std::string replacement = arguments.size() > 1 ? Value::display(arguments[1]) : std::string();
        if (name == "replace") {
            const std::size_t at = s.find(search);
            if (at == std::string::npos) return Value::text(s);
            // The subtraction cannot wrap, because `search` was just found inside `s`. The check
            // comes before the copy is made. An empty search matches at 0, so the replacement goes
            // in front.
            in.check_text_size(s.size() - search.size() + replacement.size(), line, column);
            std::string out = s;
            out.replace(at, search.size(), replacement);
            return Value::text(std::move(out));
        }
        std::string out;
        // An empty search matches before each character and at the end: "ab" with "-" becomes
        // "-a-b-". The general loop below would not advance on it.
        if (search.empty()) {
            const auto offsets = char_offsets(s);
            for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                out += replacement;
                out.append(s, offsets[i], offsets[i + 1] - offsets[i]);
                in.check_text_size(out.size(), line, column);
            }
            out += replacement;
            return Value::text(std::move(out));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = s.find(search, from);
            if (at == std::string::npos) break;
            out.append(s, from, at - from);
            out += replacement;
            in.check_text_size(out.size(), line, column);
            // The search goes on in `s` behind the match, so inserted text is not searched again.
            // Replacing "aa" by "b" in "aaa" gives "ba".
            from = at + search.size();
        }
        out.append(s, from, std::string::npos);
        return Value::text(std::move(out));
    }
    if (name == "padStart") return Value::text(pad(in, s, arguments, true, line, column));
    if (name == "padEnd") return Value::text(pad(in, s, arguments, false, line, column));
    throw RunError(fmt::format("a string has no method `{}`", name), line, column);
}

}  // namespace ralo_workflow::interp::builtins

namespace ralo_workflow::interp {

using value::Kind;

// The parameters are taken by value because the coroutine may outlive the caller's temporaries
// while it is suspended.
Task<Value> Interp::call_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                                std::uint32_t column, std::uint32_t depth) {
    switch (receiver.kind()) {
        case Kind::Null:
            throw RunError(fmt::format("cannot call `{}` on null because an agent that failed returns null, so test "
                                       "the value first",
                                       method),
                           line, column);
        case Kind::Str: co_return builtins::string_method(*this, receiver.as_text(), method, arguments, line, column);
        case Kind::Array: co_return co_await array_method(std::move(receiver), std::move(method), std::move(arguments),
                                                          line, column, depth);
        default:
            throw RunError(fmt::format("{} has no method `{}`", Value::type_name(receiver), method), line, column);
    }
}

Task<Value> Interp::array_method(Value receiver, std::string method, std::vector<Value> arguments, std::uint32_t line,
                                 std::uint32_t column, std::uint32_t depth) {
    const auto& data = receiver.array_data();
    if (method == "push") {
        std::size_t length = 0;
        bool fits = true;
        {
            std::lock_guard guard(data->lock);
            // Testing the size and appending happen under one lock, so two simultaneous pushes
            // cannot both pass the test and together exceed the limit. When the items do not fit,
            // none is added, and the error is raised after the lock is released.
            fits = data->items.size() + arguments.size() <= max_array_items;
            if (fits) {
                for (auto& a : arguments) data->items.push_back(std::move(a));
            }
            length = data->items.size();
        }
        if (!fits) check_array_size(length + arguments.size(), line, column);
        co_return Value::number(static_cast<double>(length));
    }
    // The methods below read this copy. A callback may push to the same array while it runs, which
    // neither changes the round in progress nor needs the lock held across a suspension. The
    // dereference relies on `call_method` sending only arrays here.
    const std::vector<Value> items = *Value::elements(receiver);
    // Doubles as the searched value of `indexOf` and `includes`; without an argument it is null,
    // so they look for a null item.
    const Value callback = arguments.empty() ? Value() : arguments[0];
    const bool is_callback_method =
        method == "map" || method == "filter" || method == "find" || method == "some" || method == "every";
    if (is_callback_method) {
        std::vector<Value> out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            Value result;
            // `filter(Boolean)` is answered directly from the item's truth value, without a call
            // per item.
            if (method == "filter" && callback.kind() == Kind::Builtin && callback.as_builtin() == Builtin::Boolean) {
                result = Value::boolean(Value::truthy(items[i]));
            } else {
                std::vector<Value> call_args;
                call_args.push_back(items[i]);
                call_args.push_back(Value::number(static_cast<double>(i)));
                // Each call is awaited before the next starts, so callbacks run one after another
                // in item order. They get the item and its index.
                result = co_await call_value(callback, std::move(call_args), line, column, depth);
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
        // Reached when no item ended the loop early, which includes the empty array: `find` gives
        // null, `some` false and `every` true.
        if (method == "find") co_return Value();
        if (method == "some") co_return Value::boolean(false);
        if (method == "every") co_return Value::boolean(true);
        co_return Value::array(std::move(out));
    }
    if (method == "indexOf" || method == "includes") {
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Follows `strict_equals`: NaN is not found, and a nested array matches only if it is
            // the same array, not one with equal items.
            if (Value::strict_equals(items[i], callback)) {
                co_return method == "includes" ? Value::boolean(true) : Value::number(static_cast<double>(i));
            }
        }
        co_return method == "includes" ? Value::boolean(false) : Value::number(-1);
    }
    if (method == "slice") {
        const auto bounds = builtins::slice_bounds(arguments, items.size());
        co_return Value::array(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(bounds.first),
                                                  items.begin() + static_cast<std::ptrdiff_t>(bounds.second)));
    }
    if (method == "join") {
        const std::string sep = arguments.empty() ? std::string(",") : Value::display(arguments[0]);
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += sep;
            // Null items leave their place empty: [1, null, 2] joins to "1,,2".
            if (!items[i].is_null()) {
                // The item may use only the bytes still free under the limit; `min` keeps the
                // subtraction from wrapping once `out` has passed it.
                out += display_within(items[i], max_text_bytes - std::min(max_text_bytes, out.size()), line, column);
            }
            check_text_size(out.size(), line, column);
        }
        co_return Value::text(std::move(out));
    }
    // Both methods append parts and open each part that is an array by one level. `concat` starts
    // from the items and adds the arguments; `flat` starts empty and adds the items, so [1, [2,
    // [3]]] becomes [1, 2, [3]]. Arguments to `flat` are not read.
    if (method == "concat" || method == "flat") {
        std::vector<Value> out = method == "concat" ? items : std::vector<Value>();
        const std::vector<Value>& parts = method == "concat" ? arguments : items;
        for (const Value& part : parts) {
            if (auto inner = Value::elements(part)) {
                check_array_size(out.size() + inner->size(), line, column);
                // `elements` returned a copy, so moving from it leaves the nested array intact.
                for (auto& x : *inner) out.push_back(std::move(x));
            } else {
                check_array_size(out.size() + 1, line, column);
                out.push_back(part);
            }
        }
        co_return Value::array(std::move(out));
    }
    if (method == "reverse") co_return Value::array(std::vector<Value>(items.rbegin(), items.rend()));
    if (method == "sort") {
        if (!arguments.empty() && !arguments[0].is_null()) {
            throw RunError("`sort` does not take a comparison function here. Sort by a text key with plain `sort()`, or "
                           "ask an agent to rank the items",
                           line, column);
        }
        std::vector<std::pair<std::string, Value>> keyed;
        keyed.reserve(items.size());
        // The display text is computed once per item and serves as the sort key. Keys compare as
        // bytes, so 10 comes before 9. The result is a new array and the receiver keeps its order.
        for (const Value& v : items) keyed.emplace_back(Value::display(v), v);
        // Stable, so items with the same text, such as 1 and "1", keep their order.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Value> out;
        out.reserve(keyed.size());
        for (auto& entry : keyed) out.push_back(std::move(entry.second));
        co_return Value::array(std::move(out));
    }
    throw RunError(fmt::format("an array has no method `{}`", method), line, column);
}

}  // namespace ralo_workflow::interp
