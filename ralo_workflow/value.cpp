#include "ralo_workflow/value.hpp"

#include "ralo_workflow/number_text.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace ralo_workflow::value {

using json = ralo_runtime::json::Value;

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

std::string builtin_display(Builtin b) {
    std::string out = "[function ";
    out += name(b);
    out += ']';
    return out;
}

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

// One walk of a bounded conversion: the containers on the path, the output
// produced so far and the bounds.
struct Walk {
    const Bounds& bounds;
    Path path;
    std::size_t bytes = 0;
    std::size_t items = 0;

    // Counts `n` more output bytes (and one more value); throws as soon as a
    // bound is passed or the stop is cancelled.
    void produce(std::size_t n, std::size_t values = 0) {
        bytes += n;
        items += values;
        if (bytes > bounds.max_bytes || n > bounds.max_bytes) throw Overrun(Overrun::Text);
        if (items > bounds.max_items) throw Overrun(Overrun::Items);
        if (bounds.stop && bounds.stop->is_cancelled()) throw Overrun(Overrun::Stopped);
    }
    // A container that may be entered: not on the path (a cycle) and not
    // past the deepest nesting walked.
    bool enter(const void* container) {
        if (on_path(path, container) || path.size() >= max_walk_depth) return false;
        path.push_back(container);
        return true;
    }
};

// A walk of the display form. An array reached again by another path
// (a value built as `a = [a, a]` holds 2^n paths to its innermost array in n
// levels) shows the text it showed the first time, copied from the output,
// instead of being walked again: the walk then costs what it writes, not
// what the paths number. Its text is the same on every path only when its
// first walk skipped nothing (no cycle back to a container on the path, no
// container past the depth limit) and the new path leaves as much depth
// below it as the first walk used.
struct DisplayWalk {
    struct Shown {
        std::size_t begin = 0;   // where its text starts in the output
        std::size_t length = 0;  // and how long it is
        std::size_t height = 0;  // levels of containers its walk entered
    };
    Walk walk;
    std::unordered_map<const void*, Shown> shown;
    std::size_t skips = 0;    // containers not entered so far
    std::size_t deepest = 0;  // the longest path so far
};

void append_display(std::string& out, const Value& v, DisplayWalk& walk);

// Whether the array is held anywhere but by the one slot being walked and
// that walk's copy of it: only then can a path reach it again. A hint read
// without a lock; a wrong answer only costs the walk its short cut.
bool may_be_shared(const std::shared_ptr<ArrayData>& a) { return a.use_count() > 2; }

void append_array_display(std::string& out, const std::shared_ptr<ArrayData>& a, DisplayWalk& dw) {
    Walk& walk = dw.walk;
    if (const auto it = dw.shown.find(a.get());
        it != dw.shown.end() && walk.path.size() + it->second.height <= max_walk_depth) {
        const DisplayWalk::Shown seen = it->second;
        // A container whose first walk skipped nothing cannot lead back to
        // itself, so it is never on the path when it is met again.
        assert(!on_path(walk.path, a.get()));
        walk.produce(seen.length);
        out.append(out, seen.begin, seen.length);
        dw.deepest = std::max(dw.deepest, walk.path.size() + seen.height);
        return;
    }
    if (!walk.enter(a.get())) {
        ++dw.skips;
        return;
    }
    const std::size_t begin = out.size();
    const std::size_t skips_before = dw.skips;
    const std::size_t level = walk.path.size();
    const std::size_t deepest_before = std::exchange(dw.deepest, level);
    for (std::size_t i = 0;; ++i) {
        const std::optional<Value> item = item_at(*a, i);
        if (!item) break;
        if (i > 0) {
            walk.produce(1);
            out += ',';
        }
        append_display(out, *item, dw);
    }
    walk.path.pop_back();
    if (dw.skips == skips_before && may_be_shared(a)) {
        dw.shown.emplace(a.get(), DisplayWalk::Shown{begin, out.size() - begin, dw.deepest - level + 1});
    }
    dw.deepest = std::max(dw.deepest, deepest_before);
}

void append_text(std::string& out, std::string_view text, Walk& walk) {
    walk.produce(text.size());
    out += text;
}

void append_display(std::string& out, const Value& v, DisplayWalk& dw) {
    Walk& walk = dw.walk;
    switch (v.kind()) {
        case Kind::Null: append_text(out, "null", walk); break;
        case Kind::Bool: append_text(out, v.as_bool() ? "true" : "false", walk); break;
        case Kind::Number: append_text(out, format_number(v.as_number()), walk); break;
        case Kind::Str: append_text(out, v.as_text(), walk); break;
        case Kind::Array: append_array_display(out, v.array_data(), dw); break;
        case Kind::Object: append_text(out, "[object Object]", walk); break;
        case Kind::Function: append_text(out, "[function]", walk); break;
        case Kind::Builtin: append_text(out, builtin_display(v.as_builtin()), walk); break;
        case Kind::Namespace: append_text(out, "[namespace]", walk); break;
    }
}

}  // namespace

