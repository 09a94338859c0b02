#pragma once

// Typed reading of JSON records. A record reader is a table of fields:
//
//   static const json::Field<Usage> kFields[] = {
//       {"input", json::Required, json::bind<&Usage::input>},
//       {"reasoning", json::Optional, json::bind<&Usage::reasoning>},
//       ...
//   };
//   Usage u;
//   json::read_fields(node, u, kFields, "struct Usage");
//
// Members may come in any order; a key the table lacks is skipped with its
// value; a key of the table given twice fails with "duplicate field `k`";
// the first failure in text order ends the read; after the last member the
// first required key missing, in table order, fails with "missing field `k`".

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_runtime::json {

// Decode<T>::read(node) reads one value of type T. Specialise it for a
// record or an enumeration to make it usable in `bind` and containers.
template <class T>
struct Decode;

template <class T>
T read(const Node& n) {
    return Decode<T>::read(n);
}

template <> struct Decode<std::string> { static std::string read(const Node& n) { return n.as_string(); } };
template <> struct Decode<bool> { static bool read(const Node& n) { return n.as_bool(); } };
template <> struct Decode<std::uint64_t> { static std::uint64_t read(const Node& n) { return n.as_u64(); } };
template <> struct Decode<std::int64_t> { static std::int64_t read(const Node& n) { return n.as_i64(); } };
template <> struct Decode<std::uint32_t> { static std::uint32_t read(const Node& n) { return n.as_u32(); } };
template <> struct Decode<std::int32_t> { static std::int32_t read(const Node& n) { return n.as_i32(); } };
template <> struct Decode<double> { static double read(const Node& n) { return n.as_f64(); } };
template <> struct Decode<Value> { static Value read(const Node& n) { return n.any(); } };

// null reads as nothing; anything else as T.
template <class T>
struct Decode<std::optional<T>> {
    static std::optional<T> read(const Node& n) {
        if (n.is_null()) return std::nullopt;
        return Decode<T>::read(n);
    }
};

// A JSON array, "invalid type: ..., expected a sequence" otherwise.
template <class T>
struct Decode<std::vector<T>> {
    static std::vector<T> read(const Node& n) {
        if (!n.is_array()) n.fail_type("a sequence");
        std::vector<T> out;
        out.reserve(n.size());
        n.for_each_element([&](std::size_t, const Node& e) { out.push_back(Decode<T>::read(e)); });
        return out;
    }
};

enum Presence {
    Required,   // must be given; null goes to the field's reader
    Optional,   // may be missing; null counts as missing
    Defaulted,  // may be missing (the record keeps its default); null goes to the reader
};

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    void (*read)(T& record, const Node& value);
};

namespace detail {
template <class M>
struct member_pointer;
template <class C, class V>
struct member_pointer<V C::*> {
    using owner = C;
    using value = V;
};
}  // namespace detail

// A field reader that stores Decode<V>::read(value) into the member.
template <auto Member>
void bind(typename detail::member_pointer<decltype(Member)>::owner& record, const Node& value) {
    record.*Member = Decode<typename detail::member_pointer<decltype(Member)>::value>::read(value);
}

// Called for a key that no field has; by default such keys are skipped.
template <class T>
using UnknownField = void (*)(T& record, std::size_t index, std::string_view key, const Node& value);

// Reads the members of an object into `record` by the table. A value that
// is not an object fails with "invalid type: ..., expected {expected}".
template <class T>
void read_fields(const Node& object, T& record, std::span<const Field<T>> fields, std::string_view expected,
                 UnknownField<T> unknown = nullptr) {
    if (!object.is_object()) object.fail_type(expected);
    std::uint64_t seen_small = 0;
    std::vector<bool> seen_big;
    if (fields.size() > 64) seen_big.resize(fields.size());
    const auto seen = [&](std::size_t f) { return fields.size() > 64 ? bool(seen_big[f]) : ((seen_small >> f) & 1U) != 0; };
    const auto mark = [&](std::size_t f) {
        if (fields.size() > 64) {
            seen_big[f] = true;
        } else {
            seen_small |= std::uint64_t{1} << f;
        }
    };
    object.for_each_member([&](std::size_t index, std::string_view key, const Node& value) {
        std::size_t f = 0;
        while (f < fields.size() && fields[f].key != key) ++f;
        if (f == fields.size()) {
            if (unknown) unknown(record, index, key, value);
            return;
        }
        if (seen(f)) object.fail_duplicate(index);
        mark(f);
        if (fields[f].presence == Optional && value.is_null()) return;
        fields[f].read(record, value);
    });
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].presence == Required && !seen(f)) object.fail_missing(fields[f].key);
    }
}

