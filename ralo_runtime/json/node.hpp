#pragma once

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_runtime::json {

// Where the values of a parsed document came from: the text and the value
// read from it (for a top-level member met during parsing, that member's
// value and its index). Positions are found from it only when an error
// needs one, so reading without errors pays nothing for them.
struct Source {
    std::string_view text;
    const Value* root = nullptr;
    std::optional<std::size_t> top_member;
};

// How a reader names JSON null in "invalid type" texts: some record
// families say "null", others "unit value".
enum class NullWord { Null, Unit };

struct ReadOptions {
    NullWord null_word = NullWord::Null;
};

// A read-only view of one value during a typed read: the value, its
// positions when it came from text, and the options of the read. Errors
// raised through a node carry its position when one is known.
//
// An object parsed from text may hold a key more than once (the reader
// decides what a repeated key means); `members` shows every occurrence in
// text order and `any` gives the value with repeats collapsed (first
// position, last value).
//
// A node from `Document::root_to_take` moves strings and values out of the
// document instead of copying them (`as_string`, `any`): every value is
// read at most once, and the document is discarded after the read.
class Node {
public:
    // A node over an in-memory value: no positions, no repeated keys.
    explicit Node(const Value& v, ReadOptions options = {}) noexcept : v_(&v), options_(options) {}
    // A node over a value of a parsed document (`source` null: errors carry
    // no position).
    Node(const Value& v, const Source* source, ReadOptions options, bool repeats) noexcept
        : v_(&v), src_(source), options_(options), repeats_(repeats) {}

    const Value& raw() const noexcept { return *v_; }
    ReadOptions options() const noexcept { return options_; }
    bool has_position() const noexcept { return src_ != nullptr; }
    // The same node read with other options (a record family with its own
    // word for null).
    Node with_options(ReadOptions options) const noexcept {
        Node n = *this;
        n.options_ = options;
        return n;
    }
    // The same node whose errors carry no position.
    Node without_position() const noexcept {
        Node n = *this;
        n.src_ = nullptr;
        return n;
    }

    bool is_null() const noexcept { return v_->is_null(); }
    bool is_bool() const noexcept { return v_->is_boolean(); }
    bool is_integer() const noexcept { return v_->is_number_integer(); }
    bool is_float() const noexcept { return v_->is_number_float(); }
    bool is_number() const noexcept { return v_->is_number(); }
    bool is_string() const noexcept { return v_->is_string(); }
    bool is_array() const noexcept { return v_->is_array(); }
    bool is_object() const noexcept { return v_->is_object(); }

    // "null" or "unit value", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string \"text\"", "sequence", "map".
    std::string describe() const;

    // Errors at this node.
    [[noreturn]] void fail(std::string text) const;                      // at the value's end
    [[noreturn]] void fail_type(std::string_view expected) const;         // invalid type: {describe}, expected {}
    [[noreturn]] void fail_value(std::string_view expected) const;        // invalid value: {describe}, expected {}
    [[noreturn]] void fail_unknown_variant(std::string_view got, std::span<const std::string_view> names) const;
    [[noreturn]] void fail_missing(std::string_view key) const;           // at the object's closing brace
    [[noreturn]] void fail_duplicate(std::size_t member) const;           // at the repeated key
    // For a member's value: fails at the member's key.
    [[noreturn]] void fail_at_key(std::string text) const;

    // Scalars; each fails with "invalid type: ..., expected {}" naming what
    // it wanted ("a string", "a boolean", "u64", "i64", "u32", "i32", "f64");
    // an integer out of range fails with "invalid value: integer `n`, expected ...".
    std::string as_string() const;         // taken, not copied, from a taking node
    std::string_view string_view() const;  // as_string without copying
    bool as_bool() const;
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    std::uint32_t as_u32() const;
    std::int32_t as_i32() const;
    double as_f64() const;  // any number; an integer reads as the nearest double
    Value any() const;      // a copy (taken from a taking node), repeated keys collapsed

    // Arrays and objects (unchecked: call after is_array / is_object).
    std::size_t size() const noexcept { return v_->size(); }
    Node element(std::size_t i) const;
    std::string_view key(std::size_t member) const;
    Node member(std::size_t member) const;
    // The last occurrence of `key`, or nothing.
    std::optional<Node> find(std::string_view key) const;

    // f(std::size_t index, std::string_view key, const Node& value), text order.
    template <class F>
    void for_each_member(F&& f) const {
        const auto& o = v_->get_ref<const Value::object_t&>();
        std::size_t i = 0;
        for (const auto& [k, val] : o) {
            f(i, std::string_view(k), child(val));
            ++i;
        }
    }
    template <class F>
    void for_each_element(F&& f) const {
        const auto& a = v_->get_ref<const Value::array_t&>();
        for (std::size_t i = 0; i < a.size(); ++i) f(i, child(a[i]));
    }

private:
    friend class Document;

    // A value inside this one, read the same way.
    Node child(const Value& v) const noexcept {
        Node n = *this;
        n.v_ = &v;
        return n;
    }
    // The value to move from; only a taking node has one.
    Value& taken() const noexcept { return const_cast<Value&>(*v_); }  // NOLINT: the document's own, not const

    std::optional<Position> at_end() const;
    std::optional<Position> at_peek() const;

    const Value* v_;
    const Source* src_ = nullptr;
    ReadOptions options_;
    bool repeats_ = false;
    bool take_ = false;
};

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);

// The value with repeated object keys collapsed (first position, last value).
Value collapse_repeats(Value v);

}  // namespace ralo_runtime::json
