/*
 * Reads typed values out of JSON and words the errors for those that do not fit. The scalar
 * accessors check the kind and, for integers, the range, then leave through a fail method that
 * describes the value and asks `locate` for its position, so the text is walked again only on
 * failure. Nodes for elements and members are copies of their parent aimed at another value, which
 * is how source, options and the repeat and take flags reach every level.
 */
#include "ralo_runtime/json/node.hpp"

#include "ralo_runtime/json/locate.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <utility>

namespace ralo_runtime::json {
namespace {

std::string int_text(const Value& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get_ref<const Value::number_unsigned_t&>());
    return std::to_string(v.get_ref<const Value::number_integer_t&>());
}

// The integer at `n` as an I: "invalid type" for any other value, "invalid
// value" when it lies outside I's range.
template <class I>
I integer_as(const Node& n, std::string_view name) {
    if (!n.is_integer()) n.fail_type(name);
    const Value& v = n.raw();
    // Unsigned storage has to be asked for first, since `is_integer` holds for both kinds and
    // 2^64-1 read as a signed number would turn into -1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (!std::in_range<I>(u)) n.fail_value(name);
        return static_cast<I>(u);
    }
    const auto i = v.get<std::int64_t>();
    // `std::in_range` compares across signedness without converting: -1 read as u64 fails here
    // with "invalid value: integer `-1`, expected u64" and does not wrap around.
    if (!std::in_range<I>(i)) n.fail_value(name);
    return static_cast<I>(i);
}

}  // namespace

std::string Node::describe() const {
    switch (v_->type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return options_.null_word == NullWord::Unit ? "unit value" : "null";
        case Value::value_t::boolean:
            return v_->get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", int_text(*v_));
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v_->get<double>()));
        case Value::value_t::string:
            return "string " + json::quoted(v_->get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "bytes";
    }
    return "value";
}

std::optional<Position> Node::at_end() const {
    if (!src_) return std::nullopt;
    // The value is found by its address, so a node over a copy of a document's value gets no
    // position even when it has a source.
    const auto span = locate(*src_, *v_);
    if (!span) return std::nullopt;
    return span->end;
}

std::optional<Position> Node::at_peek() const {
    if (!src_) return std::nullopt;
    const auto span = locate(*src_, *v_);
    if (!span) return std::nullopt;
    // A container is recognised by its first byte; a scalar once read whole.
    return (is_array() || is_object()) ? span->start : span->end;
}

void Node::fail(std::string text) const { throw ReadError(std::move(text), at_end()); }

void Node::fail_type(std::string_view expected) const {
    throw ReadError(fmt::format("invalid type: {}, expected {}", describe(), expected), at_peek());
}

void Node::fail_value(std::string_view expected) const {
    throw ReadError(fmt::format("invalid value: {}, expected {}", describe(), expected), at_end());
}

void Node::fail_unknown_variant(std::string_view got, std::span<const std::string_view> names) const {
    throw ReadError(fmt::format("unknown variant `{}`, expected {}", got, expected_names(names)), at_end());
}

void Node::fail_missing(std::string_view key) const {
    throw ReadError(fmt::format("missing field `{}`", key), at_end());
}

void Node::fail_duplicate(std::size_t member) const {
    std::optional<Position> p;
    if (src_) {
        // The member is given by index, not by name, so the error points at that very occurrence
        // of the key and not at the first one.
        if (const auto span = locate(*src_, *v_, member)) p = span->key;
    }
    throw ReadError(fmt::format("duplicate field `{}`", key(member)), p);
}

void Node::fail_at_key(std::string text) const {
    std::optional<Position> p;
    if (src_) {
        if (const auto span = locate(*src_, *v_)) p = span->key;
    }
    throw ReadError(std::move(text), p);
}

std::string Node::as_string() const {
    // `string_view` makes the type check for the copying case; the taking case must check for
    // itself before it moves. After that the document's string is spent, so a second read would
    // not see the text.
    if (!take_) return std::string(string_view());
    if (!is_string()) fail_type("a string");
    return std::move(taken().get_ref<std::string&>());
}

std::string_view Node::string_view() const {
    if (!is_string()) fail_type("a string");
    // The view points into the value itself and must not outlive it or be used after a taking read
    // of the same node.
    return v_->get_ref<const std::string&>();
}

bool Node::as_bool() const {
    if (!is_bool()) fail_type("a boolean");
    return v_->get<bool>();
}

std::uint64_t Node::as_u64() const { return integer_as<std::uint64_t>(*this, "u64"); }
std::int64_t Node::as_i64() const { return integer_as<std::int64_t>(*this, "i64"); }
std::uint32_t Node::as_u32() const { return integer_as<std::uint32_t>(*this, "u32"); }
std::int32_t Node::as_i32() const { return integer_as<std::int32_t>(*this, "i32"); }

double Node::as_f64() const {
    if (!is_number()) fail_type("f64");
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992. The
    // unsigned case comes first because `is_number_integer` is true for it as well.
    if (v_->is_number_unsigned()) return static_cast<double>(v_->get<std::uint64_t>());
    if (v_->is_number_integer()) return static_cast<double>(v_->get<std::int64_t>());
    return v_->get<double>();
}

Value Node::any() const {
    // `repeats_` speaks for the whole document, so one repeated key anywhere sends each `any`
    // through the collapse, even for values that hold no repeats.
    if (take_) return repeats_ ? collapse_repeats(std::move(taken())) : std::move(taken());
    return repeats_ ? collapse_repeats(*v_) : deep_copy(*v_);
}

Node Node::element(std::size_t i) const {
    return child(v_->get_ref<const Value::array_t&>()[i]);
}

std::string_view Node::key(std::size_t member) const {
    // The index counts occurrences in text order, not distinct keys, and is not checked against
    // the size.
    return (v_->get_ref<const Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(member))->first;
}

Node Node::member(std::size_t member) const {
    const auto& o = v_->get_ref<const Value::object_t&>();
    return child((o.begin() + static_cast<std::ptrdiff_t>(member))->second);
}

std::optional<Node> Node::find(std::string_view key) const {
    const auto& o = v_->get_ref<const Value::object_t&>();
    std::optional<Node> found;
    for (const auto& [k, val] : o) {
        if (k == key) found = child(val);
        // Without repeats the first match is final. With them the loop runs to the end and later
        // matches replace earlier ones: `a` in `{"a":1,"b":2,"a":3}` gives 3.
        if (!repeats_ && found) break;
    }
    return found;
}

std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

Value collapse_repeats(Value v) {
    if (v.is_array()) {
        // The parameter is taken by value, so each element is moved out, collapsed and moved back
        // into its own slot.
        for (auto& e : v.get_ref<Value::array_t&>()) e = collapse_repeats(std::move(e));
        return v;
    }
    if (!v.is_object()) return v;
    Value out = Value::object();
    auto& dst = out.get_ref<Value::object_t&>();
    for (auto& [k, val] : v.get_ref<Value::object_t&>()) {
        // A new key is appended and a repeated one overwrites the value in its old place, so
        // `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`.
        dst[k] = collapse_repeats(std::move(val));
    }
    return out;
}

}  // namespace ralo_runtime::json