json number_json(double d) {
    if (!std::isfinite(d)) return json(nullptr);
    // [-2^63, 2^63) holds every integral double that an int64 keeps exactly.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return json(static_cast<std::int64_t>(d));
    }
    return json(d);
}

namespace {

// The compact JSON text of a scalar takes at least one byte; a container
// takes its brackets and separators, and in pretty form a line break and
// two spaces per level before each member and before its closing bracket.
std::size_t layout_bytes(const Walk& walk) {
    return walk.bounds.pretty ? 1 + 2 * walk.path.size() : 0;
}

json to_json_at(const Value& v, Walk& walk) {
    switch (v.kind()) {
        case Kind::Bool: walk.produce(v.as_bool() ? 4 : 5, 1); return json(v.as_bool());
        case Kind::Number: walk.produce(1, 1); return number_json(v.as_number());
        case Kind::Str: walk.produce(v.as_text().size() + 2, 1); return json(v.as_text());
        case Kind::Array: {
            const auto& a = v.array_data();
            walk.produce(2, 1);
            if (!walk.enter(a.get())) {
                walk.produce(2);
                return json(nullptr);
            }
            json out = json::array();
            for (std::size_t i = 0;; ++i) {
                const std::optional<Value> item = item_at(*a, i);
                if (!item) break;
                walk.produce((i > 0 ? 1 : 0) + layout_bytes(walk));
                out.push_back(to_json_at(*item, walk));
            }
            walk.path.pop_back();
            walk.produce(layout_bytes(walk));
            return out;
        }
        case Kind::Object: {
            const auto& o = v.object_data();
            walk.produce(2, 1);
            if (!walk.enter(o.get())) {
                walk.produce(2);
                return json(nullptr);
            }
            // The members are copied first (every object member is added
            // into reserved room, since growing a JSON object copies deep
            // values recursively).
            std::vector<Entry> entries;
            {
                std::lock_guard guard(o->lock);
                entries = o->entries;
            }
            json out = json::object();
            ralo_runtime::json::reserve_members(out, entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                walk.produce((i > 0 ? 1 : 0) + entries[i].first.size() + 3 + layout_bytes(walk));
                out[entries[i].first] = to_json_at(entries[i].second, walk);
            }
            walk.path.pop_back();
            walk.produce(layout_bytes(walk));
            return out;
        }
        default: walk.produce(4, 1); return json(nullptr);
    }
}

Value from_json_at(const json& j, std::size_t depth, const BudgetRef& budget) {
    switch (j.type()) {
        case json::value_t::boolean: return Value::boolean(j.get<bool>());
        case json::value_t::number_integer: return Value::number(static_cast<double>(j.get<std::int64_t>()));
        case json::value_t::number_unsigned: return Value::number(static_cast<double>(j.get<std::uint64_t>()));
        case json::value_t::number_float: return Value::number(j.get<double>());
        case json::value_t::string: return Value::text(j.get<std::string>(), budget);
        case json::value_t::array: {
            if (depth >= max_walk_depth) return Value();
            std::vector<Value> items;
            items.reserve(j.size());
            for (const json& item : j) items.push_back(from_json_at(item, depth + 1, budget));
            return Value::array(std::move(items), budget);
        }
        case json::value_t::object: {
            if (depth >= max_walk_depth) return Value();
            std::vector<Entry> entries;
            entries.reserve(j.size());
            for (const auto& [key, item] : j.items()) entries.emplace_back(key, from_json_at(item, depth + 1, budget));
            return Value::object(std::move(entries), budget);
        }
        default: return Value();
    }
}

}  // namespace

ArrayData::~ArrayData() {
    if (budget) budget->refund(charged);
    drain(items);
}

void ArrayData::grow(std::size_t count) { charged += reserve_charged(items, count, budget.get()); }

void ObjectData::add(std::string key, Value value) {
    const std::size_t key_bytes = key_charge(key.size());
    if (budget) budget->charge(key_bytes);
    try {
        charged += reserve_charged(entries, 1, budget.get());
        entries.emplace_back(std::move(key), std::move(value));
    } catch (...) {
        if (budget) budget->refund(key_bytes);
        throw;
    }
    if (budget) charged += key_bytes;
}

