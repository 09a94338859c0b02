#pragma once

// The values of a workflow script: nine kinds, arrays and objects shared by
// handle and each behind its own lock, strings immutable and shared.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_workflow/lexer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_workflow::interp {
class Scope;
}

namespace ralo_workflow::value {

using lexer::SharedText;

// The built-in functions, in their fixed order.
enum class Builtin : std::uint8_t {
    Agent, Parallel, Pipeline, Phase, Log,
    MathMin, MathMax, MathFloor, MathCeil, MathAbs, MathRound, MathRandom,
    JsonStringify, JsonParse,
    ObjectKeys, ObjectValues, ObjectEntries,
    ArrayIsArray,
    Number, String, Boolean, ParseInt, ParseFloat, IsNaN,
    DateNow,
};
// The script name of a builtin ("Math.max"), as messages quote it.
std::string_view name(Builtin b);

enum class Namespace : std::uint8_t { Math, Json, Object, Array, Date };

enum class Kind : std::uint8_t { Null, Bool, Number, Str, Array, Object, Function, Builtin, Namespace };

class Value;
struct ArrayData;

// Why a bounded conversion or a charge against a budget gave up.
struct Overrun : std::exception {
    enum Kind : std::uint8_t {
        Text,    // the text would pass its byte limit
        Items,   // the JSON would hold more values than its limit
        Memory,  // the budget of the values' run would be passed
        Stopped  // the conversion's stop was cancelled
    };
    Kind kind;
    explicit Overrun(Kind k) : kind(k) {}
    const char* what() const noexcept override;
};

// The bytes that the values and the log of one run may hold together.
// Texts, arrays and objects made against a budget are charged when they are
// made or grow and give their bytes back when they are freed.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    // Takes `bytes`, or throws `Overrun::Memory` and takes nothing.
    void charge(std::size_t bytes);
    void refund(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};
using BudgetRef = std::shared_ptr<Budget>;

// What one conversion to text or JSON may produce: `max_bytes` of text (for
// JSON, of its compact form, or of its pretty form when `pretty`) and
// `max_items` JSON values; it looks at `stop` as it goes. Values that share
// contents convert them once per use, so these bounds, not the size of the
// value, limit the work.
struct Bounds {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t max_items = std::numeric_limits<std::size_t>::max();
    const ralo_runtime::CancellationToken* stop = nullptr;
    bool pretty = false;
};
struct ObjectData;
using Entry = std::pair<std::string, Value>;

// A script function: its definition in the script and the scope it closes
// over.
struct FunctionRef {
    std::uint32_t fn = 0;
    std::shared_ptr<interp::Scope> scope;
};

class Value {
public:
    Value() = default;  // null
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value number(double d);
    static Value text(std::string text);
    static Value text(SharedText text);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Entry> entries);
    // The same, charged to `budget` (none: not charged); throw
    // `Overrun::Memory` when the budget has no room.
    static Value text(std::string text, const BudgetRef& budget);
    static Value array(std::vector<Value> items, const BudgetRef& budget);
    static Value object(std::vector<Entry> entries, const BudgetRef& budget);
    static Value function(std::uint32_t fn, std::shared_ptr<interp::Scope> scope);
    static Value builtin(Builtin b);
    static Value ns(Namespace n);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }

    // Payload accessors; each is valid only for its kind.
    bool as_bool() const { return std::get<bool>(data_); }
    double as_number() const { return std::get<double>(data_); }
    const std::string& as_text() const { return *std::get<SharedText>(data_); }
    const SharedText& shared_text() const { return std::get<SharedText>(data_); }
    const std::shared_ptr<ArrayData>& array_data() const { return std::get<std::shared_ptr<ArrayData>>(data_); }
    const std::shared_ptr<ObjectData>& object_data() const { return std::get<std::shared_ptr<ObjectData>>(data_); }
    const FunctionRef& as_function() const { return std::get<FunctionRef>(data_); }
    Builtin as_builtin() const { return std::get<Builtin>(data_); }
    Namespace as_namespace() const { return std::get<Namespace>(data_); }

    static bool strict_equals(const Value& a, const Value& b);
    static bool truthy(const Value& v);
    static std::string display(const Value& v);
    // The display text when it takes at most `max_bytes` bytes; nothing
    // otherwise, found without building more than that.
    static std::optional<std::string> display_within(const Value& v, std::size_t max_bytes);
    // The display text and the JSON form within `bounds`; throw `Overrun`.
    static std::string display(const Value& v, const Bounds& bounds);
    static ralo_runtime::json::Value to_json(const Value& v, const Bounds& bounds);
    static std::string_view type_name(const Value& v);
    static ralo_runtime::json::Value to_json(const Value& v);
    static Value from_json(const ralo_runtime::json::Value& json);
    // The same, every text, array and object charged to `budget`.
    static Value from_json(const ralo_runtime::json::Value& json, const BudgetRef& budget);
    // The value of a JSON text, read strictly (the runtime's JSON reading:
    // a repeated key keeps its first place and its last value), every text,
    // array and object charged to `budget` as it is made; looks at `stop`
    // every few hundred values. Throws `Overrun` (memory, stop) and
    // `ralo_runtime::json::ReadError` for text that is not JSON.
    static Value parse_json(std::string_view text, const BudgetRef& budget,
                            const ralo_runtime::CancellationToken* stop);
    static std::optional<Value> field(const Value& object, std::string_view key);
    static std::optional<std::vector<Entry>> fields(const Value& v);
    // Charges a new entry to the object's budget (`Overrun::Memory`).
    static void set_field(const Value& v, std::string_view key, Value value);
    static std::optional<std::vector<Value>> elements(const Value& v);

