#pragma once

// The values of a workflow script: nine kinds, arrays and objects shared by
// handle and each behind its own lock, strings immutable and shared.

#include "ralo_runtime/json/value.hpp"
#include "ralo_workflow/lexer.hpp"

#include <cstdint>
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
    static std::string_view type_name(const Value& v);
    static ralo_runtime::json::Value to_json(const Value& v);
    static Value from_json(const ralo_runtime::json::Value& json);
    static std::optional<Value> field(const Value& object, std::string_view key);
    static std::optional<std::vector<Entry>> fields(const Value& v);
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
struct ArrayData {
    std::mutex lock;
    std::vector<Value> items;
    ArrayData() = default;
    explicit ArrayData(std::vector<Value> v) : items(std::move(v)) {}
    ~ArrayData();
};

struct ObjectData {
    std::mutex lock;
    std::vector<Entry> entries;
    ObjectData() = default;
    explicit ObjectData(std::vector<Entry> e) : entries(std::move(e)) {}
    ~ObjectData();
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