ObjectData::~ObjectData() {
    if (budget) budget->refund(charged);
    std::vector<Value> values;
    values.reserve(entries.size());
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

namespace {

// A text that gives its charge back to its budget when freed; values see
// only the string inside.
struct ChargedText {
    ChargedText(std::string text_, BudgetRef budget_, std::size_t charged_)
        : text(std::move(text_)), budget(std::move(budget_)), charged(charged_) {}
    ChargedText(const ChargedText&) = delete;
    ChargedText& operator=(const ChargedText&) = delete;
    ~ChargedText() { budget->refund(charged); }

    std::string text;
    BudgetRef budget;
    std::size_t charged;
};

}  // namespace

const char* Overrun::what() const noexcept {
    switch (kind) {
        case Text: return "the text is longer than its limit";
        case Items: return "the value holds more items than its limit";
        case Memory: return "the run's memory budget is spent";
        case Stopped: return "the run was stopped";
    }
    return "the conversion was cut short";
}

void Budget::charge(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || held > limit_ - bytes) throw Overrun(Overrun::Memory);
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
}

namespace {

// The heap block of a string's own text: none while it fits inside the
// string (15 bytes with libstdc++), otherwise the text, its terminator and
// the allocator's header and rounding.
std::size_t string_heap(std::size_t bytes) noexcept { return bytes < 16 ? 0 : bytes + 32; }

}  // namespace

// The shared block of a text holds the control block, the string, the
// budget's handle and the count: 72 bytes, 80 with the allocator's header.
std::size_t text_charge(std::size_t bytes) noexcept { return 80 + string_heap(bytes); }
std::size_t key_charge(std::size_t key_bytes) noexcept { return string_heap(key_bytes); }

Value Value::text(std::string text, const BudgetRef& budget) {
    if (!budget) return Value::text(std::move(text));
    const std::size_t charge = text_charge(text.size());
    budget->charge(charge);
    auto owner = std::make_shared<ChargedText>(std::move(text), budget, charge);
    return Value::text(SharedText(owner, &owner->text));
}

Value Value::array(std::vector<Value> items, const BudgetRef& budget) {
    if (budget) budget->charge(container_charge + items.capacity() * item_charge);
    Value v = Value::array(std::move(items));
    auto& data = *v.array_data();
    if (budget) {
        data.budget = budget;
        data.charged = container_charge + data.items.capacity() * item_charge;
    }
    return v;
}

Value Value::object(std::vector<Entry> entries, const BudgetRef& budget) {
    std::size_t charge = container_charge + entries.capacity() * entry_charge;
    for (const auto& entry : entries) charge += key_charge(entry.first.size());
    if (budget) budget->charge(charge);
    Value v = Value::object(std::move(entries));
    auto& data = *v.object_data();
    if (budget) {
        data.budget = budget;
        data.charged = charge;
    }
    return v;
}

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
        default: return true;
    }
}

std::string Value::display(const Value& v) { return display(v, Bounds{}); }

std::string Value::display(const Value& v, const Bounds& bounds) {
    std::string out;
    DisplayWalk walk{Walk{bounds, {}}, {}};
    append_display(out, v, walk);
    return out;
}

std::optional<std::string> Value::display_within(const Value& v, std::size_t max_bytes) {
    try {
        return display(v, Bounds{max_bytes});
    } catch (const Overrun&) {
        return std::nullopt;
    }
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

json Value::to_json(const Value& v) { return to_json(v, Bounds{}); }

json Value::to_json(const Value& v, const Bounds& bounds) {
    Walk walk{bounds, {}};
    return to_json_at(v, walk);
}

Value Value::from_json(const json& j) { return from_json_at(j, 0, nullptr); }

Value Value::from_json(const json& j, const BudgetRef& budget) { return from_json_at(j, 0, budget); }

std::optional<Value> Value::field(const Value& object, std::string_view key) {
    if (object.kind() != Kind::Object) return std::nullopt;
    const auto& o = object.object_data();
    std::lock_guard guard(o->lock);
    for (const auto& [k, v] : o->entries) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::optional<std::vector<Entry>> Value::fields(const Value& v) {
    if (v.kind() != Kind::Object) return std::nullopt;
    const auto& o = v.object_data();
    std::lock_guard guard(o->lock);
    return o->entries;
}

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
        o->add(std::string(key), std::move(value));
    }
}

std::optional<std::vector<Value>> Value::elements(const Value& v) {
    if (v.kind() != Kind::Array) return std::nullopt;
    const auto& a = v.array_data();
    std::lock_guard guard(a->lock);
    return a->items;
}

std::string format_number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (std::trunc(x) == x && std::fabs(x) < 1e21) return number_text::exact_integer(x);
    return number_text::shortest_positional(x);
}

}  // namespace ralo_workflow::value