template <class T, std::size_t N>
void read_fields(const Node& object, T& record, const Field<T> (&fields)[N], std::string_view expected,
                 UnknownField<T> unknown = nullptr) {
    read_fields(object, record, std::span<const Field<T>>(fields, N), expected, unknown);
}

// "1 element" or "{n} elements".
std::string count_elements(std::size_t n);

// Reads a record given as a JSON array of its field values, in table
// order, starting at element `offset` (1 when a tag comes first). null for
// an Optional field means absent. When the elements run out, Optional and
// Defaulted fields keep their defaults and a Required one fails with
// "invalid length {i}, expected {expected} with {k} element(s)" (i: the
// elements given after `offset`); elements beyond the fields fail with
// "invalid length {n}, expected {k} element(s) in sequence".
template <class T>
void read_sequence_fields(const Node& array, std::size_t offset, T& record, std::span<const Field<T>> fields,
                          std::string_view expected) {
    const std::size_t given = array.size() > offset ? array.size() - offset : 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f >= given) {
            if (fields[f].presence == Required) {
                array.fail("invalid length " + std::to_string(given) + ", expected " + std::string(expected) +
                           " with " + count_elements(fields.size()));
            }
            continue;
        }
        const Node e = array.element(offset + f);
        if (fields[f].presence == Optional && e.is_null()) continue;
        fields[f].read(record, e);
    }
    if (given > fields.size()) {
        array.fail("invalid length " + std::to_string(given) + ", expected " + count_elements(fields.size()) +
                   " in sequence");
    }
}

template <class T, std::size_t N>
void read_sequence_fields(const Node& array, std::size_t offset, T& record, const Field<T> (&fields)[N],
                          std::string_view expected) {
    read_sequence_fields(array, offset, record, std::span<const Field<T>>(fields, N), expected);
}

// Position of `n`'s string among `names`; a non-string fails with
// "invalid type: ..., expected variant identifier", another string with
// "unknown variant `x`, expected ...".
std::size_t read_variant(const Node& n, std::span<const std::string_view> names);

// Judges the tag member of a tagged record as members arrive, in text
// order: the first occurrence of the tag key must be a string naming a
// variant; a second occurrence fails with "duplicate field `{tag}`".
class TagScanner {
public:
    TagScanner(std::string_view tag_key, std::span<const std::string_view> names) noexcept
        : key_(tag_key), names_(names) {}

    // Usable from ParseOptions::on_top_member, before the object is complete.
    void member(std::string_view key, const Node& value);
    std::optional<std::size_t> variant() const noexcept { return variant_; }
    // The variant, or "missing field `{tag}`" at the object.
    std::size_t finish(const Node& object) const;

private:
    std::string_view key_;
    std::span<const std::string_view> names_;
    std::optional<std::size_t> variant_;
};

// Reads the tag of a tagged record: `object` must be an object ("invalid
// type: ..., expected {expected}" otherwise) whose `tag_key` member names
// one of `names`. Returns the variant's position; the caller then reads the
// variant's fields from the same object (the tag key is not one of them, so
// it is skipped).
std::size_t read_tag(const Node& object, std::string_view tag_key, std::span<const std::string_view> names,
                     std::string_view expected);

// Parses `text` and reads it with `reader(const Node&)`; parse and read
// errors carry positions.
template <class F>
auto read_text(std::string_view text, F&& reader, ReadOptions options = {}) {
    ParseOptions po;
    po.read_options = options;
    const Document doc = parse_document(text, po);
    return reader(doc.root(options));
}

}  // namespace ralo_runtime::json
