/*
 * Implements the script values: making them, comparing them, and turning them into text and JSON.
 * Arrays and objects are shared containers, each with its own lock, so a change made through one
 * value shows in the others that hold the same container. Walks through nested values copy items
 * out under the lock, go deeper without it, and carry a `Path` that stops at cycles and at
 * `max_walk_depth`. Freeing runs through `drain`, which replaces recursion by a work list.
 */
#include "ralo_workflow/value.hpp"

#include "ralo_workflow/number_text.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>

namespace ralo_workflow::value {

using json = ralo_runtime::json::Value;

// The enum value is the index, so the table must keep the order of the enumerators. A new builtin
// needs its name at the matching place and a larger array size.
std::string_view name(Builtin b) {
    static constexpr std::array<std::string_view, 25> names = {
        "agent", "parallel", "pipeline", "phase", "log",
        "Math.min", "Math.max", "Math.floor", "Math.ceil", "Math.abs", "Math.round", "Math.random",
        "JSON.stringify", "JSON.parse",
        "Object.keys", "Object.values", "Object.entries",
        "Array.isArray",
        "Number", "String", "Boolean", "parseInt", "parseFloat", "isNaN",
        "Date.now"};
    return names[static_cast<std::size_t>(b)];
}

namespace {

// Moves the contents of containers that only `pending` still holds into
// `pending` itself, so that freeing a deeply nested value is a loop.
void drain(std::vector<Value>& pending) {
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means `v` is the last holder, so nobody can see the container being
        // emptied. A container with other holders is left whole and loses one reference. Once
        // emptied, the container is freed at the end of the round with nothing nested left in it,
        // so [[[1]]] costs three rounds rather than three nested destructors.
        if (v.kind() == Kind::Array && v.array_data().use_count() == 1) {
            auto& items = v.array_data()->items;
            for (auto& item : items) pending.push_back(std::move(item));
            items.clear();
        } else if (v.kind() == Kind::Object && v.object_data().use_count() == 1) {
            auto& entries = v.object_data()->entries;
            for (auto& entry : entries) pending.push_back(std::move(entry.second));
            entries.clear();
        }
    }
}

// The containers on the path from the value being walked to the current
// element: a container met again is a cycle.
using Path = std::vector<const void*>;

// Compares addresses, not contents. The linear search stays short because the walks stop adding
// containers at `max_walk_depth`.
bool on_path(const Path& path, const void* p) {
    for (const void* q : path) {
        if (q == p) return true;
    }
    return false;
}

// The item at `i` (nothing past the end), copied under the array's lock.
// Walks hold one container lock at a time and only while copying: nested
// locks would let two threads walking a shared cycle from different ends
// take the same locks in opposite orders and deadlock.
std::optional<Value> item_at(ArrayData& a, std::size_t i) {
    std::lock_guard guard(a.lock);
    if (i >= a.items.size()) return std::nullopt;
    return a.items[i];
}

// Appends the display text of `v` to `out`; false as soon as `out` grows
// past `limit` bytes (the text is then incomplete).
bool append_display(std::string& out, const Value& v, Path& path, std::size_t limit);

bool append_array_display(std::string& out, const std::shared_ptr<ArrayData>& a, Path& path, std::size_t limit) {
    // A cycle or an overly deep array adds no text and is not a failure: an array `a` holding 1
    // and itself shows as "1,". Only the limit makes the result false.
    if (on_path(path, a.get()) || path.size() >= max_walk_depth) return true;
    path.push_back(a.get());
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
        // The end is found by asking for each item anew, so an array that grows or shrinks during
        // the walk is read without stepping outside it.
        const std::optional<Value> item = item_at(*a, i);
        if (!item) break;
        if (i > 0) out += ',';
        if (!append_display(out, *item, path, limit)) {
            ok = false;
            break;
        }
    }
    // Popped on failure too, so `path` again matches the caller's position. The same array met
    // later beside this one, not inside it, is then shown in full.
    path.pop_back();
    return ok && out.size() <= limit;
}

bool append_display(std::string& out, const Value& v, Path& path, std::size_t limit) {
    switch (v.kind()) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case Kind::Number: out += format_number(v.as_number()); break;
        case Kind::Str:
            // Compares with the room left before appending, so a huge text is refused without
            // being copied. With a limit of 5 and 3 bytes written, a text of 3 bytes fails. `min`
            // gives zero room instead of wrapping when `out` is already past the limit.
            if (v.as_text().size() > limit - std::min(limit, out.size())) return false;
            out += v.as_text();
            break;
        case Kind::Array: return append_array_display(out, v.array_data(), path, limit);
        case Kind::Object: out += "[object Object]"; break;
        case Kind::Function: out += "[function]"; break;
        case Kind::Builtin:
            out += "[function ";
            out += name(v.as_builtin());
            out += ']';
            break;
        case Kind::Namespace: out += "[namespace]"; break;
    }
    return out.size() <= limit;
}

}  // namespace