private:
    using Data = std::variant<std::monostate, bool, double, SharedText, std::shared_ptr<ArrayData>,
                              std::shared_ptr<ObjectData>, FunctionRef, Builtin, Namespace>;
    Data data_;
};

// Contents of an array; `lock` guards `items` for one operation at a time
// and is never held while script code runs. Dropping a deeply nested array
// takes no native stack per level.
// `budget` and `charged` (guarded by `lock`) are what the container took
// from its run's budget, given back when it is freed.
struct ArrayData {
    std::mutex lock;
    std::vector<Value> items;
    BudgetRef budget;
    std::size_t charged = 0;
    ArrayData() = default;
    explicit ArrayData(std::vector<Value> v) : items(std::move(v)) {}
    ~ArrayData();
    // Makes room for `count` more items, charging the room the vector
    // grows by; call under `lock`. Throws `Overrun::Memory` and leaves the
    // array as it was when the budget has no room.
    void grow(std::size_t count);
};

struct ObjectData {
    std::mutex lock;
    std::vector<Entry> entries;
    BudgetRef budget;
    std::size_t charged = 0;
    ObjectData() = default;
    explicit ObjectData(std::vector<Entry> e) : entries(std::move(e)) {}
    ~ObjectData();
    // Appends an entry, charging its key and any room the vector grows by;
    // call under `lock`. Throws `Overrun::Memory` and adds nothing when the
    // budget has no room.
    void add(std::string key, Value value);
};

// What values cost in memory, as charged to a budget: each counts the heap
// blocks behind it (with the allocator's header and rounding) and the
// shared handle's control block.
// - a text: its shared block, plus the bytes of a text too long to be kept
//   inside the string itself;
// - an array or an object: its shared block, plus one `Value` or one `Entry`
//   per slot of room its vector holds, plus each key too long to be kept
//   inside the string itself;
// - a scope (it lives as long as a function made in it): its shared block
//   and its slot in the run's list of scopes, plus one variable per slot.
std::size_t text_charge(std::size_t bytes) noexcept;
std::size_t key_charge(std::size_t key_bytes) noexcept;
inline constexpr std::size_t container_charge = 144;
inline constexpr std::size_t scope_charge = 176;
inline constexpr std::size_t item_charge = sizeof(Value);
inline constexpr std::size_t entry_charge = sizeof(Entry);

// Makes room in `v` for `count` more elements the way `push_back` would
// (at least doubling), charging `budget` (none: not charged) for the slots
// it grows by before it grows; the bytes charged, which the caller keeps
// and gives back when the vector is freed. Throws `Overrun::Memory` and
// leaves `v` as it was when the budget has no room.
template <class T>
std::size_t reserve_charged(std::vector<T>& v, std::size_t count, Budget* budget) {
    const std::size_t needed = v.size() + count;
    if (needed <= v.capacity()) return 0;
    const std::size_t room = std::max(needed, v.capacity() * 2);
    const std::size_t bytes = (room - v.capacity()) * sizeof(T);
    if (budget) budget->charge(bytes);
    try {
        v.reserve(room);
    } catch (...) {
        if (budget) budget->refund(bytes);
        throw;
    }
    return budget ? bytes : 0;
}

// A charge held while something that is not a value (a copy of an array's
// items that a loop walks, a text being built) stays alive; given back when
// it is dropped.
class Hold {
public:
    Hold() = default;
    Hold(BudgetRef budget, std::size_t bytes) : budget_(std::move(budget)) { add(bytes); }
    Hold(Hold&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept {
        if (this != &other) {
            if (budget_) budget_->refund(bytes_);
            budget_ = std::move(other.budget_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~Hold() {
        if (budget_) budget_->refund(bytes_);
    }
    // Charges `bytes` more (`Overrun::Memory`).
    void add(std::size_t bytes) {
        if (!budget_) return;
        budget_->charge(bytes);
        bytes_ += bytes;
    }

private:
    BudgetRef budget_;
    std::size_t bytes_ = 0;
};

// The display text of a number: "NaN", "Infinity", exact integer digits
// below 1e21, otherwise the shortest round-trip digits laid out positionally.
std::string format_number(double x);

// The JSON form of a number: null when not finite, an integer when integral
// and within [-2^63, 2^63), a float otherwise.
ralo_runtime::json::Value number_json(double d);

// Deepest nesting of arrays and objects that `display` and `to_json` walk;
// deeper contents, like a container met again inside itself, display as
// the empty text and convert to JSON null.
inline constexpr std::size_t max_walk_depth = 256;

}  // namespace ralo_workflow::value