json number_json(double d) {
    // JSON has no NaN or infinities, so they become null. Whole numbers are written as integers,
    // 3.0 as 3, while 1e19 lies outside the int64 range and stays a double.
    if (!std::isfinite(d)) return json(nullptr);
    // [-2^63, 2^63) holds every integral double that an int64 keeps exactly.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return json(static_cast<std::int64_t>(d));
    }
    return json(d);
}

namespace {

// Builds the JSON depth first, with `path` naming the open containers. An array holding 1 and
// itself gives [1,null]. A container that appears twice side by side is not a cycle and is written
// twice. Null, functions, builtins and namespaces fall to the default and become null.
json to_json_at(const Value& v, Path& path) {
    switch (v.kind()) {
        case Kind::Bool: return json(v.as_bool());
        case Kind::Number: return number_json(v.as_number());
        case Kind::Str: return json(v.as_text());
        case Kind::Array: {
            const auto& a = v.array_data();
            if (on_path(path, a.get()) || path.size() >= max_walk_depth) return json(nullptr);
            path.push_back(a.get());
            json out = json::array();
            for (std::size_t i = 0;; ++i) {
                const std::optional<Value> item = item_at(*a, i);
                if (!item) break;
                out.push_back(to_json_at(*item, path));
            }
            path.pop_back();
            return out;
        }
        case Kind::Object: {
            const auto& o = v.object_data();
            if (on_path(path, o.get()) || path.size() >= max_walk_depth) return json(nullptr);
            path.push_back(o.get());
            // The members are copied first (every object member is added
            // into reserved room, since growing a JSON object copies deep
            // values recursively).
            std::vector<Entry> entries;
            {
                // Held for the copy alone; the members are converted afterwards, when their own
                // locks may be taken.
                std::lock_guard guard(o->lock);
                entries = o->entries;
            }
            json out = json::object();
            ralo_runtime::json::reserve_members(out, entries.size());
            for (const auto& [key, item] : entries) out[key] = to_json_at(item, path);
            path.pop_back();
            return out;
        }
        default: return json(nullptr);
    }
}

// Counts depth instead of keeping a path, since parsed JSON cannot contain itself. A container at
// `max_walk_depth` becomes null, which bounds the recursion. Integers turn into doubles, so those
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
Value from_json_at(const json& j, std::size_t depth) {
    switch (j.type()) {
        case json::value_t::boolean: return Value::boolean(j.get<bool>());
        case json::value_t::number_integer: return Value::number(static_cast<double>(j.get<std::int64_t>()));
        case json::value_t::number_unsigned: return Value::number(static_cast<double>(j.get<std::uint64_t>()));
        case json::value_t::number_float: return Value::number(j.get<double>());
        case json::value_t::string: return Value::text(j.get<std::string>());
        case json::value_t::array: {
            if (depth >= max_walk_depth) return Value();
            std::vector<Value> items;
            items.reserve(j.size());
            for (const json& item : j) items.push_back(from_json_at(item, depth + 1));
            return Value::array(std::move(items));
        }
        case json::value_t::object: {
            if (depth >= max_walk_depth) return Value();
            std::vector<Entry> entries;
            entries.reserve(j.size());
            for (const auto& [key, item] : j.items()) entries.emplace_back(key, from_json_at(item, depth + 1));
            return Value::object(std::move(entries));
        }
        default: return Value();
    }
}

}  // namespace

// Without this, destroying the vector would recurse once per nesting level and could exhaust the
// stack.
ArrayData::~ArrayData() { drain(items); }

ObjectData::~ObjectData() {
    std::vector<Value> values;
    values.reserve(entries.size());
    // `drain` takes bare values, so they are moved out of their entries first; the keys go with
    // `clear`. The reserved room avoids regrowing the list on the way.
    for (auto& entry : entries) values.push_back(std::move(entry.second));
    entries.clear();
    drain(values);
}

Value Value::boolean(bool b) {
    Value v;
    v.data_ = b;
    return v;
}

Value Value::number(double d) {
    Value v;
    v.data_ = d;
    return v;
}

Value Value::text(std::string text) { return Value::text(lexer::make_text(std::move(text))); }

Value Value::text(SharedText text) {
    Value v;
    v.data_ = std::move(text);
    return v;
}

// Makes a new container on each call. Its address is the array's identity, which `strict_equals`
// compares and the walks use to detect cycles.
Value Value::array(std::vector<Value> items) {
    Value v;
    v.data_ = std::make_shared<ArrayData>(std::move(items));
    return v;
}

Value Value::object(std::vector<Entry> entries) {
    Value v;
    v.data_ = std::make_shared<ObjectData>(std::move(entries));
    return v;
}

// The function shares ownership of the scope it was created in, so the variables it uses stay
// alive after the block ends. Stored in that same scope it forms a cycle, which lasts until
// `Scope::clear` or a replacement drops it.
Value Value::function(std::uint32_t fn, std::shared_ptr<interp::Scope> scope) {
    Value v;
    v.data_ = FunctionRef{fn, std::move(scope)};
    return v;
}

Value Value::builtin(Builtin b) {
    Value v;
    v.data_ = b;
    return v;
}

Value Value::ns(Namespace n) {
    Value v;
    v.data_ = n;
    return v;
}

// Kinds are not converted, so 1 and "1" differ. Numbers follow double comparison: NaN differs from
// itself, and 0 equals -0. Arrays and objects are equal only when they are the same container, so
// two separate arrays holding 1 differ.
bool Value::strict_equals(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.as_bool() == b.as_bool();
        case Kind::Number: return a.as_number() == b.as_number();
        case Kind::Str: return a.as_text() == b.as_text();
        case Kind::Array: return a.array_data() == b.array_data();
        case Kind::Object: return a.object_data() == b.object_data();
        case Kind::Builtin: return a.as_builtin() == b.as_builtin();
        case Kind::Function:
        case Kind::Namespace: return false;
    }
    return false;
}

bool Value::truthy(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return v.as_bool();
        case Kind::Number: {
            const double d = v.as_number();
            return d != 0 && !std::isnan(d);
        }
        case Kind::Str: return !v.as_text().empty();
        // Containers count as true even when empty, as do functions and namespaces. The text "0"
        // is true as well, since only the empty text is false.
        default: return true;
    }
}

std::string Value::display(const Value& v) {
    std::string out;
    Path path;
    // The largest possible limit cannot be exceeded, so the result needs no check.
    append_display(out, v, path, std::numeric_limits<std::size_t>::max());
    return out;
}

// Gives nothing when the text would be longer than `max_bytes`, rather than a cut text. "abc" fits
// into 3 bytes but not into 2.
std::optional<std::string> Value::display_within(const Value& v, std::size_t max_bytes) {
    std::string out;
    Path path;
    if (!append_display(out, v, path, max_bytes)) return std::nullopt;
    return out;
}

std::string_view Value::type_name(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::Str: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
        case Kind::Function:
        case Kind::Builtin: return "a function";
        case Kind::Namespace: return "a built-in namespace";
    }
    return "null";
}

json Value::to_json(const Value& v) {
    Path path;
    return to_json_at(v, path);
}

Value Value::from_json(const json& j) { return from_json_at(j, 0); }

// An empty result means the key is absent or the value is no object; a field that holds null comes
// back as a null value. The value is copied while the lock is held, so a later `set_field` does
// not affect it.
std::optional<Value> Value::field(const Value& object, std::string_view key) {
    if (object.kind() != Kind::Object) return std::nullopt;
    const auto& o = object.object_data();
    std::lock_guard guard(o->lock);
    for (const auto& [k, v] : o->entries) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// A copy taken under the lock, so callers can go through it while others change the object. Nested
// containers are still shared.
std::optional<std::vector<Entry>> Value::fields(const Value& v) {
    if (v.kind() != Kind::Object) return std::nullopt;
    const auto& o = v.object_data();
    std::lock_guard guard(o->lock);
    return o->entries;
}

// Does nothing when `v` is not an object. A known key keeps its place among the entries and a new
// one goes to the end, so fields stay in the order of their first insertion.
void Value::set_field(const Value& v, std::string_view key, Value value) {
    if (v.kind() != Kind::Object) return;
    const auto& o = v.object_data();
    // The replaced value is dropped after the lock is released: dropping it
    // may free containers, which must not happen under this lock.
    Value old;
    {
        std::lock_guard guard(o->lock);
        for (auto& [k, existing] : o->entries) {
            if (k == key) {
                old = std::exchange(existing, std::move(value));
                return;
            }
        }
        o->entries.emplace_back(std::string(key), std::move(value));
    }
}

// A snapshot of the items, or nothing for other kinds, so callers can test for an array and read
// it in one step. Changing the returned list does not change the array.
std::optional<std::vector<Value>> Value::elements(const Value& v) {
    if (v.kind() != Kind::Array) return std::nullopt;
    const auto& a = v.array_data();
    std::lock_guard guard(a->lock);
    return a->items;
}

// NaN and the infinities are handled first, as the number writers below need finite input. Whole
// numbers below 1e21 in size are written as integers, so 5.0 shows as "5"; fractions and larger
// numbers take the shortest form.
std::string format_number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (std::trunc(x) == x && std::fabs(x) < 1e21) return number_text::exact_integer(x);
    return number_text::shortest_positional(x);
}

}  // namespace ralo_workflow::value
